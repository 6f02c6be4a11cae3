// Test helpers of the AI commands: a cloud provider pointed at a loopback server, the account
// service at a loopback server (so no audit upload can leave the machine), a key pool in a fake
// credential store, the user's fallback list, and an OpenAI-style chat reply.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "app/error/app_error.hpp"
#include "base/json/reader.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

class CloudAt {
 public:
  CloudAt(ProviderKind kind, const FakeProviderServer& server) : kind_(kind) {
    set_cloud_base_address_for_test(kind, server.url());
  }
  ~CloudAt() { set_cloud_base_address_for_test(kind_, std::nullopt); }
  CloudAt(const CloudAt&) = delete;
  CloudAt& operator=(const CloudAt&) = delete;

 private:
  ProviderKind kind_;
};

// The account service on loopback for the test's lifetime.
class AccountOnLoopback {
 public:
  AccountOnLoopback() { ::setenv("KOVRIN_BACKEND_API_BASE", server.url().c_str(), 1); }
  ~AccountOnLoopback() { ::unsetenv("KOVRIN_BACKEND_API_BASE"); }
  FakeProviderServer server;
};

inline void put_pool(kovrin::testing::FakeCredentialStore& store, const std::string& ident,
                     const std::string& keys_json) {
  store.put(ai_key_service(), ident + ".pool.v1", R"({"keys":)" + keys_json + "}");
}

inline void use_fallbacks(const std::string& json_list) {
  kovrin::testing::write_file(consent_dir() / "ai-fallback-models.json", json_list);
}

// A chat completion with the given text (JSON-escaped by the caller when needed) and tokens.
inline std::string chat_reply_body(const std::string& escaped_text, long long in = 1000,
                                   long long out = 500) {
  return R"({"choices":[{"message":{"content":")" + escaped_text +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":)" + std::to_string(in) +
         R"(,"completion_tokens":)" + std::to_string(out) + "}}";
}

// "<code> <detail>" of a command error, for comparing refusals.
inline std::string command_detail(const AppError& e) {
  const auto* cmd = std::get_if<AppError::Command>(&e.value);
  return cmd ? cmd->code + " " + cmd->detail : "<not a command error>";
}

// The member names of the JSON object `text`, in order.
inline std::vector<std::string> object_keys(const std::string& text) {
  const json::Value value = json::parse(text).value();
  std::vector<std::string> keys;
  for (const auto& m : value.as_object()) keys.push_back(m.key);
  return keys;
}

inline std::string log_rows(const std::filesystem::path& library) {
  return sqlite3_of_log(library,
                        "\"SELECT provider, model, purpose, status, error_code, input_tokens, "
                        "output_tokens, qid_hash, candidate_qid_hashes FROM ai_log ORDER BY id\"");
}

}  // namespace kovrin::app::testing
