/*
 * Binds two command names to the logging module: log passes its arguments on to log_command, and
 * export_logs_bundle runs export_logs_zip with the shared LoggingState and the default context.
 * The export's result goes through written_or_text, which turns the module's JSON text into the
 * value the registry answers with.
 */
#include "app/logging/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/logging/export_bundle.hpp"
#include "app/logging/log_command.hpp"
#include "app/logging/logging.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using LoggingSt = State<"state", logging::LoggingState, "LoggingState">;
constexpr Runs kMain = Runs::main_thread;

// The export's summary as serialize_log_export_summary writes it.
constexpr json::FieldDesc kLogExportSummaryFields[] = {
    shape_field("entry_count", contract_type<std::uint64_t>),
    shape_field("file_count", contract_type<std::uint64_t>),
    shape_field("bytes", contract_type<std::uint64_t>),
    shape_field("out_path", contract_type<S>),
};
// Describes the answer for the registry; its fields must stay in step with what
// serialize_log_export_summary writes.
constexpr json::TypeDesc kLogExportSummary = shape("LogExportSummary", kLogExportSummaryFields);

// The export's summary, written as JSON text by its module, as the answer's value.
template <class T, class F>
std::expected<json::Value, std::string> written_or_text(std::expected<T, std::string> result,
                                                        F write) {
  // A failed export passes its message on unchanged, so the caller sees the E-CMD-EXPORTLOGS text.
  if (!result) return std::unexpected(std::move(result.error()));
  // Parsing the written text keeps the module's serializer as the one place that builds the
  // answer.
  auto value = json::parse(write(*result));
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

}  // namespace

void register_logging_commands(CommandRegistry& r) {
  // fields may be left out and then reaches the handler as an empty optional.
  r.add(command<Arg<"level", S>, Arg<"message", S>, Opt<"fields", json::Value>>(
      "log", kMain,
      [](S level, S message, std::optional<json::Value> fields) {
        return logging::log_command(level, message, fields);
      },
      ReturnsNull{}));
  r.add(command<Arg<"path", S>, LoggingSt>(
      "export_logs_bundle", kMain,
      [](S path, logging::LoggingState& state) {
        return written_or_text(
            logging::export_logs_zip(path, state, logging::default_export_context()),
            logging::serialize_log_export_summary);
      },
      Returns{&kLogExportSummary}, FailsAsText{}));
}

}  // namespace kovrin::app
