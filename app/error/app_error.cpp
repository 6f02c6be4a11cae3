/*
 * Builds AppError values from codes or from failure texts, and turns them back into text or JSON.
 * Incoming text goes through app_error_from_message, which looks for a leading code or a bracketed
 * code and hands the rest on as detail; from_known_code then picks the variant a known code
 * belongs to. On the way out, three visitors render the variant as JSON, display text or a field
 * dump. The text writers and the text reader depend on each other's exact punctuation, keys and
 * spelling, so a change to one side has to be matched on the other. No state is shared between
 * calls.
 */
#include "app/error/app_error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// The match is exact and case-sensitive. A code outside this list gives nullopt even if it starts
// with "E-FILE-": E-FILE-LINT, for example, goes on to become a command error with key
// "errors.legacy.file_lint". No code here leads to CorruptLibrary.
std::optional<FileEventKind> file_code_event(std::string_view code) {
  if (code == "E-FILE-DISKFULL") return FileEventKind::DiskFull;
  if (code == "E-FILE-CONFLICT") return FileEventKind::ConflictedCopy;
  if (code == "E-FILE-LOCKED") return FileEventKind::Locked;
  if (code == "E-FILE-WRITE") return FileEventKind::WriteFailed;
  if (code == "E-FILE-MISSINGID") return FileEventKind::MissingId;
  if (code == "E-FILE-INVALID-UTF8") return FileEventKind::InvalidUtf8;
  if (code == "E-FILE-RENAMED") return FileEventKind::Renamed;
  return std::nullopt;
}

// Tries the special cases first and the generic legacy key last. The sandbox code has to be tested
// before the key is built, because its key is "errors.cmd.renderSandboxUnavailable" and not a
// legacy one. The code is not checked against any table, so an unfamiliar one still yields a
// command error.
AppError from_known_code(std::string_view code, std::string detail) {
  if (auto event = file_code_event(code)) return file_event_error(*event, code, std::move(detail));
  if (code == "E-CMD-RENDER-SANDBOX-UNAVAILABLE")
    return command_error(code, "errors.cmd.renderSandboxUnavailable", std::move(detail));
  const std::string key = "errors.legacy." + legacy_key_suffix(code);
  if (starts_with(code, "E-BG-")) {
    AppError::BackgroundTask t;
    // Skips the five characters of "E-BG-", so "E-BG-RENDER" gives the task "render", while its
    // key, built from the whole code, ends in "bg_render". The code carries no attempt count or
    // retry hint, hence the fixed 1 and false.
    t.task = ascii_lower(code.substr(5));
    t.attempt = 1;
    t.code = std::string(code);
    t.message_key = key;
    t.retryable = false;
    t.detail = std::move(detail);
    return {std::move(t)};
  }
  return command_error(code, key, std::move(detail));
}

// The hyphen is left out on purpose of the format: bracketed codes are written with underscores,
// so "[E-CMD-IO] x" does not count as a bracketed code and stays plain text.
bool bracket_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view severity_text(ErrorSeverity s) {
  switch (s) {
    case ErrorSeverity::Error:
      return "error";
    case ErrorSeverity::Warning:
      return "warning";
    case ErrorSeverity::Info:
      return "info";
  }
  // Reached only by a value that is no enumerator. With no default label in the switch, compilers
  // can warn when a new enumerator lacks a case; the same holds for the other name functions
  // below.
  return "error";
}
std::string_view severity_name(ErrorSeverity s) {
  switch (s) {
    case ErrorSeverity::Error:
      return "Error";
    case ErrorSeverity::Warning:
      return "Warning";
    case ErrorSeverity::Info:
      return "Info";
  }
  return "Error";
}

// The two spellings of one enumerator: json goes into the object for the interface, debug into the
// diagnostic dump. Both view string literals, so they stay valid for the whole run.
struct EnumNames {
  std::string_view json, debug;
};

EnumNames event_names(FileEventKind k) {
  switch (k) {
    case FileEventKind::ConflictedCopy:
      return {"conflictedCopy", "ConflictedCopy"};
    case FileEventKind::DiskFull:
      return {"diskFull", "DiskFull"};
    case FileEventKind::Locked:
      return {"locked", "Locked"};
    case FileEventKind::Renamed:
      return {"renamed", "Renamed"};
    case FileEventKind::InvalidUtf8:
      return {"invalidUtf8", "InvalidUtf8"};
    case FileEventKind::MissingId:
      return {"missingId", "MissingId"};
    case FileEventKind::WriteFailed:
      return {"writeFailed", "WriteFailed"};
    case FileEventKind::CorruptLibrary:
      return {"corruptLibrary", "CorruptLibrary"};
  }
  return {"writeFailed", "WriteFailed"};
}

EnumNames provider_names(ExternalProvider p) {
  switch (p) {
    case ExternalProvider::Ai:
      return {"ai", "Ai"};
    case ExternalProvider::Logto:
      return {"logto", "Logto"};
    case ExternalProvider::Updater:
      return {"updater", "Updater"};
    case ExternalProvider::Sentry:
      return {"sentry", "Sentry"};
    case ExternalProvider::Device:
      return {"device", "Device"};
    case ExternalProvider::Ocr:
      return {"ocr", "Ocr"};
    case ExternalProvider::Sync:
      return {"sync", "Sync"};
  }
  return {"ai", "Ai"};
}

// An absent value becomes JSON null, so the key is still present in the object and readers need
// not test for its existence.
json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// Visitor for serialize_app_error. std::visit needs an overload for each alternative, so a variant
// added to AppError will not compile until it is handled here and in the two visitors below. The
// fields differ by kind: a lint error has no code or detail, and a file event has no messageKey.
struct ToJson {
  json::Value operator()(const AppError::Lint& e) const {
    return json::Object{{"kind", "lint"},
                        {"rule", e.rule},
                        {"file", e.file},
                        {"line", static_cast<unsigned>(e.line)},
                        {"messageKey", e.message_key},
                        {"severity", severity_text(e.severity)}};
  }
  json::Value operator()(const AppError::Command& e) const {
    return json::Object{{"kind", "command"},
                        {"code", e.code},
                        {"messageKey", e.message_key},
                        {"context", e.context},
                        {"detail", e.detail}};
  }
  json::Value operator()(const AppError::BackgroundTask& e) const {
    return json::Object{{"kind", "backgroundTask"},
                        {"task", e.task},
                        {"attempt", static_cast<unsigned>(e.attempt)},
                        {"code", e.code},
                        {"messageKey", e.message_key},
                        {"retryable", e.retryable},
                        {"detail", e.detail}};
  }
  json::Value operator()(const AppError::FileEvent& e) const {
    return json::Object{
        {"kind", "fileEvent"}, {"event", event_names(e.event).json},    {"path", e.path},
        {"code", e.code},      {"severity", severity_text(e.severity)}, {"detail", e.detail}};
  }
  json::Value operator()(const AppError::External& e) const {
    return json::Object{
        {"kind", "external"},
        {"provider", provider_names(e.provider).json},
        {"status", e.status ? json::Value(static_cast<unsigned>(*e.status)) : json::Value()},
        {"code", e.code},
        {"messageKey", e.message_key},
        {"retryable", e.retryable},
        {"detail", e.detail}};
  }
  json::Value operator()(const AppError::Panic& e) const {
    return json::Object{{"kind", "panic"},
                        {"message", e.message},
                        {"location", opt_text(e.location)},
                        {"backtrace", opt_text(e.backtrace)}};
  }
};

// Visitor for fmt_app_error. Command and External give "CODE: detail", the form
// app_error_from_message can read back, and displayed_error counts on exactly that. The path of a
// file event is printed even when empty, which would give "CODE at : detail"; legacy_error_text
// and coded_error_text therefore handle that case before they fall back on this.
struct ToText {
  std::string operator()(const AppError::Lint& e) const {
    return fmt::format("lint {} at {}:{}", e.rule, e.file, e.line);
  }
  std::string operator()(const AppError::Command& e) const {
    return fmt::format("{}: {}", e.code, e.detail);
  }
  std::string operator()(const AppError::BackgroundTask& e) const {
    return fmt::format("background {} failed (attempt {}): {}", e.task, e.attempt, e.code);
  }
  std::string operator()(const AppError::FileEvent& e) const {
    return fmt::format("{} at {}: {}", e.code, e.path, e.detail);
  }
  std::string operator()(const AppError::External& e) const {
    return fmt::format("{}: {}", e.code, e.detail);
  }
  std::string operator()(const AppError::Panic& e) const {
    return fmt::format("panic: {}", e.message);
  }
};

std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}
std::string opt_quoted(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted(*s) + ")" : "None";
}
// When the value has no JSON text, the reason is shown in angle brackets instead, so a dump still
// comes out with its other fields intact.
std::string value_dump(const json::Value& v) {
  auto t = json::to_text(v);
  return t ? *t : "<" + t.error().message + ">";
}

// In these format strings "{{" and "}}" print single braces. Strings are JSON-quoted, which keeps
// line breaks and quotes inside a field from blurring where it ends.
struct ToDebug {
  std::string operator()(const AppError::Lint& e) const {
    return fmt::format("Lint {{ rule: {}, file: {}, line: {}, message_key: {}, severity: {} }}",
                       quoted(e.rule), quoted(e.file), e.line, quoted(e.message_key),
                       severity_name(e.severity));
  }
  std::string operator()(const AppError::Command& e) const {
    return fmt::format("Command {{ code: {}, message_key: {}, context: {}, detail: {} }}",
                       quoted(e.code), quoted(e.message_key), value_dump(e.context),
                       quoted(e.detail));
  }
  std::string operator()(const AppError::BackgroundTask& e) const {
    return fmt::format(
        "BackgroundTask {{ task: {}, attempt: {}, code: {}, message_key: {}, retryable: {}, "
        "detail: {} }}",
        quoted(e.task), e.attempt, quoted(e.code), quoted(e.message_key), e.retryable,
        quoted(e.detail));
  }
  std::string operator()(const AppError::FileEvent& e) const {
    return fmt::format("FileEvent {{ event: {}, path: {}, code: {}, severity: {}, detail: {} }}",
                       event_names(e.event).debug, quoted(e.path), quoted(e.code),
                       severity_name(e.severity), quoted(e.detail));
  }
  std::string operator()(const AppError::External& e) const {
    return fmt::format(
        "External {{ provider: {}, status: {}, code: {}, message_key: {}, retryable: {}, "
        "detail: {} }}",
        provider_names(e.provider).debug,
        e.status ? fmt::format("Some({})", *e.status) : std::string("None"), quoted(e.code),
        quoted(e.message_key), e.retryable, quoted(e.detail));
  }
  std::string operator()(const AppError::Panic& e) const {
    return fmt::format("Panic {{ message: {}, location: {}, backtrace: {} }}", quoted(e.message),
                       opt_quoted(e.location), opt_quoted(e.backtrace));
  }
};

}  // namespace

// Code and key are copied into the error, so the views passed in need to live only for the
// duration of the call.
AppError command_error(std::string_view code, std::string_view message_key, std::string detail) {
  AppError::Command c;
  c.code = std::string(code);
  c.message_key = std::string(message_key);
  c.detail = std::move(detail);
  return {std::move(c)};
}

AppError command_error_from_str(std::string_view code, std::string_view message_key,
                                std::string_view detail) {
  return command_error(code, message_key, std::string(detail));
}

AppError file_event_error(FileEventKind event, std::string_view code, std::string detail) {
  AppError::FileEvent f;
  f.event = event;
  f.code = std::string(code);
  f.severity = ErrorSeverity::Error;
  f.detail = std::move(detail);
  return {std::move(f)};
}

// Hyphens and underscores end up the same, so the code cannot be recovered from its suffix:
// "E-CMD-OCR-AI_SPLIT" and "E-CMD-OCR-AI-SPLIT" both give "cmd_ocr_ai_split".
std::string legacy_key_suffix(std::string_view code) {
  while (starts_with(code, "E-")) code.remove_prefix(2);
  std::string out = ascii_lower(code);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// Makes a command error whatever the code, without the file and background routing of
// known_code_error. The code is stored as given, so it must already be in its hyphenated form.
AppError legacy_error(std::string_view code, std::string detail) {
  return command_error(code, "errors.legacy." + legacy_key_suffix(code), std::move(detail));
}

// This pair of code and key marks a text that had no code of its own. legacy_error_text and
// coded_error_text test for both literals, and app_error_from_message writes them out again, so
// they must change together.
AppError plain_io_error(std::string detail) {
  return command_error("E-CMD-IO", "errors.cmd.io", std::move(detail));
}

AppError known_code_error(std::string_view code, std::string detail) {
  return from_known_code(code, std::move(detail));
}

std::string legacy_error_text(const AppError& error) {
  if (const auto* c = std::get_if<AppError::Command>(&error.value)) {
    // The key matters as much as the code. The text "E-CMD-IO: x" is read as the same code with
    // key "errors.legacy.cmd_io", so it fails this test and goes out as "[E_CMD_IO] x" instead of
    // losing its code.
    if (c->code == "E-CMD-IO" && c->message_key == "errors.cmd.io") return c->detail;
    if (c->message_key == "errors.legacy." + legacy_key_suffix(c->code)) {
      // The reader accepts no hyphen between brackets and turns underscores into hyphens.
      // E-FILE-LINT with detail "x" goes out as "[E_FILE_LINT] x" and comes back as E-FILE-LINT.
      std::string code = c->code;
      for (char& ch : code)
        if (ch == '-') ch = '_';
      return "[" + code + "] " + c->detail;
    }
  } else if (const auto* f = std::get_if<AppError::FileEvent>(&error.value)) {
    // A file event that has a path falls through to the display text "CODE at path: detail", so
    // the path is not dropped. No colon follows the code there, so reading that text back gives a
    // plain E-CMD-IO error.
    if (f->path.empty()) return f->code + ": " + f->detail;
  } else if (const auto* t = std::get_if<AppError::BackgroundTask>(&error.value)) {
    return t->code + ": " + t->detail;
  }
  return fmt_app_error(error);
}

// Unlike legacy_error_text, this writes a command error's code unbracketed whatever its message
// key is; only the exact E-CMD-IO and "errors.cmd.io" pair goes out as bare detail.
std::string coded_error_text(const AppError& error) {
  if (const auto* c = std::get_if<AppError::Command>(&error.value)) {
    if (c->code == "E-CMD-IO" && c->message_key == "errors.cmd.io") return c->detail;
    return c->code + ": " + c->detail;
  }
  if (const auto* f = std::get_if<AppError::FileEvent>(&error.value)) {
    if (f->path.empty()) return f->code + ": " + f->detail;
  } else if (const auto* t = std::get_if<AppError::BackgroundTask>(&error.value)) {
    return t->code + ": " + t->detail;
  }
  return fmt_app_error(error);
}

// The view points into the string held by `error`, so it must not be used after that error is
// changed or destroyed. Passing a temporary and keeping the result would leave it dangling.
std::string_view app_error_code(const AppError& error) {
  if (const auto* c = std::get_if<AppError::Command>(&error.value)) return c->code;
  if (const auto* t = std::get_if<AppError::BackgroundTask>(&error.value)) return t->code;
  if (const auto* f = std::get_if<AppError::FileEvent>(&error.value)) return f->code;
  if (const auto* x = std::get_if<AppError::External>(&error.value)) return x->code;
  return {};
}

std::string app_error_detail(const AppError& error) {
  if (const auto* c = std::get_if<AppError::Command>(&error.value)) return c->detail;
  if (const auto* t = std::get_if<AppError::BackgroundTask>(&error.value)) return t->detail;
  if (const auto* f = std::get_if<AppError::FileEvent>(&error.value)) return f->detail;
  if (const auto* x = std::get_if<AppError::External>(&error.value)) return x->detail;
  if (const auto* p = std::get_if<AppError::Panic>(&error.value)) return p->message;
  return fmt_app_error(error);
}

AppError recoded(const AppError& failure, ErrorCoding coding, std::string_view words) {
  // The words are joined to the detail with no separator, so callers supply their own colon or
  // space. For a lint failure the appended part is its display text, such as "lint r at f:3".
  std::string detail(words);
  detail += app_error_detail(failure);
  switch (coding.form()) {
    case ErrorCoding::Form::kept: {
      // A lint error has no detail to carry the words: the door's text is an I/O failure's.
      if (std::holds_alternative<AppError::Lint>(failure.value)) return plain_io_error(detail);
      // Copying the whole error keeps what the new text does not cover, such as a command's
      // context, a file event's path, or an external error's status and retry flag.
      AppError out = failure;
      std::visit(
          [&](auto& e) {
            // The lambda is compiled for each alternative, so the choice has to be made at compile
            // time: Panic keeps its text in message, and Lint has no detail member to assign. The
            // Lint case does nothing here because it returned above.
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, AppError::Panic>) {
              e.message = std::move(detail);
            } else if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, AppError::Lint>) {
              e.detail = std::move(detail);
            }
          },
          out.value);
      return out;
    }
    case ErrorCoding::Form::known:
      return known_code_error(coding.code(), std::move(detail));
    case ErrorCoding::Form::command:
      return command_error(coding.code(), coding.message_key(), std::move(detail));
    case ErrorCoding::Form::in_detail:
      return detail_coded_error(coding.code(), detail);
  }
  return plain_io_error(std::move(detail));  // not reached: every form is answered above
}

// The outer error is E-CMD-IO with the inner code inside its detail. coded_error_text returns that
// detail alone, so the outgoing text begins with the inner code.
AppError detail_coded_error(std::string_view code, std::string_view detail) {
  std::string text(code);
  text += ": ";
  text += detail;
  return plain_io_error(std::move(text));
}

// Only Command and External are examined because their display text starts with "CODE:".
// Background, file, lint and panic texts do not, so they would be read back as plain text. An
// External error with code E-EXT-TIMEOUT and detail " slow" becomes a Command with key
// "errors.legacy.ext_timeout" and detail "slow"; its provider, status and retry flag are dropped.
AppError displayed_error(const AppError& error) {
  const std::string* code = nullptr;
  const std::string* detail = nullptr;
  if (const auto* c = std::get_if<AppError::Command>(&error.value)) {
    code = &c->code;
    detail = &c->detail;
  } else if (const auto* x = std::get_if<AppError::External>(&error.value)) {
    code = &x->code;
    detail = &x->detail;
  }
  if (code != nullptr) {
    for (std::string_view known : READ_BACK_ERROR_CODES) {
      if (*code == known) return from_known_code(known, std::string(trim_start(*detail)));
    }
  }
  return plain_io_error(fmt_app_error(error));
}

AppError app_error_from_message(std::string message) {
  // This view looks into `message`, so the string may be moved from only once the view is finished
  // with, which is why the move waits for the last return.
  const std::string_view m = message;
  for (std::string_view code : READ_BACK_ERROR_CODES) {
    // The length test keeps the index in range. Requiring the colon right after the code makes
    // table order irrelevant: for "E-CMD-IMPORT-LINT: x" the entry "E-CMD-IMPORT" matches as a
    // prefix but is followed by "-", so it is passed over. "E-CMD-LOCK:" alone is accepted with an
    // empty detail.
    if (m.size() > code.size() && starts_with(m, code) && m[code.size()] == ':')
      return from_known_code(code, std::string(trim_start(m.substr(code.size() + 1))));
  }
  if (starts_with(m, "[")) {
    std::size_t close = m.find(']', 1);
    // Rejects a bracket that is never closed and the empty "[]"; both are then kept whole as plain
    // text.
    if (close != std::string_view::npos && close > 1) {
      std::string_view inner = m.substr(1, close - 1);
      bool ok = true;
      for (char c : inner) ok = ok && bracket_code_char(c);
      if (ok) {
        // "[E_CMD_CONFLICT] dup" gives code "E-CMD-CONFLICT", key "errors.legacy.cmd_conflict" and
        // detail "dup". Bracketed codes stay command errors: "[E_BG_RENDER] x" does not become a
        // background task, as "E-BG-RENDER: x" would.
        std::string code(inner);
        for (char& c : code)
          if (c == '_') c = '-';
        std::string key = "errors.legacy." + legacy_key_suffix(code);
        return command_error(code, key, std::string(trim_start(m.substr(close + 1))));
      }
    }
  }
  return command_error("E-CMD-IO", "errors.cmd.io", std::move(message));
}

AppError app_error_from_str(std::string_view text) {
  return app_error_from_message(std::string(text));
}

// The key here is "errors.cmd.lock", whereas the same code read from a text gets
// "errors.legacy.cmd_lock", so the two can be told apart by key but not by code.
AppError poisoned_lock_app_error() {
  return command_error("E-CMD-LOCK", "errors.cmd.lock",
                       fmt::format("题库锁已被污染：{}", kPoisonedLockText));
}

json::Value serialize_app_error(const AppError& error) { return std::visit(ToJson{}, error.value); }

// The text is produced only to find out whether it can be; it is then discarded and the value
// itself is returned. serialize_app_error makes no such check, so its callers may hold a value
// that cannot be written out.
json::Value app_error_into_json(AppError error) {
  json::Value v = serialize_app_error(error);
  // A context holding a non-finite number has no JSON text; the interface gets the reason.
  if (auto text = json::to_text(v); !text) return json::Value(text.error().message);
  return v;
}

// legacy_error_text and coded_error_text fall back on this wording, and displayed_error assumes
// how it would be read back, so a change to the ToText formats reaches beyond logs.
std::string fmt_app_error(const AppError& error) { return std::visit(ToText{}, error.value); }

std::string debug_app_error(const AppError& error) { return std::visit(ToDebug{}, error.value); }

}  // namespace kovrin::app
