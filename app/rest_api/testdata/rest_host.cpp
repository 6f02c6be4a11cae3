// Serves the REST API of one library until standard input closes, for the tests with real
// clients and the benchmark (app/rest_api/rest_clients_test.py, bench/rest_api_bench.py).
// Prints the bound address on its first line, then answers one line per command read from
// standard input with one JSON line:
//   token NAME SCOPE   the token commands' creation (NAME "-" for the empty name)
//   tokens             the token list
//   revoke ID          a revocation (null)
//   store N            tokens nobody presents added in one transaction until the store holds N
//                      tokens: {"stored": the count it holds}
//   count              the call count of the library
//   recent [LIMIT]     the newest interface-log rows
//   memory             the server process's memory in KiB: {"resident", "anonymous", "file" (the
//                      resident set and its anonymous and file-backed parts), "heap_in_use",
//                      "heap_free" (what malloc's arenas hand out and what they keep free)} and
//                      its "threads"
//   direct N QUERY     N calls of the search tool itself for QUERY, without the server, as the
//                      server runs it (on the index handles it keeps): the microseconds of each
//   parallel T S       the search tool called by T threads at once, each call after the one
//                      before, for S seconds, over the benchmark's queries in turn:
//                      {"calls", "p50_us", "p99_us"}
// A failure is written as {"error": <the error's JSON>}. Every telemetry event goes to
// standard error as "event <name> <properties>".
//
//   build/bin/kovrin_rest_api_host /tmp/lib /tmp/config [bind] < fifo
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/mcp_tools/tool_executor.hpp"
#include "app/rest_api/call_log.hpp"
#include "app/rest_api/server.hpp"
#include "app/rest_api/tokens.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "app/sqlite_util/token_store.hpp"
#include "base/digest.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"

namespace {

using namespace kovrin;
using namespace kovrin::app;

std::mutex out;

void reply(const json::Value& v) {
  std::lock_guard hold(out);
  std::printf("%s\n", json::to_text(v).value_or("null").c_str());
  std::fflush(stdout);
}

template <class R>
void reply_result(const R& r) {
  if (r) {
    if constexpr (std::is_void_v<typename R::value_type>)
      reply(json::Value(nullptr));
    else
      reply(*r);
  } else if constexpr (std::is_same_v<typename R::error_type, std::string>) {
    reply(json::Object{{"error", json::Value(r.error())}});
  } else {
    reply(json::Object{{"error", app_error_into_json(r.error())}});
  }
}

// Tokens made up to `count` rows in one transaction, as the benchmark's store of many tokens: their
// texts are never shown, so nobody presents them.
std::expected<json::Value, std::string> store_tokens(const std::filesystem::path& config,
                                                     std::int64_t count) {
  auto db = open_rest_api_tokens_db(config);
  if (!db) return std::unexpected(db.error());
  auto fail = [](const DbError& e) { return std::unexpected(e.message); };
  if (auto r = db->execute_batch("BEGIN IMMEDIATE"); !r) return fail(r.error());
  auto held = db->prepare("SELECT count(*) FROM rest_api_tokens");
  if (!held) return fail(held.error());
  if (auto r = held->step(); !r) return fail(r.error());
  auto n = held->read_int(0);
  if (!n) return fail(n.error());
  held->reset();
  auto insert = db->prepare(
      "INSERT INTO rest_api_tokens (name, token_hash, scope, created_at) VALUES (?1, ?2, 'read', "
      "?3)");
  if (!insert) return fail(insert.error());
  const std::string now = now_utc_seconds_text();
  for (std::int64_t i = *n; i < count; ++i) {
    const std::string name = "stored" + std::to_string(i);
    for (auto r : {insert->bind_text(1, name), insert->bind_text(2, sha256_hex("unshown " + name)),
                   insert->bind_text(3, now)})
      if (!r) return fail(r.error());
    if (auto r = insert->execute(); !r) return fail(r.error());
  }
  if (auto r = db->execute_batch("COMMIT"); !r) return fail(r.error());
  return json::Value(json::Object{{"stored", json::Value(std::max(*n, count))}});
}

json::Value memory() {
  std::ifstream status("/proc/self/status");
  std::int64_t resident = 0, anonymous = 0, file = 0, threads = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    std::int64_t value = 0;
    words >> key >> value;
    if (key == "VmRSS:") resident = value;
    if (key == "RssAnon:") anonymous = value;
    if (key == "RssFile:") file = value;
    if (key == "Threads:") threads = value;
  }
  const struct mallinfo2 heap = ::mallinfo2();
  return json::Object{{"resident", json::Value(resident)},
                      {"anonymous", json::Value(anonymous)},
                      {"file", json::Value(file)},
                      {"heap_in_use", json::Value(static_cast<std::int64_t>(heap.uordblks / 1024))},
                      {"heap_free", json::Value(static_cast<std::int64_t>(heap.fordblks / 1024))},
                      {"threads", json::Value(threads)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s LIBRARY CONFIG_DIR [BIND]\n", argv[0]);
    return 2;
  }
  set_telemetry_sink([](std::string_view name, const json::Value& props) {
    std::lock_guard hold(out);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(name.size()), name.data(),
                 json::to_text(props).value_or("?").c_str());
    std::fflush(stderr);
  });
  const std::filesystem::path library = argv[1];
  const std::filesystem::path config = argv[2];
  auto server =
      start_rest_api_listener(library, config, argc == 4 ? argv[3] : "127.0.0.1", std::nullopt);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  {
    std::lock_guard hold(out);
    std::printf("%s\n", (*server)->address().c_str());
    std::fflush(stdout);
  }
  const std::expected<std::filesystem::path, std::string> dir = config;
  // The tool as the server runs it, with index handles of its own.
  const McpToolExecutor tool = kept_index_tool_executor(library);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "token") {
      std::string name, scope;
      words >> name >> scope;
      reply_result(create_rest_api_token(dir, name == "-" ? std::string() : name, scope));
    } else if (command == "tokens") {
      reply_result(list_rest_api_tokens(dir));
    } else if (command == "revoke") {
      std::int64_t id = 0;
      words >> id;
      reply_result(revoke_rest_api_token(dir, id));
    } else if (command == "store") {
      std::int64_t n = 0;
      words >> n;
      reply_result(store_tokens(config, n));
    } else if (command == "count") {
      reply_result(http_api_call_count(library));
    } else if (command == "recent") {
      std::optional<std::uint32_t> limit;
      std::uint32_t n = 0;
      if (words >> n) limit = n;
      reply_result(interface_log_recent(library, limit));
    } else if (command == "direct") {
      int n = 0;
      std::string query;
      words >> n;
      std::getline(words >> std::ws, query);
      std::string micros;  // written by hand: the numbers need no JSON value
      json::Value query_args = json::Object{};
      query_args.set("query", query);
      const std::optional<json::Object> args(query_args.as_object());
      for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto outcome = tool("search", args, library);
        const auto took = std::chrono::steady_clock::now() - start;
        if (outcome.kind != ToolCallOutcome::Kind::done) {
          micros.clear();
          break;
        }
        micros +=
            (micros.empty() ? "" : ",") +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
      }
      std::lock_guard hold(out);
      std::printf("[%s]\n", micros.c_str());
      std::fflush(stdout);
    } else if (command == "parallel") {
      // The queries of bench/rest_api_bench.py, in the same order.
      static const std::vector<std::string> kQueries = {
          "函数",      "三角形", "等差数列",     "求",        "最大值",
          "函数 区间", "细胞",   "牛顿第二定律", "汽车 功率", "材料"};
      int threads = 1;
      double seconds = 1;
      words >> threads >> seconds;
      std::atomic<bool> failed{false};
      std::vector<std::vector<double>> micros(static_cast<std::size_t>(std::max(threads, 1)));
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
      {
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < micros.size(); ++t) {
          pool.emplace_back([&, t] {
            for (std::size_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
              json::Value args = json::Object{};
              args.set("query", kQueries[(t + n) % kQueries.size()]);
              const std::optional<json::Object> call_args(args.as_object());
              const auto start = std::chrono::steady_clock::now();
              auto outcome = tool("search", call_args, library);
              micros[t].push_back(std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
              if (outcome.kind != ToolCallOutcome::Kind::done) failed = true;
            }
          });
        }
      }
      std::vector<double> all;
      for (const auto& m : micros) all.insert(all.end(), m.begin(), m.end());
      std::ranges::sort(all);
      auto at = [&](double p) {
        return all.empty()
                   ? 0.0
                   : all[std::min(all.size() - 1, static_cast<std::size_t>(
                                                      p * static_cast<double>(all.size() - 1)))];
      };
      if (failed) {
        reply(json::Object{{"error", json::Value("a search call failed")}});
      } else {
        reply(json::Object{{"calls", json::Value(static_cast<std::int64_t>(all.size()))},
                           {"p50_us", json::Value(at(0.5))},
                           {"p99_us", json::Value(at(0.99))}});
      }
    } else if (command == "memory") {
      reply(memory());
    } else {
      reply(json::Object{{"error", json::Value("unknown command")}});
    }
  }
  (*server)->stop();
  return 0;
}
