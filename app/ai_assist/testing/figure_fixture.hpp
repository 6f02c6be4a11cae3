// Test helpers of the figure commands: a fake chat server on loopback that answers with the
// model replies a test queues, and the prompts it received.
#pragma once

#include <string>
#include <vector>

#include "app/ai_assist/testing/assist_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::testing {

// `text` as the body of a JSON string (without the quotes).
inline std::string json_escaped(const std::string& text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out.substr(1, out.size() - 2);
}

// {"<key>": "<code>"} as a model would answer it.
inline std::string figure_json(const std::string& key, const std::string& code) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(key);
  w.string(code);
  w.end_object();
  return out;
}

struct FigureChat {
  FakeProviderServer server;
  CloudAt at{ProviderKind::deep_seek, server};
  AccountOnLoopback account;
  kovrin::testing::FakeCredentialStore store;

  FigureChat() {
    set_consent(true);
    use_fallbacks("[]");
    put_pool(store, "deepseek", R"(["sk-1"])");
  }
  // The model's replies, one per request, in order.
  void answers(const std::vector<std::string>& texts, long long in = 10, long long out = 20) {
    std::vector<CannedReply> replies;
    for (const std::string& t : texts) {
      replies.push_back({200, chat_reply_body(json_escaped(t), in, out)});
    }
    server.queue(std::move(replies));
  }
  // The user prompt of every request, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      auto body = json::parse(r.body).value();
      out.push_back(body.find("messages")->as_array().back().find("content")->as_string());
    }
    return out;
  }
};

}  // namespace kovrin::app::testing
