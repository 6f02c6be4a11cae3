// Embedding vectors for a list of texts, computed by a cloud provider: OpenAI-style providers
// at their built-in base address, Zhipu at its own path, MiMo at the user's endpoint after the
// key's address binding is checked. Other providers have no embeddings.
//
//   auto batch = kovrin::app::request_embeddings({.model = "text-embedding-3-small",
//                                                 .texts = texts, .provider = provider},
//                                                key, settings.milm_endpoint);
//
// One exchange per call; no retry, no splitting of the text list. A reply must hold exactly one
// vector per text (Unknown "…embedding 数量不匹配：期望 N，实际 M" otherwise).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_providers/ai_call.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

struct EmbeddingRequest {
  std::string model{};
  std::vector<std::string> texts{};
  Provider provider{};
};

struct EmbeddingBatch {
  std::vector<std::vector<float>> vectors{};  // in the reply's order
  std::uint32_t input_tokens = 0;
};

// Whether request_embeddings can ask `kind` at all (false: it answers Unimplemented).
bool provider_has_embeddings(ProviderKind kind) noexcept;

// Unimplemented, with nothing sent, for anthropic, gemini, ollama, lm_studio and custom.
std::expected<EmbeddingBatch, AiError> request_embeddings(
    const EmbeddingRequest& request, std::optional<std::string_view> key,
    std::optional<std::string_view> milm_endpoint,
    CredentialStore& store = system_credential_store());

// One OpenAI-style call against `base`. Every status of 400 or more is Unknown
// "HTTP <status>: <first 200 characters of the body>".
std::expected<EmbeddingBatch, AiError> request_openai_embeddings(
    const EmbeddingRequest& request, std::optional<std::string_view> key, std::string_view base);

// The request body: "model" then "input" (two-space indentation).
std::string embeddings_body(const EmbeddingRequest& request);

}  // namespace kovrin::app
