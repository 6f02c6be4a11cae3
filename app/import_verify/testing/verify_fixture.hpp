// Test helpers of the candidate checks: the Python fake OpenAI-compatible server on 127.0.0.1
// (app/import_extract/testdata/fake_openai_server.py) with shared replies, replies per provider
// and embedding vectors the test chooses; a fixture that turns consent on, keeps proxies off
// loopback and points providers at the fake.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

extern char** environ;

namespace kovrin::app::testing {

// The script of the fake: shared chat replies in arrival order, reply lists per provider name
// (paths "/p/<name>/…"), embedding vectors by text.
struct FakeScript {
  std::vector<std::string> replies{};
  std::map<std::string, std::vector<std::string>> providers{};
  std::map<std::string, std::vector<double>> vectors{};
  std::vector<double> default_vector{0, 1};  // for every text not in `vectors`
  double delay = 0;                          // seconds before each shared reply
};

class FakeChatServer {
 public:
  explicit FakeChatServer(const FakeScript& script) {
    std::string text;
    json::Writer w(text);
    auto reply_list = [&](const std::vector<std::string>& texts) {
      w.begin_array();
      for (const auto& t : texts) {
        w.begin_object();
        w.key("content");
        w.string(t);
        w.key("delay");
        w.number(script.delay);
        w.end_object();
      }
      w.end_array();
    };
    auto numbers = [&](const std::vector<double>& values) {
      w.begin_array();
      for (double x : values) w.number(x);
      w.end_array();
    };
    w.begin_object();
    w.key("replies");
    reply_list(script.replies.empty() ? std::vector<std::string>{""} : script.replies);
    w.key("providers");
    w.begin_object();
    for (const auto& [name, texts] : script.providers) {
      w.key(name);
      reply_list(texts);
    }
    w.end_object();
    w.key("embeddings");
    w.begin_object();
    w.key("vectors");
    w.begin_object();
    for (const auto& [t, v] : script.vectors) {
      w.key(t);
      numbers(v);
    }
    w.end_object();
    w.key("default");
    numbers(script.default_vector);
    w.end_object();
    w.end_object();
    kovrin::testing::write_file(dir_.path() / "script.json", text);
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
    while (!std::filesystem::exists(port_path) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::filesystem::exists(port_path)) port_ = kovrin::testing::read_file(port_path);
  }
  ~FakeChatServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  bool up() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  // The base address that gives `name` its own reply list.
  std::string url_of(const std::string& name) const { return url() + "/p/" + name; }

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
  // The user prompts of the chat requests whose path contains `part`, in arrival order.
  std::vector<std::string> prompts(const std::string& part = "chat/completions") const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.find("path")->as_string().find(part) == std::string::npos) continue;
      const auto& messages = r.find("body")->find("messages")->as_array();
      out.push_back(messages.back().find("content")->as_string());
    }
    return out;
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
  std::filesystem::path log() const { return dir_.path() / "requests.jsonl"; }

  kovrin::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// Stores a key pool for the provider ident in the fake credential store.
inline void put_pool(kovrin::testing::FakeCredentialStore& store, const std::string& ident,
                     const std::string& keys_json) {
  store.put(ai_key_service(), ident + ".pool.v1", R"({"keys":)" + keys_json + "}");
}

// Consent on, no fallback models, proxies off loopback; every cloud base address given back
// at the end.
class AgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    set_consent(true);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
  }
  void TearDown() override {
    for (ProviderKind k : {ProviderKind::open_ai, ProviderKind::deep_seek, ProviderKind::qwen,
                           ProviderKind::kimi_cn})
      set_cloud_base_address_for_test(k, std::nullopt);
  }
  // Points the provider at the fake, at its own reply list when `own` is set.
  void serve(const FakeChatServer& server, ProviderKind kind, const std::string& own = "") {
    ASSERT_TRUE(server.up());
    set_cloud_base_address_for_test(kind, own.empty() ? server.url() : server.url_of(own));
  }

  kovrin::testing::TempDir lib_;
  kovrin::testing::FakeCredentialStore store_;
};

}  // namespace kovrin::app::testing
