// The replies of the two embedding calls: the OpenAI-compatible `EmbeddingResp` and Zhipu's
// `Resp`, which have the same shape under different record names.
//
//   auto reply = kovrin::app::deserialize_embedding_resp(
//       R"({"data":[{"embedding":[0.5,-1,2e-3]}],"usage":{"prompt_tokens":12}})");
//   // reply->data[0].embedding == {0.5f, -1.0f, 0.002f}, reply->usage->prompt_tokens == 12
//
// Items keep the reply's order (an item's own `index` is never read). A vector element is any
// JSON number, stored as the nearest finite 32-bit float: numbers beyond the float range become
// the largest float of their sign, so no vector holds an infinity. `prompt_tokens` takes only
// an integer from 0 to 4294967295. Every record is also read from an array of its field values.
// One bad item or number fails the whole reply with the JSON reader's error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"

namespace kovrin::app {

struct EmbeddingData {
  std::vector<float> embedding;
  friend bool operator==(const EmbeddingData&, const EmbeddingData&) = default;
};

struct EmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  friend bool operator==(const EmbeddingUsage&, const EmbeddingUsage&) = default;
};

struct EmbeddingResp {
  std::vector<EmbeddingData> data;  // required
  std::optional<EmbeddingUsage> usage;
  friend bool operator==(const EmbeddingResp&, const EmbeddingResp&) = default;
};

// Zhipu's reply holds the same values; only the names in decoding errors differ
// ("struct Resp", "struct Data", "struct Usage").
namespace zhipu_embedding {
using Data = EmbeddingData;
using Usage = EmbeddingUsage;
using Resp = EmbeddingResp;
}  // namespace zhipu_embedding

// Whole replies, from the JSON text of the reply body.
std::expected<EmbeddingResp, json::Error> deserialize_embedding_resp(std::string_view text);
std::expected<zhipu_embedding::Resp, json::Error> deserialize_zhipu_embedding_resp(
    std::string_view text);

// The values under the replies' keys, from their JSON text: the `data` list and the `usage`
// (null gives none) of the OpenAI-compatible reply…
std::expected<std::vector<EmbeddingData>, json::Error> deserialize_batch_embedding_data(
    std::string_view text);
std::expected<std::optional<EmbeddingUsage>, json::Error> deserialize_batch_embedding_usage(
    std::string_view text);
// …and of Zhipu's reply.
std::expected<std::vector<zhipu_embedding::Data>, json::Error> deserialize_embedding_data(
    std::string_view text);
std::expected<std::optional<zhipu_embedding::Usage>, json::Error> deserialize_embedding_usage(
    std::string_view text);

}  // namespace kovrin::app
