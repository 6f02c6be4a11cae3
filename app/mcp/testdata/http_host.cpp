// Serves the MCP tools of one library over HTTP until standard input closes, for the SDK
// client's tests and the benchmark (app/mcp/sdk_test). Prints the bound address on its first
// line; every telemetry event goes to standard error as "event <name> <properties>".
//
//   build/bin/kovrin_mcp_http_host /tmp/lib <64 hex digits> [bind] < fifo
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/mcp/http_server.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s LIBRARY TOKEN [BIND]\n", argv[0]);
    return 2;
  }
  static std::mutex out;
  kovrin::set_telemetry_sink([](std::string_view name, const kovrin::json::Value& props) {
    std::string text;
    kovrin::json::Writer w(text);
    w.value(props);
    std::lock_guard hold(out);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(name.size()), name.data(),
                 text.c_str());
    std::fflush(stderr);
  });
  auto server =
      kovrin::app::start_mcp_http_listener(argv[1], argv[2], argc == 4 ? argv[3] : "127.0.0.1",
                                           std::nullopt);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  return 0;
}
