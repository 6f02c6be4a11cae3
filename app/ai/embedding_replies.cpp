/*
 * Decodes embedding replies in two steps: the JSON reader fills wire records that hold doubles,
 * then narrow turns them into the public float records. Two parallel sets of descriptors share the
 * same field tables and wire types and differ only in the record names shown in errors. Each
 * public function picks one set, and the usage readers skip the narrowing because a usage holds no
 * floats.
 */
#include "app/ai/embedding_replies.hpp"

#include <limits>

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Vector elements are read at double width and narrowed here, so that a number beyond the
// float range is clamped instead of becoming infinite; errors still name the element f32.
struct WireData {
  std::vector<double> embedding;
};
struct WireResp {
  std::vector<WireData> data;
  std::optional<EmbeddingUsage> usage;
};

constexpr json::Type<double> kWideF32{{.kind = json::Kind::f64, .name = "f32"}};
constexpr auto kVector = json::list_of(kWideF32);

constexpr json::FieldDesc kDataFields[] = {
    json::field<&WireData::embedding>("embedding", kVector),
};
// The default covers only an absent key: `{}` reads as 0 tokens, while an explicit null is still
// refused as not a u32.
constexpr json::FieldDesc kUsageFields[] = {
    json::field<&EmbeddingUsage::prompt_tokens>("prompt_tokens", {.has_default = true}),
};

// The same fields under each reply's own record names.
constexpr json::Type<WireData> kOpenAiData = json::record<WireData>("EmbeddingData", kDataFields);
constexpr auto kOpenAiDataList = json::list_of(kOpenAiData);
constexpr auto kOpenAiUsage = json::record<EmbeddingUsage>("EmbeddingUsage", kUsageFields);
constexpr auto kOpenAiOptionalUsage = json::optional_of(kOpenAiUsage);
// Order matters here, because a reply given as an array is matched by position: `data` first, then
// `usage`, which may be absent.
constexpr json::FieldDesc kOpenAiRespFields[] = {
    json::field<&WireResp::data>("data", kOpenAiDataList),
    json::field<&WireResp::usage>("usage", kOpenAiOptionalUsage, {.has_default = true}),
};
constexpr auto kOpenAiResp = json::record<WireResp>("EmbeddingResp", kOpenAiRespFields);

constexpr json::Type<WireData> kZhipuData = json::record<WireData>("Data", kDataFields);
constexpr auto kZhipuDataList = json::list_of(kZhipuData);
constexpr auto kZhipuUsage = json::record<EmbeddingUsage>("Usage", kUsageFields);
constexpr auto kZhipuOptionalUsage = json::optional_of(kZhipuUsage);
constexpr json::FieldDesc kZhipuRespFields[] = {
    json::field<&WireResp::data>("data", kZhipuDataList),
    json::field<&WireResp::usage>("usage", kZhipuOptionalUsage, {.has_default = true}),
};
constexpr auto kZhipuResp = json::record<WireResp>("Resp", kZhipuRespFields);

// Clamps before the cast, since converting a double outside the float range is undefined
// behaviour. Both limits are exact as doubles, so 1e39 becomes the largest float and -1e39 the
// lowest, while 1e-50 passes both tests and rounds to zero.
float nearest_finite_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(d);
}

// Keeps one output item per wire item, in order; an empty vector stays as an empty item.
std::vector<EmbeddingData> narrow(std::vector<WireData>&& wire) {
  std::vector<EmbeddingData> out;
  out.reserve(wire.size());
  for (WireData& item : wire) {
    EmbeddingData& data = out.emplace_back();
    data.embedding.reserve(item.embedding.size());
    for (double d : item.embedding) data.embedding.push_back(nearest_finite_float(d));
    item.embedding = {};
  }
  return out;
}

// A decoding error is passed on unchanged, with the record names of the given type; narrowing
// starts only once the whole text has been read.
std::expected<EmbeddingResp, json::Error> read_resp(std::string_view text,
                                                    const json::Type<WireResp>& type) {
  auto wire = json::from_text(text, type);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return EmbeddingResp{narrow(std::move(wire->data)), wire->usage};
}

// Works like read_resp for a bare list. Error columns count from the start of the text passed in,
// not from the start of the enclosing reply.
std::expected<std::vector<EmbeddingData>, json::Error> read_data(
    std::string_view text, const json::Type<std::vector<WireData>>& type) {
  auto wire = json::from_text(text, type);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return narrow(std::move(*wire));
}

}  // namespace

std::expected<EmbeddingResp, json::Error> deserialize_embedding_resp(std::string_view text) {
  return read_resp(text, kOpenAiResp);
}

std::expected<zhipu_embedding::Resp, json::Error> deserialize_zhipu_embedding_resp(
    std::string_view text) {
  return read_resp(text, kZhipuResp);
}

std::expected<std::vector<EmbeddingData>, json::Error> deserialize_batch_embedding_data(
    std::string_view text) {
  return read_data(text, kOpenAiDataList);
}

// Two levels of absence: an error means the text did not decode, while a successful result holding
// nullopt means the text was null.
std::expected<std::optional<EmbeddingUsage>, json::Error> deserialize_batch_embedding_usage(
    std::string_view text) {
  return json::from_text(text, kOpenAiOptionalUsage);
}

std::expected<std::vector<zhipu_embedding::Data>, json::Error> deserialize_embedding_data(
    std::string_view text) {
  return read_data(text, kZhipuDataList);
}

std::expected<std::optional<zhipu_embedding::Usage>, json::Error> deserialize_embedding_usage(
    std::string_view text) {
  return json::from_text(text, kZhipuOptionalUsage);
}

}  // namespace kovrin::app
