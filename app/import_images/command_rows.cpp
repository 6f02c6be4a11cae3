#include "app/import_images/command_rows.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/error/app_error.hpp"
#include "app/import_images/window_estimate.hpp"
#include "app/import_store/import_conventions.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using Strings = std::vector<std::string>;
constexpr Runs kMain = Runs::main_thread;

}  // namespace

// Reads the files once each and answers in the call; a file that cannot be estimated is left out
// of the rows.
void register_import_images_commands(CommandRegistry& r) {
  r.add(command<Arg<"paths", Strings>, Opt<"aiProvider", Provider>, Opt<"aiModel", S>>(
      "import_estimate_windows", kMain,
      [](Strings paths, std::optional<Provider> provider, std::optional<S> model) {
        auto text = json::to_text(estimate_import_windows_for_files(paths, provider, model),
                                  kImportWindowEstimatesJson);
        if (!text) {
          return std::expected<json::Value, AppError>(
              std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", text.error().message)));
        }
        return parsed_reply(*text);
      },
      Returns{&kImportWindowEstimatesJson.desc}, Fails{"E-CMD-IMPORT-WORD_PARSE", "E-CMD-IO"}));
}

}  // namespace kovrin::app
