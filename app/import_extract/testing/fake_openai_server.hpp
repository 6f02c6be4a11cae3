// The fake OpenAI-compatible chat server of the import tests (testdata/fake_openai_server.py),
// started on 127.0.0.1 with a script of answers and stopped with the test; it records every
// request it received.
//
//   FakeOpenAiServer server({{"[]"}, {"[{\"question\": \"x\"}]", "stop", 0.2}});
//   ASSERT_TRUE(server.up());
//   set_cloud_base_address_for_test(ProviderKind::deep_seek, server.url());
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

extern char** environ;

namespace kovrin::app::testing {

// One scripted answer of the fake server: a chat reply, or a raw status and body.
struct Scripted {
  std::string content;
  std::string finish_reason = "stop";
  double delay = 0;  // seconds before the answer
};

// The Python fake OpenAI-compatible server on 127.0.0.1, answering from a script in arrival
// order and recording every request it received.
class FakeOpenAiServer {
 public:
  explicit FakeOpenAiServer(const std::vector<Scripted>& script)
      : FakeOpenAiServer(RawScript{}, script_text(script)) {}

  // A script already written as the fake's JSON (a reply list or an object, see the script).
  struct RawScript {};
  FakeOpenAiServer(RawScript, const std::string& script) {
    kovrin::testing::write_file(dir_.path() / "script.json", script);
    const std::string program = (std::filesystem::path(KOVRIN_SOURCE_DIR) /
                                 "app/import_extract/testdata/fake_openai_server.py")
                                    .string();
    const std::string script_path = (dir_.path() / "script.json").string();
    const std::string log_path = log().string();
    const std::string port_path = (dir_.path() / "port").string();
    const char* argv[] = {"python3",        program.c_str(),   script_path.c_str(),
                          log_path.c_str(), port_path.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = -1;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (std::filesystem::exists(port_path)) port_ = kovrin::testing::read_file(port_path);
  }
  ~FakeOpenAiServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeOpenAiServer(const FakeOpenAiServer&) = delete;
  FakeOpenAiServer& operator=(const FakeOpenAiServer&) = delete;

  // A script of `replies` whose requests are each held until their group has arrived whole:
  // in arrival order the requests fall into groups of `sizes` (see the script's "gather").
  static std::string gathered_script(const std::vector<Scripted>& replies,
                                     const std::vector<int>& sizes) {
    json::Array groups;
    for (int n : sizes) groups.push_back(json::Value(static_cast<std::int64_t>(n)));
    json::Value gather;
    gather.set("sizes", json::Value(std::move(groups)));
    json::Value script;
    script.set("replies", json::parse(script_text(replies)).value());
    script.set("gather", std::move(gather));
    return json::to_text(script).value();
  }

  // A script of `replies` whose answers each wait until the file `release` exists (see the
  // script's "hold"): the test makes it once it has seen what it waits for.
  static std::string held_script(const std::vector<Scripted>& replies,
                                 const std::filesystem::path& release) {
    json::Value hold;
    hold.set("until", json::Value(release.string()));
    json::Value script;
    script.set("replies", json::parse(script_text(replies)).value());
    script.set("hold", std::move(hold));
    return json::to_text(script).value();
  }
  // Whether every recorded request of a holding script was let go by its file, none of them
  // answered at the fake's time limit instead.
  bool every_answer_released() const {
    for (const auto& r : records()) {
      const json::Value* g = r.find("released");
      if (g == nullptr || !g->is_bool() || !g->as_bool()) return false;
    }
    return true;
  }

  bool up() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_; }

  // Every recorded request (index, arrived, ended, path, body), in arrival order.
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    if (!std::filesystem::exists(log())) return out;
    std::istringstream lines(kovrin::testing::read_file(log()));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).value());
    std::sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
      return a.find("index")->as_uint() < b.find("index")->as_uint();
    });
    return out;
  }
  // How many requests have arrived, answered or not.
  std::size_t arrived() const {
    const std::filesystem::path noted = log().string() + ".arrived";
    if (!std::filesystem::exists(noted)) return 0;
    const std::string text = kovrin::testing::read_file(noted);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Every recorded request body, in arrival order.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    for (const auto& r : records()) out.push_back(*r.find("body"));
    return out;
  }
  // Whether every recorded request's group of a gathering script came whole, none of them
  // answered at the fake's time limit instead.
  bool every_group_gathered() const {
    for (const auto& r : records()) {
      const json::Value* g = r.find("gathered");
      if (g == nullptr || !g->is_bool() || !g->as_bool()) return false;
    }
    return true;
  }
  // The most requests the server was answering at one moment.
  std::size_t most_at_once() const {
    const auto all = records();
    std::size_t most = 0;
    for (const auto& r : all) {
      const double t = r.find("arrived")->as_double();
      std::size_t open = 0;
      for (const auto& o : all) {
        if (o.find("arrived")->as_double() <= t && t < o.find("ended")->as_double()) ++open;
      }
      most = std::max(most, open);
    }
    return most;
  }

 private:
  static std::string script_text(const std::vector<Scripted>& script) {
    json::Array steps;
    for (const auto& s : script) {
      json::Value step;
      step.set("content", s.content);
      step.set("finish_reason", s.finish_reason);
      step.set("delay", s.delay);
      steps.push_back(std::move(step));
    }
    return json::to_text(json::Value(std::move(steps))).value();
  }
  std::filesystem::path log() const { return dir_.path() / "requests.jsonl"; }

  kovrin::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace kovrin::app::testing
