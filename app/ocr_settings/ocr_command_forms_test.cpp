// The nine OCR settings commands driven by their JSON arguments (camelCase keys) and answered in
// their reply forms, one step after another on one library and one credential store.
#include <gtest/gtest.h>

#include "app/ocr_settings/ocr_commands.hpp"
#include "base/json/reader.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// What the command table will do with a call: read the arguments, run the handler, write the
// reply; a failure shows as "ERR " + the application error's display text.
class Harness {
 public:
  explicit Harness(std::filesystem::path lib) : lib_(std::move(lib)) {}

  // Replaces "$LIB" with the library path as a quoted, escaped JSON string, which is why the steps
  // write the marker without quotes. Only the first marker in a text is replaced.
  std::string call(std::string_view command, std::string_view args_text) {
    std::string text(args_text);
    const std::string marker = "$LIB";
    if (auto at = text.find(marker); at != std::string::npos)
      text.replace(at, marker.size(), json_string(lib_.string()));
    auto args = json::parse(text);
    if (!args) return "BAD ARGS " + args.error().text();
    return run(command, *args);
  }

  // Lives as long as the harness, so a key stored by one step is seen by the later ones. It takes
  // the place of the system store, which the tests must not touch.
  testing::FakeCredentialStore store;

 private:
  static std::string json_string(const std::string& s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
  }
  // For replies that are already written as text: a success is shown unchanged, a failure as its
  // code and detail, in the same "ERR code: detail" form the steps expect from shown_plain.
  static std::string shown(const CommandReply& r) {
    if (r) return *r;
    // The failure value is the error's JSON object; its code and detail are what matter here.
    const json::Value* code = r.error().find("code");
    const json::Value* detail = r.error().find("detail");
    if (!code || !detail) return "ERR ?";
    return "ERR " + code->as_string() + ": " + detail->as_string();
  }
  // For handlers without a respond_ function. A bool is shown as its JSON word and a result
  // without a value as "null".
  template <class T>
  static std::string shown_plain(const std::expected<T, AppError>& r) {
    if (!r) return "ERR " + fmt_app_error(r.error());
    // Has to be decided at compile time: for a void result, dereferencing gives nothing that could
    // be tested.
    if constexpr (std::is_same_v<T, bool>) {
      return *r ? "true" : "false";
    } else {
      return "null";
    }
  }

  std::string run(std::string_view command, const json::Value& args) {
    // Arguments are looked up inside lambdas so that a command reads only those it carries; the
    // key commands, for one, have no libPath to find.
    auto lib = [&] { return std::filesystem::path(args.find("libPath")->as_string()); };
    auto provider = [&]() -> OcrProvider {
      auto p = deserialize_ocr_provider_args(*args.find("provider"));
      // A provider that cannot be read marks the test as failed but does not stop it; the command
      // then runs with a default provider, and the message printed here tells the real cause.
      EXPECT_TRUE(p) << (p ? "" : p.error().text());
      return p ? *p : OcrProvider{};
    };
    if (command == "ocr_list_presets") return shown(respond_ocr_presets(ocr_list_presets()));
    if (command == "ocr_custom_list")
      return shown(respond_ocr_custom_list(outcome_of(ocr_custom_list(lib()))));
    if (command == "ocr_custom_upsert") {
      auto config = deserialize_ocr_custom_provider_config_args(*args.find("config"));
      // A config that cannot be read is answered here, before the handler runs, so nothing is
      // saved.
      if (!config) return "BAD ARGS " + config.error().text();
      return shown(respond_ocr_custom_config(outcome_of(ocr_custom_upsert(lib(), *config))));
    }
    if (command == "ocr_custom_delete")
      return shown_plain(ocr_custom_delete(lib(), args.find("ident")->as_string(), store));
    if (command == "ocr_key_set")
      return shown_plain(ocr_key_set(provider(), args.find("key")->as_string(), store));
    if (command == "ocr_key_get_masked") return shown_plain(ocr_key_get_masked(provider(), store));
    if (command == "ocr_key_clear") return shown_plain(ocr_key_clear(provider(), store));
    // This handler returns plain settings and not an expected, so the outcome is built by hand
    // where the others use outcome_of.
    if (command == "ocr_settings_get")
      return shown(respond_ocr_settings(CommandOutcome<OcrSettings>(ocr_settings_get(lib()))));
    if (command == "ocr_settings_set_active_provider")
      return shown(respond_ocr_settings(outcome_of(set_active_ocr_provider(lib(), provider()))));
    return "UNKNOWN COMMAND";
  }

  std::filesystem::path lib_;
};

// Order matters: the steps share one library and one store, and each reply depends on what earlier
// steps left behind. The second list shows that the refused upsert saved nothing, and the masked
// read after the delete shows that the provider's key went with its entry.
TEST(OcrCommandForms, ArgumentsAndRepliesStepByStep) {
  testing::TempDir lib;
  Harness h(lib.path());
  struct Step {
    std::string command, args, reply;
  };
  // The first upsert sends a name with blanks around it, an empty ident and an address ending in
  // "/"; the reply holds the trimmed name, the computed "custom:mineru" and the address without
  // the slash. The provider argument is given both as an object and as a ["custom", name] array,
  // and both must reach the same key. Mathpix answers false while the custom key is stored, so
  // keys are kept apart by provider.
  const Step steps[] = {
      {"ocr_settings_get", R"({"libPath":$LIB})", R"({"active_provider":null})"},
      {"ocr_custom_list", R"({"libPath":$LIB})", "[]"},
      {"ocr_custom_upsert",
       R"({"libPath":$LIB,"config":{"name":" 本地 MinerU ","ident":"","base_url":"http://127.0.0.1:8000/",
           "api_format":"mineru_compatible"}})",
       R"({"name":"本地 MinerU","ident":"custom:mineru","base_url":"http://127.0.0.1:8000",)"
       R"("api_format":"mineru_compatible"})"},
      {"ocr_custom_upsert",
       R"({"libPath":$LIB,"config":{"name":"云","ident":"","base_url":"http://203.0.114.1",
           "api_format":"mathpix"}})",
       "ERR E-CMD-IO: OCR custom provider baseURL 使用 http:// 时只能指向本机或局域网地址（如 "
       "127.0.0.1、192.168.x.x）；其他地址请使用 https://，以免 API key 被明文发送"},
      {"ocr_custom_list", R"({"libPath":$LIB})",
       R"([{"name":"本地 MinerU","ident":"custom:mineru","base_url":"http://127.0.0.1:8000",)"
       R"("api_format":"mineru_compatible"}])"},
      {"ocr_key_get_masked", R"({"provider":{"kind":"custom","name":"本地 MinerU"}})", "false"},
      {"ocr_key_set", R"({"provider":{"kind":"custom","name":"本地 MinerU"},"key":" sk-1 "})",
       "null"},
      {"ocr_key_get_masked", R"({"provider":["custom","本地 MinerU"]})", "true"},
      {"ocr_key_get_masked", R"({"provider":{"kind":"mathpix"}})", "false"},
      {"ocr_settings_set_active_provider",
       R"({"libPath":$LIB,"provider":{"kind":"custom","name":"本地 MinerU"}})",
       R"({"active_provider":{"kind":"custom","name":"本地 MinerU"}})"},
      {"ocr_settings_get", R"({"libPath":$LIB})",
       R"({"active_provider":{"kind":"custom","name":"本地 MinerU"}})"},
      {"ocr_custom_delete", R"({"libPath":$LIB,"ident":"custom:nobody"})",
       "ERR E-CMD-IO: 未找到 ident=custom:nobody 的 OCR custom provider"},
      {"ocr_custom_delete", R"({"libPath":$LIB,"ident":"custom:mineru"})", "null"},
      {"ocr_key_get_masked", R"({"provider":{"kind":"custom","name":"本地 MinerU"}})", "false"},
      {"ocr_key_set", R"({"provider":{"kind":"mathpix"},"key":"m"})", "null"},
      {"ocr_key_clear", R"({"provider":{"kind":"mathpix","name":null}})", "null"},
      {"ocr_key_get_masked", R"({"provider":{"kind":"mathpix"}})", "false"},
  };
  for (const auto& s : steps)
    EXPECT_EQ(h.call(s.command, s.args), s.reply) << s.command << " " << s.args;

  // Only the start of the reply is compared: the first preset and its order of keys are fixed
  // here, the rest of the catalogue is not.
  const auto presets = h.call("ocr_list_presets", "{}");
  EXPECT_TRUE(presets.starts_with(R"([{"provider":{"kind":"mineru_saas"},"ident":"mineru_saas",)"))
      << presets;
}

}  // namespace
}  // namespace kovrin::app
