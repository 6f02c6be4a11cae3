/*
 * Reads and changes the AI settings, the fallback model list and the key status of each provider,
 * and writes the results as JSON. Stores that answer plain messages have them turned into command
 * errors by one helper. ai_get_settings does the most work: it takes the provider list in a fixed
 * order, queries the credential store in parallel batches and fills the status entries by index.
 * The serializer then regroups those entries by ident.
 */
#include "app/ai_assist/settings_commands.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/ai/fallback_model.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "app/ai_usage/library_settings_update.hpp"

namespace kovrin::app {

namespace {

constexpr std::string_view kSettingsTaskLabel = "读取 AI 设置";

// The stores below answer plain messages without a code: each is the "E-CMD-IO" error's detail.
std::unexpected<AppError> fail(std::string message) {
  return std::unexpected(plain_io_error(std::move(message)));
}

}  // namespace

std::expected<AiSettings, AppError> ai_set_consent(const std::filesystem::path& library_root,
                                                   bool consented) {
  auto settings = record_ai_consent(library_root, consented);
  if (!settings) return fail(std::move(settings.error()));
  return std::move(*settings);
}

std::expected<AiSettings, AppError> ai_update_settings(const std::filesystem::path& library_root,
                                                       std::optional<Provider> default_provider,
                                                       std::optional<std::string> ollama_endpoint,
                                                       std::optional<std::string> lmstudio_endpoint,
                                                       std::optional<std::string> milm_endpoint,
                                                       std::optional<std::string> selected_model) {
  // This store already answers an AppError, so its result is passed on without going through fail.
  return write_library_ai_settings(library_root, std::move(default_provider),
                                   std::move(ollama_endpoint), std::move(lmstudio_endpoint),
                                   std::move(milm_endpoint), std::move(selected_model));
}

std::expected<std::vector<FallbackModel>, AppError> ai_get_fallback_models(
    const std::filesystem::path& library_root) {
  auto models = load_fallback_models(library_root);
  if (!models) return fail(std::move(models.error()));
  return std::move(*models);
}

std::expected<std::vector<FallbackModel>, AppError> ai_set_fallback_models(
    const std::vector<FallbackModel>& models) {
  // Every entry is checked before anything is saved, so one bad entry leaves the stored list as it
  // was.
  std::vector<FallbackModel> checked;
  checked.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto entry = check_fallback_model_entry(models[i]);
    // Positions are reported from 1: a bad entry at index 2 is named as 第 3 条.
    if (!entry) return fail("第 " + std::to_string(i + 1) + " 条：" + entry.error());
    checked.push_back(std::move(*entry));
  }
  {
    // Held for the save only; the checks above work on local data and need no lock.
    std::lock_guard lock(fallback_models_lock());
    if (auto saved = save_fallback_models(checked); !saved) return fail(std::move(saved.error()));
  }
  // Returns the entries as the check handed them back, which is also what was saved, rather than
  // the caller's input.
  return checked;
}

void serialize_fallback_models(json::Writer& w, const std::vector<FallbackModel>& models) {
  w.begin_array();
  for (const FallbackModel& m : models) serialize_fallback_model(w, m);
  w.end_array();
}

// The order of this list decides the order of the key statuses in ai_get_settings: built-in
// providers first, then the library's custom ones, which share one kind and differ by name.
std::vector<Provider> ai_key_listed_providers(const std::filesystem::path& library_root) {
  std::vector<Provider> out;
  for (ProviderKind kind :
       {ProviderKind::open_ai, ProviderKind::anthropic, ProviderKind::gemini,
        ProviderKind::deep_seek, ProviderKind::qwen, ProviderKind::zhipu, ProviderKind::kimi_cn,
        ProviderKind::kimi_intl, ProviderKind::mi_lm, ProviderKind::lm_studio}) {
    out.push_back({kind, {}});
  }
  for (const CustomProviderConfig& c : load_ai_custom_providers(library_root)) {
    out.push_back({ProviderKind::custom, c.name});
  }
  return out;
}

std::expected<AiSettingsView, AppError> ai_get_settings(const std::filesystem::path& library_root,
                                                        CredentialStore& store) {
  AiSettingsView view;
  view.settings = load_ai_settings_or_default(library_root);
  const std::vector<Provider> providers = ai_key_listed_providers(library_root);
  // Sized before any thread starts. Each thread then writes only its own element and the vector
  // never reallocates, so the writes need no lock.
  view.keys.resize(providers.size());
  std::mutex failure_mu;
  std::optional<std::string> failure;
  // Each batch runs on its own threads and is joined completely before the next one starts,
  // so a slow credential store costs one read time per batch.
  for (std::size_t start = 0; start < providers.size(); start += kKeyCountBatch) {
    // The last batch may be shorter: with a batch size of 8, 12 providers would run as 0 to 7 and
    // then 8 to 11.
    const std::size_t end = std::min(providers.size(), start + kKeyCountBatch);
    // A jthread joins in its destructor, so leaving the loop body waits for the whole batch. That
    // also keeps the locals captured by reference alive for as long as a thread can use them.
    std::vector<std::jthread> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // The index is captured by value because the loop changes it while threads are still
      // running.
      batch.emplace_back([&, i] {
        // An exception that escaped a thread's function would end the process through
        // std::terminate, so both handlers turn it into text. Only the first failure to take the
        // lock is kept.
        try {
          view.keys[i] = provider_key_status(providers[i], store);
        } catch (const std::exception& e) {
          std::lock_guard lock(failure_mu);
          if (!failure) failure = e.what();
        } catch (...) {
          std::lock_guard lock(failure_mu);
          if (!failure) failure = "unknown exception";
        }
      });
    }
  }
  // All threads are joined by now, so failure can be read without the lock. A single exception
  // discards the whole view, even statuses already read.
  if (failure) {
    return std::unexpected(
        command_error("E-CMD-IO", "errors.cmd.io",
                      std::string(kSettingsTaskLabel) + "后台任务异常终止：" + *failure));
  }
  return view;
}

void serialize_ai_settings_view(json::Writer& w, const AiSettingsView& view) {
  // Later entries of one ident replace earlier ones.
  std::map<std::string, const ProviderKeyStatus*> by_ident;
  // Stores pointers into view.keys, which must stay unchanged until the writing is done. The map
  // sorts by ident, so the three objects below list the same keys in the same order.
  for (const ProviderKeyStatus& s : view.keys) by_ident[s.ident] = &s;
  w.begin_object();
  w.key("settings");
  serialize_ai_settings(w, view.settings);
  w.key("keys_present");
  w.begin_object();
  for (const auto& [ident, s] : by_ident) {
    w.key(ident);
    // Presence is derived from the count, so 0 gives false and 2 gives true.
    w.boolean(s->count > 0);
  }
  w.end_object();
  w.key("key_counts");
  w.begin_object();
  for (const auto& [ident, s] : by_ident) {
    w.key(ident);
    w.unsigned_integer(s->count);
  }
  w.end_object();
  w.key("key_errors");
  w.begin_object();
  for (const auto& [ident, s] : by_ident) {
    w.key(ident);
    // Reported apart from the count so that a reader can tell a failed read from a provider
    // without keys.
    w.boolean(s->read_failed);
  }
  w.end_object();
  // This and the next key are always written as null.
  w.key("ollama");
  w.null();
  w.key("lmstudio");
  w.null();
  w.end_object();
}

}  // namespace kovrin::app
