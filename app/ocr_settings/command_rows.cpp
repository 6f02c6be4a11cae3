/*
 * Ties each OCR settings command name to a lambda that runs its handler, and states the argument
 * names and types, the reply shape and the error codes that go with it. Results that are answered
 * as JSON objects or arrays pass through a respond_ function and reply_value; the delete and key
 * rows hand the handler's result back as it is. The two template specialisations below give the
 * config argument its reader and its contract, and the upsert row depends on both.
 */
#include "app/ocr_settings/command_rows.hpp"

#include <string>

#include "app/commands/replies.hpp"
#include "app/commands/shared_reply.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/ocr_settings/ocr_commands.hpp"
#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "app/ocr_settings/ocr_presets.hpp"

namespace kovrin::app {

// Must stay above register_ocr_settings_commands: a specialisation declared after the upsert row
// had already used the template would be ill-formed.
template <>
struct ArgReader<OcrCustomProviderConfig>
    : ArgReaderOf<&deserialize_ocr_custom_provider_config_args> {};
template <>
struct ContractType<OcrCustomProviderConfig> {
  // The same description serves argument reading and reply writing in ocr_commands.cpp, so the
  // declared contract follows any change to it.
  static constexpr const json::TypeDesc* desc = &kOcrCustomProviderConfigJson.desc;
};

namespace {

using S = std::string;
constexpr Runs kMain = Runs::main_thread;

}  // namespace

// Every row is quick file or credential-store work, answered in the call.
void register_ocr_settings_commands(CommandRegistry& r) {
  r.add(command<>(
      "ocr_list_presets", kMain,
      [] { return reply_value(respond_ocr_presets(ocr_list_presets())); },
      Returns{&kOcrProviderPresetListJson.desc}));
  // Has no Fails list because ocr_settings_get answers the defaults when the file cannot be read.
  r.add(command<Arg<"libPath", S>>(
      "ocr_settings_get", kMain,
      [](S lib) { return reply_value(respond_ocr_settings(ocr_settings_get(lib))); },
      Returns{&kOcrSettingsJson.desc}));
  r.add(command<Arg<"libPath", S>, Arg<"provider", OcrProvider>>(
      "ocr_settings_set_active_provider", kMain,
      [](S lib, OcrProvider provider) {
        return reply_value(
            respond_ocr_settings(outcome_of(set_active_ocr_provider(lib, provider))));
      },
      Returns{&kOcrSettingsJson.desc}, Fails{"E-CMD-IO"}));
  r.add(command<Arg<"libPath", S>>(
      "ocr_custom_list", kMain,
      [](S lib) { return reply_value(respond_ocr_custom_list(outcome_of(ocr_custom_list(lib)))); },
      Returns{&kOcrCustomProviderListJson.desc}, Fails{"E-CMD-IO"}));
  r.add(command<Arg<"libPath", S>, Arg<"config", OcrCustomProviderConfig>>(
      "ocr_custom_upsert", kMain,
      [](S lib, OcrCustomProviderConfig config) {
        return reply_value(respond_ocr_custom_config(outcome_of(ocr_custom_upsert(lib, config))));
      },
      Returns{&kOcrCustomProviderConfigJson.desc}, Fails{"E-CMD-IO"}));
  // The store argument is left to its default here, so this row and the key rows work on the
  // system credential store.
  r.add(command<Arg<"libPath", S>, Arg<"ident", S>>(
      "ocr_custom_delete", kMain, [](S lib, S ident) { return ocr_custom_delete(lib, ident); },
      Fails{"E-CMD-IO"}));
  r.add(command<Arg<"provider", OcrProvider>, Arg<"key", S>>(
      "ocr_key_set", kMain, [](OcrProvider provider, S key) { return ocr_key_set(provider, key); },
      Fails{"E-CMD-IO"}));
  r.add(command<Arg<"provider", OcrProvider>>(
      "ocr_key_get_masked", kMain,
      [](OcrProvider provider) { return ocr_key_get_masked(provider); }, Fails{"E-CMD-IO"}));
  r.add(command<Arg<"provider", OcrProvider>>(
      "ocr_key_clear", kMain, [](OcrProvider provider) { return ocr_key_clear(provider); },
      Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
