// What the probe of a local model server (Ollama, LM Studio) found, as the interface receives
// it, and the warn level that tells how strongly to warn that a model may be too small.
//
//   kovrin::app::LocalModelProbe probe{.available = true, .endpoint = "http://127.0.0.1:11434"};
//   probe.models.push_back({"qwen2.5:3b", "3.1B", kovrin::app::local_model_warn_level("3.1B")});
//   kovrin::app::serialize_local_model_probe(writer, probe);
//   // {"available":true,"endpoint":"…","models":[{"name":"qwen2.5:3b","parameter_size":"3.1B",
//   //  "warn_level":"red"}],"error":null}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

enum class LocalModelWarnLevel : std::uint8_t { none, yellow, red };

// The class of a probe failure for which the interface offers a remedy.
enum class LocalModelErrorKind : std::uint8_t {
  auth_required,         // the server wants a token, or the saved one cannot be sent
  endpoint_changed,      // the saved key belongs to another endpoint
  keychain_unavailable,  // the credential store cannot be read
};

struct LocalModelEntry {
  std::string name;
  std::optional<std::string> parameter_size;  // as the server gave it; none for LM Studio
  LocalModelWarnLevel warn_level = LocalModelWarnLevel::none;

  friend bool operator==(const LocalModelEntry&, const LocalModelEntry&) = default;
};

struct LocalModelProbe {
  bool available = false;
  std::string endpoint = {};
  std::vector<LocalModelEntry> models = {};
  std::optional<std::string> error = {};
  std::optional<LocalModelErrorKind> error_kind = {};  // left out of the JSON when none

  friend bool operator==(const LocalModelProbe&, const LocalModelProbe&) = default;
};

extern const json::Type<LocalModelProbe> kLocalModelProbeJson;

// The warn level of a parameter size text such as "7.6B": trimmed, trailing "B"/"b" letters
// dropped, trimmed again and read as a 32-bit float; below 7 is red, below 13 yellow, any other
// number none. No text, an empty text, a text that is not a number, and NaN give none.
LocalModelWarnLevel local_model_warn_level(std::optional<std::string_view> parameter_size);

// Writes one probe result, keys `available`, `endpoint`, `models`, `error` (null when none) and
// `error_kind` (only when there is one).
void serialize_local_model_probe(json::Writer& w, const LocalModelProbe& probe);

// Writes one model, keys `name`, `parameter_size` (null when none), `warn_level`.
void serialize_local_model_entry(json::Writer& w, const LocalModelEntry& entry);

}  // namespace kovrin::app
