// AppError: the one error every desktop command returns. It reaches the web interface as a
// JSON object whose "kind" names the variant; most variants carry a stable code
// ("E-CMD-IO"), a message key the interface translates ("errors.cmd.io") and a detail text.
//
//   return std::unexpected(kovrin::app::app_error_from_message(std::move(failure_text)));
//   reply(kovrin::app::app_error_into_json(std::move(err)));
//
// Text failures of the form "CODE: detail" (codes of READ_BACK_ERROR_CODES) or "[CODE] detail"
// are recognised by app_error_from_message; everything else becomes "E-CMD-IO".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

enum class ErrorSeverity { Error, Warning, Info };

enum class FileEventKind {
  ConflictedCopy,
  DiskFull,
  Locked,
  Renamed,
  InvalidUtf8,
  MissingId,
  WriteFailed,
  CorruptLibrary,
};

enum class ExternalProvider { Ai, Logto, Updater, Sentry, Device, Ocr, Sync };

struct AppError {
  struct Lint {
    std::string rule{};
    std::string file{};
    std::uint32_t line = 0;
    std::string message_key{};
    ErrorSeverity severity = ErrorSeverity::Error;
  };
  struct Command {
    std::string code{};
    std::string message_key{};
    json::Value context{};  // null unless a conversion sets it
    std::string detail{};
  };
  struct BackgroundTask {
    std::string task{};
    std::uint32_t attempt = 1;
    std::string code{};
    std::string message_key{};
    bool retryable = false;
    std::string detail{};
  };
  struct FileEvent {
    FileEventKind event = FileEventKind::WriteFailed;
    std::string path{};
    std::string code{};
    ErrorSeverity severity = ErrorSeverity::Error;
    std::string detail{};
  };
  struct External {
    ExternalProvider provider = ExternalProvider::Ai;
    std::optional<std::uint16_t> status{};
    std::string code{};
    std::string message_key{};
    bool retryable = false;
    std::string detail{};
  };
  struct Panic {
    std::string message{};
    std::optional<std::string> location{};
    std::optional<std::string> backtrace{};
  };

  std::variant<Lint, Command, BackgroundTask, FileEvent, External, Panic> value;
};

// The codes that app_error_from_message recognises in "CODE: detail" texts.
inline constexpr std::array<std::string_view, 40> READ_BACK_ERROR_CODES = {
    "E-CMD-IO",
    "E-CMD-SYNC-INVALID-INPUT",
    "E-CMD-LOCK",
    "E-CMD-PARSE",
    "E-CMD-IMPORT",
    "E-CMD-RENDER-SANDBOX-UNAVAILABLE",
    "E-BG-RENDER",
    "E-BG-INDEX",
    "E-BG-SNAPSHOT",
    "E-FILE-DISKFULL",
    "E-FILE-CONFLICT",
    "E-FILE-LOCKED",
    "E-FILE-WRITE",
    "E-FILE-MISSINGID",
    "E-FILE-INVALID-UTF8",
    "E-FILE-RENAMED",
    "E-FILE-LINT",
    "E-CMD-IMPORT-PARSE",
    "E-CMD-IMPORT-AI_SPLIT",
    "E-CMD-IMPORT-LINT",
    "E-CMD-IMPORT-WORD_PARSE",
    "E-CMD-IMPORT-EXCEL_MAP",
    "E-CMD-IMPORT-WEB_FETCH",
    "E-CMD-IMPORT-ASSET",
    "E-EXT-TIMEOUT",
    "E-EXT-QUOTA",
    "E-EXT-401",
    "E-EXT-UPDATER",
    "E-PANIC-UNKNOWN",
    "E-LIB-DIR-NOT-EMPTY",
    "E-LIB-MIGRATE-FAILED",
    "E-LIB-MIGRATE-ROLLBACK-FAILED",
    "E-PLUGIN-MANIFEST",
    "E-PLUGIN-IO",
    "E-PLUGIN-NOT-FOUND",
    "E-PLUGIN-PERM-DENIED",
    "E-PLUGIN-TIMEOUT",
    "E-PLUGIN-TRAP",
    "E-PLUGIN-KV",
    "E-PLUGIN-NET",
};

// One code of the table with the message key its errors carry: the key of the error whose code
// it is, or, for a code that travels at the start of another error's detail ("E-CMD-IMPORT-STALE:
// …" inside "E-CMD-IO", "E-CMD-OCR-CLOCK: …" inside "E-CMD-OCR-FAILED"), the key of that error;
// empty for a code that no error carries (only a record, such as an inbox item's or an OCR
// page's failure, a progress event, a log line or a plain-text reply). "E-MEDIA-INVALID-NAME" of
// a media lookup (not of an ingest) carries "errors.media.e_media_invalid_name".
struct ErrorCodeInfo {
  std::string_view code;
  std::string_view message_key;
};

// The rest of the code table: every code beyond READ_BACK_ERROR_CODES, with the message key its
// errors carry. A text "CODE: detail" of one of these codes is not read back as its own error
// (bracketed "[E_X] …" texts become "E-X"). With READ_BACK_ERROR_CODES they are every code the
// program writes: the codes a command's declaration may list, the MCP and REST codes, and the
// codes that only a record, an event or a log line carries.
inline constexpr std::array<ErrorCodeInfo, 136> ERROR_CODE_KEYS = {{
    {"E-CMD-NOT-LIBRARY-ROOT", "errors.cmd.notLibraryRoot"},
    {"E-CMD-EXPORT", "errors.cmd.io"},
    {"E-CMD-EXPORT-EXAM", "errors.cmd.io"},
    {"E-CMD-FOLDERS-READ", "errors.folders.read"},
    {"E-CMD-FOLDERS-WRITE", "errors.folders.write"},
    {"E-CMD-FOLDERS-CREATE", "errors.folders.create"},
    {"E-CMD-FOLDERS-SYNC", "errors.folders.sync"},
    {"E-CMD-FOLDERS-RENAME", "errors.folders.rename"},
    {"E-CMD-FOLDERS-MOVE", "errors.folders.move"},
    {"E-CMD-FOLDERS-DELETE", "errors.folders.delete"},
    {"E-CMD-FOLDERS-ADD", "errors.folders.add"},
    {"E-CMD-FOLDERS-REMOVE", "errors.folders.remove"},
    {"E-CMD-FOLDERS-SET", "errors.folders.set"},
    {"E-CMD-FOLDERS-OF", "errors.folders.of"},
    {"E-CMD-NO-TEMPLATE", "errors.legacy.cmd_no_template"},
    {"E-CMD-TEMPLATE-BUILTIN", "errors.legacy.cmd_template_builtin"},
    {"E-CMD-TEMPLATE-EXISTS", "errors.legacy.cmd_template_exists"},
    {"E-CMD-CONFLICT", "errors.legacy.cmd_conflict"},
    {"E-CMD-PREVIEW", "errors.legacy.cmd_preview"},
    {"E-CMD-MISSING-QID", "errors.legacy.cmd_missing_qid"},
    {"E-CMD-RENDER", "errors.legacy.cmd_render"},
    {"E-CMD-NO-XELATEX", "errors.legacy.cmd_no_xelatex"},
    {"E-FILE-MULTI-Q", "errors.cmd.io"},
    {"E-LIB-MIGRATE", ""},
    {"E-RENDER-UNSAFE-TEX", "errors.cmd.io"},
    {"E-RENDER-TYPST-UNSUPPORTED", ""},
    {"E-ANSWER-PROJECTION", "errors.legacy.answer_projection"},
    {"E-CMD-LIBRARY-ROOT-LOST", "errors.cmd.libraryRootLost"},
    {"E-CMD-RENDER-FAILED", "errors.cmd.renderFailed"},
    {"E-CMD-EXPORTLOGS", ""},
    {"E-CMD-IMPORT-PACK", "errors.cmd.io"},
    {"E-CMD-IMPORT-STALE", "errors.cmd.io"},
    {"E-CMD-IMPORT-TIKZ", ""},
    {"E-CMD-OCR-PROVIDER", "errors.ocr.cmd_ocr_provider"},
    {"E-CMD-OCR-TIMEOUT", "errors.ocr.cmd_ocr_timeout"},
    {"E-CMD-OCR-FAILED", "errors.ocr.cmd_ocr_failed"},
    {"E-CMD-OCR-AI_SPLIT", "errors.ocr.cmd_ocr_ai_split"},
    {"E-CMD-OCR-LINT", "errors.ocr.cmd_ocr_lint"},
    {"E-CMD-OCR-DUP", "errors.ocr.cmd_ocr_dup"},
    {"E-CMD-OCR-LOW_QUALITY", "errors.ocr.cmd_ocr_low_quality"},
    {"E-CMD-OCR-UNIMPLEMENTED", "errors.ocr.cmd_ocr_unimplemented"},
    {"E-CMD-OCR-UNKNOWN", "errors.ocr.cmd_ocr_unknown"},
    {"E-CMD-OCR-RECOVERY", "errors.ocr.recovery"},
    {"E-CMD-OCR-CLOCK", "errors.ocr.cmd_ocr_failed"},
    {"E-CMD-OCR-LEASE", "errors.ocr.cmd_ocr_failed"},
    {"E-CMD-OCR-RUNNER-LEASE", "errors.ocr.cmd_ocr_failed"},
    {"E-CMD-OCR-RUNNER-LEASE-LOST", "errors.ocr.cmd_ocr_failed"},
    {"E-CMD-OCR-STAGE", "errors.ocr.cmd_ocr_failed"},
    {"E-CMD-OCR-BATCH", "errors.cmd.io"},
    {"E-CMD-OCR-REGION", "errors.cmd.io"},
    {"E-CMD-OCR-RETRY", "errors.cmd.io"},
    {"E-CMD-OCR-AI-BUDGET", ""},
    {"E-CMD-OCR-AI-SPLIT", ""},
    {"E-CMD-OCR-ANSWER-VERIFY", ""},
    {"E-CMD-OCR-COVERAGE", ""},
    {"E-CMD-OCR-PAGE-LEASE", ""},
    {"E-CMD-OCR-REOCR-REQUIRED", ""},
    {"E-CMD-OCR-SEMANTIC-DEDUP", ""},
    {"E-EXT-AI-401", "errors.ai.ext_ai_401"},
    {"E-EXT-AI-429", "errors.ai.ext_ai_429"},
    {"E-EXT-AI-500", "errors.ai.ext_ai_500"},
    {"E-EXT-AI-TIMEOUT", "errors.ai.ext_ai_timeout"},
    {"E-EXT-AI-QUOTA", "errors.ai.ext_ai_quota"},
    {"E-EXT-AI-CONTENT_FILTER", "errors.ai.ext_ai_content_filter"},
    {"E-EXT-AI-EMPTY_RESPONSE", "errors.ai.ext_ai_empty_response"},
    {"E-EXT-AI-OUTPUT_TRUNCATED", "errors.ai.ext_ai_output_truncated"},
    {"E-EXT-AI-NETWORK", "errors.ai.ext_ai_network"},
    {"E-EXT-AI-DISABLED", "errors.ai.ext_ai_disabled"},
    {"E-EXT-AI-UNIMPLEMENTED", "errors.ai.ext_ai_unimplemented"},
    {"E-EXT-AI-ENDPOINT_CHANGED", "errors.ai.ext_ai_endpoint_changed"},
    {"E-EXT-AI-UNKNOWN", "errors.ai.ext_ai_unknown"},
    {"E-MEDIA-INGEST-READ", "errors.media.ingest_read"},
    {"E-MEDIA-INGEST-WRITE", "errors.media.ingest_write"},
    {"E-MEDIA-INGEST-DB", "errors.media.ingest_db"},
    {"E-MEDIA-INGEST-SENSITIVE-SOURCE", "errors.media.ingest_sensitive_source"},
    {"E-MEDIA-INVALID-NAME", "errors.media.invalid_name"},
    {"E-MEDIA-NOT-FOUND", "errors.media.e_media_not_found"},
    {"E-MEDIA-BROKEN-MEDIAREF", "errors.media.e_media_broken_mediaref"},
    // Command errors of their own (key errors.cmd.io), never carried inside another's detail.
    {"E-CMD-LOGIN-OPEN", ""},
    {"E-CMD-LOGIN-NO-SESSION", ""},
    {"E-EXT-LOGTO-401", "errors.logto.ext_logto_401"},
    {"E-EXT-LOGTO-NETWORK", "errors.logto.ext_logto_network"},
    {"E-EXT-LOGTO-TIMEOUT", "errors.logto.ext_logto_timeout"},
    {"E-EXT-LOGTO-500", "errors.logto.ext_logto_500"},
    {"E-EXT-LOGTO-STATE", "errors.logto.ext_logto_state"},
    {"E-EXT-LOGTO-CANCELLED", "errors.logto.ext_logto_cancelled"},
    {"E-EXT-LOGTO-CALLBACK", "errors.logto.ext_logto_callback"},
    {"E-EXT-LOGTO-PARSE", "errors.logto.ext_logto_parse"},
    {"E-EXT-LOGTO-SIG", "errors.logto.ext_logto_sig"},
    {"E-EXT-LOGTO-JWKS", "errors.logto.ext_logto_jwks"},
    {"E-EXT-LOGTO-UNKNOWN", "errors.logto.ext_logto_unknown"},
    // The account pages (key errors.cmd.io), the WeChat and contribution clients.
    {"E-CMD-ACCOUNT-URL", ""},
    {"E-CMD-DOC-URL", ""},
    {"E-CMD-PROVIDER-KEY-URL", ""},
    {"E-WECHAT-NOT-LOGGED-IN", "errors.wechat"},
    {"E-WECHAT-INVALID-LOGTO-TOKEN", "errors.wechat"},
    {"E-WECHAT-UNAUTHORIZED", "errors.wechat"},
    {"E-WECHAT-NOT-BOUND", "errors.wechat"},
    {"E-WECHAT-INVALID-REQUEST", "errors.wechat"},
    {"E-WECHAT-INTERNAL", "errors.wechat"},
    {"E-CONTRIB-NOT-LOGGED-IN", "errors.contribution"},
    {"E-CONTRIB-INVALID-LOGTO-TOKEN", "errors.contribution"},
    {"E-CONTRIB-INVALID-REQUEST", "errors.contribution"},
    {"E-CONTRIB-INTERNAL", "errors.contribution"},
    {"E-CMD-SYNC-IN-PROGRESS", "errors.cloudSync.command"},
    {"E-CMD-SYNC-NO-UUID", "errors.cloudSync.command"},
    {"E-CMD-SYNC-INVALID-ID", "errors.cloudSync.command"},
    {"E-CMD-SYNC-DUPLICATE-ID", "errors.cloudSync.command"},
    {"E-CMD-SYNC-PATH-EXISTS", "errors.cloudSync.command"},
    {"E-CMD-SYNC-SCOPE-CONFLICT", "errors.cloudSync.command"},
    {"E-CMD-DEVICE-UNSUPPORTED", "errors.cloudSync.command"},
    // The sync service's refusals (external errors of the sync client).
    {"E-EXT-SYNC-UNAUTHORIZED", "errors.cloudSync.external"},
    {"E-EXT-SYNC-LIBRARY-TAKEN", "errors.cloudSync.external"},
    {"E-EXT-SYNC-CLIENT-TOO-OLD", "errors.cloudSync.external"},
    {"E-EXT-SYNC-RESOURCE-UNREGISTERED", "errors.cloudSync.external"},
    {"E-EXT-SYNC-HTTP", "errors.cloudSync.external"},
    // The MCP tools' failures reach their peers as the text of a tool result, not as an error.
    {"E-MCP-ARGS", ""},
    {"E-MCP-NOTFOUND", ""},
    {"E-MCP-IO", ""},
    // The local REST API: two command errors of its commands, then the codes of its refusal
    // bodies, which only HTTP clients see.
    {"E-CMD-IFACE-NOT_ENABLED", "errors.http_api.not_enabled"},
    {"E-CMD-IFACE-BAD_SCOPE", "errors.http_api.bad_scope"},
    {"E-CMD-IFACE-AUTH", ""},
    {"E-CMD-IFACE-SCOPE", ""},
    {"E-CMD-IFACE-RATE", ""},
    {"E-CMD-IFACE-BAD_REQUEST", ""},
    {"E-CMD-IFACE-PAYLOAD_TOO_LARGE", ""},
    {"E-CMD-IFACE-DISPATCH", ""},
    {"E-CMD-IFACE-LINT_FAILED", ""},
    {"E-CMD-IFACE-NOT_FOUND", ""},
    {"E-CMD-IFACE-INTERNAL", ""},
    // Codes that only a log line or a record carries: the scan's warnings, the faults of a media
    // pointer file.
    {"E-ASSET-SCOPE", ""},
    {"E-SCAN-TOCTOU", ""},
    {"E-MEDIAREF-HEADER", ""},
    {"E-MEDIAREF-FIELD", ""},
    {"E-MEDIAREF-SIZE", ""},
    {"E-MEDIAREF-HASH", ""},
}};

// Every code of the table: READ_BACK_ERROR_CODES, then ERROR_CODE_KEYS, each in its order. The
// interface's list of codes is generated from it.
inline constexpr auto ALL_ERROR_CODES = [] {
  std::array<std::string_view, READ_BACK_ERROR_CODES.size() + ERROR_CODE_KEYS.size()> all{};
  std::size_t i = 0;
  for (std::string_view c : READ_BACK_ERROR_CODES) all[i++] = c;
  for (const ErrorCodeInfo& c : ERROR_CODE_KEYS) all[i++] = c.code;
  return all;
}();

// How the local REST API answers a failure of a code: the HTTP status and the code its error
// body names. The REST refusals answer as themselves; a tool's failure is answered by the code
// its error carries (E-CMD-IFACE-DISPATCH for the codes of no row here, with status 500).
struct RestStatusInfo {
  std::string_view code;
  std::uint16_t status;
  std::string_view body_code;
};
inline constexpr std::array<RestStatusInfo, 13> REST_STATUS_OF_CODES = {{
    {"E-CMD-IFACE-AUTH", 401, "E-CMD-IFACE-AUTH"},
    {"E-CMD-IFACE-SCOPE", 403, "E-CMD-IFACE-SCOPE"},
    {"E-CMD-IFACE-RATE", 429, "E-CMD-IFACE-RATE"},
    {"E-CMD-IFACE-BAD_REQUEST", 400, "E-CMD-IFACE-BAD_REQUEST"},
    {"E-CMD-IFACE-PAYLOAD_TOO_LARGE", 413, "E-CMD-IFACE-PAYLOAD_TOO_LARGE"},
    {"E-CMD-IFACE-DISPATCH", 500, "E-CMD-IFACE-DISPATCH"},
    {"E-CMD-IFACE-LINT_FAILED", 422, "E-CMD-IFACE-LINT_FAILED"},
    {"E-CMD-IFACE-NOT_FOUND", 404, "E-CMD-IFACE-NOT_FOUND"},
    {"E-CMD-IFACE-INTERNAL", 500, "E-CMD-IFACE-INTERNAL"},
    {"E-MCP-ARGS", 400, "E-CMD-IFACE-DISPATCH"},
    {"E-MCP-NOTFOUND", 404, "E-CMD-IFACE-DISPATCH"},
    {"E-CMD-IMPORT-LINT", 422, "E-CMD-IFACE-LINT_FAILED"},
    {"E-MCP-IO", 500, "E-CMD-IFACE-DISPATCH"},
}};

// The row of `code`, or E-CMD-IFACE-DISPATCH's for a code of no row.
constexpr const RestStatusInfo& rest_status_of(std::string_view code) {
  for (const RestStatusInfo& r : REST_STATUS_OF_CODES) {
    if (r.code == code) return r;
  }
  return REST_STATUS_OF_CODES[5];
}

// Whether `code` is a code of the table (ALL_ERROR_CODES).
constexpr bool is_table_error_code(std::string_view code) {
  for (std::string_view c : ALL_ERROR_CODES) {
    if (c == code) return true;
  }
  return false;
}

// A code of the table, checked where the program is compiled: a code the table lacks does not
// compile, so that a failure written through it always carries a code of the table.
//
//   inline constexpr TableCode kPluginIo = "E-PLUGIN-IO";
struct TableCode {
  std::string_view text;
  consteval TableCode(const char* code) : text(code) {
    if (!is_table_error_code(text)) throw "not a code of the application error table";
  }
};

// The code an error carries: the code of a command, background, file or external error; empty
// for a lint error and a panic.
std::string_view app_error_code(const AppError& error);

// The detail an error carries: that of a command, background, file or external error; a
// panic's message; a lint error's display text (fmt_app_error), which is all it says.
std::string app_error_detail(const AppError& error);

// The code a door gives a failure that a layer below it answered, when it passes that failure
// on (recoded). Each form names the kind, code and message key of the error the door answers:
class ErrorCoding {
 public:
  enum class Form { kept, known, command, in_detail };

  // The failure's own kind, code and message key (and a file error's path): the door only
  // puts its words first.
  static constexpr ErrorCoding kept() { return ErrorCoding(Form::kept, {}, {}); }
  // known_code_error of `code`: a file error for the file codes, a background error for the
  // "E-BG-" codes, otherwise a command error with the key "errors.legacy.<suffix>".
  static constexpr ErrorCoding known(TableCode code) {
    return ErrorCoding(Form::known, code.text, {});
  }
  // A command error of `code` with `message_key`.
  static constexpr ErrorCoding command(TableCode code, std::string_view message_key) {
    return ErrorCoding(Form::command, code.text, message_key);
  }
  // The error of a failure text that carries no code (plain_io_error): "E-CMD-IO" with
  // "errors.cmd.io".
  static constexpr ErrorCoding plain_io() { return command("E-CMD-IO", "errors.cmd.io"); }
  // plain_io with "<code>: " at the start of the detail (detail_coded_error), for a code the
  // interface has always found there.
  static constexpr ErrorCoding in_detail(TableCode code) {
    return ErrorCoding(Form::in_detail, code.text, {});
  }

  constexpr Form form() const { return form_; }
  constexpr std::string_view code() const { return code_; }
  constexpr std::string_view message_key() const { return message_key_; }

 private:
  constexpr ErrorCoding(Form form, std::string_view code, std::string_view message_key)
      : form_(form), code_(code), message_key_(message_key) {}
  Form form_;
  std::string_view code_;
  std::string_view message_key_;
};

// A door's code and words over a failure beneath it: the error `coding` names, whose detail is
// `words` followed by the detail of `failure`. The failure's own code goes (unless kept); what
// it said stays, after the door's words.
//
//   switch (failed.step) {
//     case WriteStep::locked:  // the store's E-FILE-LOCKED, named by the door's file
//       return std::unexpected(recoded(failed.error, ErrorCoding::kept(), "写 a.kvq 失败："));
//     case WriteStep::lint:
//       return std::unexpected(recoded(failed.error, ErrorCoding::plain_io(), "校验失败："));
//     ...
//   }
//
// So the door's value is the one its text used to be read back as: plain_io is what
// app_error_from_message makes of the text "<words><detail>" (one that starts with no code),
// known what it makes of "<code>: <words><detail>" (white space at the start of the words aside).
AppError recoded(const AppError& failure, ErrorCoding coding, std::string_view words = {});

// Command with `context` null.
AppError command_error(std::string_view code, std::string_view message_key, std::string detail);
AppError command_error_from_str(std::string_view code, std::string_view message_key,
                                std::string_view detail);

// The error a bracketed text "[E_CODE] detail" reads as: Command `code` ("E-CODE") with key
// "errors.legacy.<legacy_key_suffix of code>" and `detail`.
AppError legacy_error(std::string_view code, std::string detail);

// The error a failure text without a code reads as: "E-CMD-IO" with key "errors.cmd.io" and the
// whole text as detail.
AppError plain_io_error(std::string detail);

// The error a text "CODE: detail" reads as, for a code of READ_BACK_ERROR_CODES: FileEvent for the
// file codes, BackgroundTask for "E-BG-" codes, otherwise Command.
AppError known_code_error(std::string_view code, std::string detail);

// The text that app_error_from_message reads back into `error`, for texts that really go out
// (a command-line message, a log line, a reply the interface receives as text): "[E_CODE]
// detail" for a command error with its legacy key, the detail alone for the "E-CMD-IO" error
// of an unrecognised text, "CODE: detail" for a file or background error of a known code;
// fmt_app_error for the rest.
std::string legacy_error_text(const AppError& error);

// The text form "CODE: detail" of the same errors, for the places whose outgoing text has always
// been written that way (a failed row of an import report, an import event's detail): the detail
// alone for the "E-CMD-IO" error of an unrecognised text, "CODE: detail" for a command error and
// for a file or background error without a path, fmt_app_error for the rest. Reads back into
// the error for the values of known_code_error, plain_io_error and detail_coded_error.
std::string coded_error_text(const AppError& error);

// For a code that is not among READ_BACK_ERROR_CODES but that the interface has always found in the
// detail of an "E-CMD-IO" error: plain_io_error of "CODE: detail".
AppError detail_coded_error(std::string_view code, std::string_view detail);

// The error that the display text of `error` (fmt_app_error) reads back as, without going
// through the text: for replies that have always passed another module's error on as its
// display text. A command or external error whose code is in READ_BACK_ERROR_CODES becomes
// known_code_error of that code and the detail without its leading white space; every other
// error the "E-CMD-IO" error whose detail is the display text.
AppError displayed_error(const AppError& error);

// FileEvent with an empty path and severity error.
AppError file_event_error(FileEventKind event, std::string_view code, std::string detail);

// Every leading "E-" removed, lower-cased, "-" replaced by "_": "E-BG-RENDER" -> "bg_render".
std::string legacy_key_suffix(std::string_view code);

// Converts a failure text: "CODE: detail" for a code of READ_BACK_ERROR_CODES (file codes become
// FileEvent, "E-BG-" codes BackgroundTask, the rest Command); "[CODE_NAME] detail" with only
// A-Z, 0-9 and "_" inside the brackets becomes Command with code "CODE-NAME"; anything else is
// Command "E-CMD-IO" / "errors.cmd.io" with the whole text as detail. Never fails.
AppError app_error_from_message(std::string message);
AppError app_error_from_str(std::string_view text);

// The "E-CMD-LOCK" error of a poisoned state lock.
AppError poisoned_lock_app_error();

// Locks a process-wide state object: the held lock, or, when a holder failed inside it
// earlier, "E-CMD-LOCK" (the lock is released again).
template <class T>
std::expected<typename PoisonMutex<T>::Guard, AppError> lock_state(PoisonMutex<T>& state) {
  auto held = state.lock();
  if (held) return std::move(*held);
  return std::unexpected(poisoned_lock_app_error());  // the poisoned guard goes out of scope
}

// For callers that lock themselves: the same error; releases the lock it is handed.
template <class Poisoned>
AppError lock_poisoned_error(Poisoned poisoned) {
  { auto release = std::move(poisoned.guard); }
  return poisoned_lock_app_error();
}

// The JSON object: "kind" first, then the fields in lower camel case.
json::Value serialize_app_error(const AppError& error);

// The reply the dispatcher sends for a failed command: serialize_app_error, or a JSON string
// holding the failure's text when the error has no JSON text form.
json::Value app_error_into_json(AppError error);

// The display text for logs and text replies, for example "E-CMD-IO: 读取失败".
std::string fmt_app_error(const AppError& error);

// A diagnostic dump: variant name and every field by name.
std::string debug_app_error(const AppError& error);

}  // namespace kovrin::app
