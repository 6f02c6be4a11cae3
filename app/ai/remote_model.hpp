// One model that a provider offers, as the model-list cache `ai-model-list-cache.json` keeps it
// under `models` and the model listing replies it.
//
//   auto models = kovrin::app::deserialize_remote_models(R"([{"id":"m1"},["m2","M2"]])");
//   kovrin::app::serialize_remote_model(writer, (*models)[0]);   // {"id":"m1","display_name":null}
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

struct RemoteModel {
  std::string id;                           // the name an AI call gives as its model
  std::optional<std::string> display_name;  // the provider's readable name, where it gives one

  friend bool operator==(const RemoteModel&, const RemoteModel&) = default;
};

extern const json::Type<RemoteModel> kRemoteModelJson;

// Reads the JSON text of a `models` value: an array of models, each an object (`id` required,
// `display_name` optional, other keys skipped) or an array [id] / [id, display_name]. One bad
// model fails the whole list with the JSON reader's error.
std::expected<std::vector<RemoteModel>, json::Error> deserialize_remote_models(
    std::string_view text);

// Writes one model: {"id":…,"display_name":… or null}.
void serialize_remote_model(json::Writer& w, const RemoteModel& model);

}  // namespace kovrin::app
