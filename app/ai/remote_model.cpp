/*
 * Reads a provider's model list from JSON text and writes single models, both through one record
 * type built from a field table.
 */
#include "app/ai/remote_model.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// This order sets the positions in the array form and the order of the written keys. The default
// lets `display_name` be left out.
constexpr json::FieldDesc kRemoteModelFields[] = {
    json::field<&RemoteModel::id>("id"),
    json::field<&RemoteModel::display_name>("display_name", {.has_default = true}),
};

}  // namespace

constinit const json::Type<RemoteModel> kRemoteModelJson =
    json::record<RemoteModel>("RemoteModel", kRemoteModelFields);

std::expected<std::vector<RemoteModel>, json::Error> deserialize_remote_models(
    std::string_view text) {
  static constexpr auto kList = json::list_of(kRemoteModelJson);
  return json::from_text(text, kList);
}

void serialize_remote_model(json::Writer& w, const RemoteModel& model) {
  json::write(w, kRemoteModelJson, model);
}

}  // namespace kovrin::app
