// The rules every import and inbox command shares: which folder `libPath` names, how the AI
// arguments are used, how the record arguments are read, and how the import gate is held.
//
//   auto root = kovrin::app::resolve_library_root(lib_path);     // before any file is touched
//   auto ai = kovrin::app::import_ai_choice(provider, model, api_key);   // none: no AI
//   return kovrin::app::with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
//     ...                                                        // the body, minutes long
//   });
//
// Threads. Import bodies block for minutes (AI and OCR calls, waits on the gate), so they run on
// the blocking pool, never on the window's thread and never on the fixed async workers: their
// rows are declared Runs::async_blocking (the pool grows on demand, so a body waiting for the
// gate never starves the holder). A row whose reply the table gives as a main-thread reply but
// that reads or writes many files runs there too and answers asynchronously, with the reply
// and errors its row gives.
//
// Locks. ImportGate first, then SearchState; a body that holds SearchState never waits for the
// gate. Waiting for the gate has no time limit.
//
// Failures. Routine messages become the application error with app_error_from_message (known
// codes keep their code; the candidate store's uncoded texts become E-CMD-IO with the whole
// text as detail).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/ai/provider.hpp"
#include "app/commands/import_gate.hpp"
#include "app/dispatch/command_entry.hpp"
#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "app/ocr/ocr_records.hpp"

namespace kovrin::app {

// The library root of a `libPath` argument: the path itself when it names an existing folder,
// links followed (a link to the library is the library); otherwise (a missing path, the
// library's marker file, a dangling link) its parent folder, or the path itself when it has
// none. Nothing checks that the root holds a library.
std::filesystem::path resolve_library_root(const std::filesystem::path& lib_path);

// The AI an import runs with, from `aiProvider`, `aiModel` and `aiApiKey`.
struct ImportAiChoice {
  Provider provider;
  std::string model;
  // The inline key when the argument was given (an empty text included); none: every AI call
  // takes the next key of the provider's key pool, or goes without one.
  std::optional<std::string> api_key;
};

// The choice when both provider and model are given; none otherwise (the import then uses no
// AI, and a given key has no effect). Commands whose provider and model are required pass them
// as present values.
std::optional<ImportAiChoice> import_ai_choice(std::optional<Provider> provider,
                                               std::optional<std::string> model,
                                               std::optional<std::string> api_key);

// Holds the gate for the whole of `body` and gives its result; a gate left poisoned by a
// failed holder gives E-CMD-LOCK and `body` does not run. Waits as long as another holder
// runs, so call it on the blocking pool only. `body` returns std::expected<T, AppError>.
template <class F>
auto with_import_gate(ImportGate& gate, F&& body) -> std::invoke_result_t<F&> {
  auto held = gate.lock->lock();
  if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));
  return std::forward<F>(body)();
}

// Argument readers of the import commands' record arguments, with the readers' texts as the
// dispatcher's invalid-argument detail.
template <>
struct ArgReader<Provider> : ArgReaderOf<&deserialize_ai_provider_args> {};
template <>
struct ContractType<Provider> {
  static constexpr const json::TypeDesc* desc = &kProviderJson.desc;
};

template <>
struct ArgReader<OcrProvider> : ArgReaderOf<&deserialize_ocr_provider_args> {};
template <>
struct ContractType<OcrProvider> {
  static constexpr const json::TypeDesc* desc = &kOcrProviderJson.desc;
};

template <>
struct ArgReader<ImportIntent> {
  static std::expected<ImportIntent, std::string> read(const json::Value& v) {
    auto intent = deserialize_import_intent_args(&v);
    if (!intent) return std::unexpected(intent.error().text());
    if (!*intent) return std::unexpected(std::string("invalid type: null, expected string or map"));
    return **intent;
  }
};
template <>
struct ContractType<ImportIntent> {
  static constexpr const json::TypeDesc* desc = &kImportIntentJson.desc;
};

}  // namespace kovrin::app
