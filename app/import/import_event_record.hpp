// One entry of a library's import event log `import-events.jsonl` (one compact record per
// line), as the log keeps it and as the import history replies with it.
//
//   std::string line;
//   json::Writer w(line);
//   kovrin::app::serialize_import_event_record(w, {"2025-03-01T08:05:09Z", "import.completed",
//                                                  "word", 12, ""});
//   auto back = kovrin::app::deserialize_import_event_record(line);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace kovrin::json {
class Writer;
}

namespace kovrin::app {

struct ImportEventRecord {
  std::string ts;           // UTC "YYYY-MM-DDTHH:MM:SSZ"
  std::string event;        // "import.staged", "import.completed", "import.failed", …
  std::string source_type;  // "word", "excel", "web", "text", …
  std::uint64_t count = 0;  // questions concerned
  std::string detail;       // free text, possibly empty; never null
  friend bool operator==(const ImportEventRecord&, const ImportEventRecord&) = default;
};

// Writes one record as a compact object with `ts`, `event`, `source_type`, `count`, `detail`,
// all five keys always.
void serialize_import_event_record(json::Writer& w, const ImportEventRecord& record);

// Reads one log line. All five keys are required; `count` takes only a non-negative integer
// without fraction; unknown keys are skipped; a key given twice fails.
std::expected<ImportEventRecord, json::Error> deserialize_import_event_record(
    std::string_view text);

}  // namespace kovrin::app
