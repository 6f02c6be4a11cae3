// AppError: the one error every desktop command returns. It reaches the web interface as a
// JSON object whose "kind" names the variant; most variants carry a stable code
// ("E-CMD-IO"), a message key the interface translates ("errors.cmd.io") and a detail text.
//
//   return std::unexpected(kovrin::app::app_error_from_message(std::move(failure_text)));
//   reply(kovrin::app::app_error_into_json(std::move(err)));
//
// Text failures of the form "CODE: detail" (codes of KNOWN_ERROR_CODES) or "[CODE] detail"
// are recognised by app_error_from_message; everything else becomes "E-CMD-IO".
#pragma once

#include <array>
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
inline constexpr std::array<std::string_view, 40> KNOWN_ERROR_CODES = {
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

// Further codes that command handlers answer as AppError values (bracketed "[E_X] …" texts
// become "E-X"); with KNOWN_ERROR_CODES they are the codes a command's declaration may list.
inline constexpr std::array<std::string_view, 26> COMMAND_ONLY_ERROR_CODES = {
    "E-CMD-NOT-LIBRARY-ROOT", "E-CMD-EXPORT",
    "E-CMD-EXPORT-EXAM",      "E-CMD-FOLDERS-READ",
    "E-CMD-FOLDERS-WRITE",    "E-CMD-FOLDERS-CREATE",
    "E-CMD-FOLDERS-SYNC",     "E-CMD-FOLDERS-RENAME",
    "E-CMD-FOLDERS-MOVE",     "E-CMD-FOLDERS-DELETE",
    "E-CMD-FOLDERS-ADD",      "E-CMD-FOLDERS-REMOVE",
    "E-CMD-FOLDERS-SET",      "E-CMD-FOLDERS-OF",
    "E-CMD-NO-TEMPLATE",      "E-CMD-TEMPLATE-BUILTIN",
    "E-CMD-TEMPLATE-EXISTS",  "E-CMD-CONFLICT",
    "E-CMD-PREVIEW",          "E-CMD-MISSING-QID",
    "E-CMD-RENDER",           "E-CMD-NO-XELATEX",
    "E-FILE-MULTI-Q",         "E-LIB-MIGRATE",
    "E-RENDER-UNSAFE-TEX",    "E-RENDER-TYPST-UNSUPPORTED",
};

// Whether `code` is in KNOWN_ERROR_CODES or COMMAND_ONLY_ERROR_CODES.
constexpr bool is_command_error_code(std::string_view code) {
  for (std::string_view c : KNOWN_ERROR_CODES) {
    if (c == code) return true;
  }
  for (std::string_view c : COMMAND_ONLY_ERROR_CODES) {
    if (c == code) return true;
  }
  return false;
}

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

// The error a text "CODE: detail" reads as, for a code of KNOWN_ERROR_CODES: FileEvent for the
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

// For a code that is not among KNOWN_ERROR_CODES but that the interface has always found in the
// detail of an "E-CMD-IO" error: plain_io_error of "CODE: detail".
AppError detail_coded_error(std::string_view code, std::string_view detail);

// The error that the display text of `error` (fmt_app_error) reads back as, without going
// through the text: for replies that have always passed another module's error on as its
// display text. A command or external error whose code is in KNOWN_ERROR_CODES becomes
// known_code_error of that code and the detail without its leading white space; every other
// error the "E-CMD-IO" error whose detail is the display text.
AppError displayed_error(const AppError& error);

// FileEvent with an empty path and severity error.
AppError file_event_error(FileEventKind event, std::string_view code, std::string detail);

// Every leading "E-" removed, lower-cased, "-" replaced by "_": "E-BG-RENDER" -> "bg_render".
std::string legacy_key_suffix(std::string_view code);

// Converts a failure text: "CODE: detail" for a code of KNOWN_ERROR_CODES (file codes become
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
