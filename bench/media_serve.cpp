// Runs the media server for one library until standard input closes, for the media server
// benchmark (bench/media_http_bench.sh). Given a source file, question id and file name, first
// ingests the file into that question. Prints "<addr> <token>" on its first line.
//
//   build/bin/kovrin_media_serve /tmp/lib /tmp/clip.mp4 q1 clip.mp4 < fifo
#include <cstdio>
#include <iostream>
#include <string>

#include "app/media_http/media_server.hpp"
#include "app/media_store/media_ingest.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s LIBRARY [SOURCE QUESTION NAME]\n", argv[0]);
    return 2;
  }
  if (argc == 5) {
    auto in = kovrin::app::ingest_media_file(argv[1], argv[3], argv[2], argv[4]);
    if (!in) {
      std::fprintf(stderr, "%s\n", kovrin::app::media_ingest_error_display(in.error()).c_str());
      return 1;
    }
  }
  auto server = kovrin::app::launch_media_server(argv[1]);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s %s\n", server->address().c_str(), server->token().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  server->wait_until_ended(std::chrono::seconds(5));
  return 0;
}
