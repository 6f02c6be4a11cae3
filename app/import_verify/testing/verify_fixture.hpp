// Test helpers of the candidate checks: the Python fake OpenAI-compatible server on 127.0.0.1
// (app/import_extract/testdata/fake_openai_server.py) with shared replies, replies per provider
// and embedding vectors the test chooses; a fixture that turns consent on, keeps proxies off
// loopback and points providers at the fake.
#pragma once

#include <gtest/gtest.h>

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
#include "app/import_extract/testing/fake_openai_server.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

// The script of the fake: shared chat replies in arrival order, reply lists per provider name
// (paths "/p/<name>/…"), embedding vectors by text.
struct FakeScript {
  std::vector<std::string> replies{};
  std::map<std::string, std::vector<std::string>> providers{};
  std::map<std::string, std::vector<double>> vectors{};
  std::vector<double> default_vector{0, 1};  // for every text not in `vectors`
  double delay = 0;                          // seconds before each shared reply
  // Groups of requests, in arrival order, each answered only once it has come whole (the
  // script's "gather"); empty: none held.
  std::vector<int> gather{};
};

// The shared fake, started with an object script: shared replies, replies per provider and
// embedding vectors.
class FakeChatServer : public FakeOpenAiServer {
 public:
  explicit FakeChatServer(const FakeScript& script)
      : FakeOpenAiServer(RawScript{}, script_text(script)) {}

  // The base address that gives `name` its own reply list.
  std::string url_of(const std::string& name) const { return url() + "/p/" + name; }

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

 private:
  static std::string script_text(const FakeScript& script) {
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
    if (!script.gather.empty()) {
      w.key("gather");
      w.begin_object();
      w.key("sizes");
      w.begin_array();
      for (int n : script.gather) w.unsigned_integer(static_cast<std::uint64_t>(n));
      w.end_array();
      w.end_object();
    }
    w.end_object();
    return text;
  }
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
