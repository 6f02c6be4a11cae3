/*
 * Registers render_rich_block, the command that turns a fragment into a picture and tells the
 * interface where the file lies. The handler passes the three texts and the managed folder to the
 * renderer, parses the JSON text that comes back, and opens the picture to the window before it
 * returns the reply. A render or parse error goes back to the caller and opens nothing.
 */
#include "app/rich_block/command_rows.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "app/asset_scope/asset_scope.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/exam/layout_template.hpp"
#include "app/rich_block/rich_block.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using ExamZh = Service<ExamZhFolder>;
using Scope = Service<AssetScope>;
constexpr Runs kAsync = Runs::async_task;

// These names must match the keys that render_rich_block writes into its JSON text.
constexpr json::FieldDesc kRichBlockFields[] = {
    shape_field("pngPath", contract_type<S>),
    shape_field("warm", contract_type<bool>),
};
constexpr json::TypeDesc kRichBlockReply = shape("RichBlockReply", kRichBlockFields);

// The picture lies in the cache folder the interface named, which the window may not read
// from: the window may show that one file, and nothing else of the folder.
void show_picture(const json::Value& reply, AssetScope& scope) {
  const json::Value* png = reply.find("pngPath");
  if (png == nullptr || !png->is_string()) return;
  // A refused grant is only logged, so the caller still gets its reply with the path.
  if (auto ok = scope.allow_file(std::filesystem::path(png->as_string())); !ok)
    log_warn("rich_block", ok.error());
}

}  // namespace

void register_rich_block_commands(CommandRegistry& r) {
  r.add(command<Arg<"fragmentTex", S>, Arg<"templateDir", S>, Arg<"cacheDir", S>, ExamZh, Scope>(
      "render_rich_block", kAsync,
      [](S fragment, S template_dir, S cache_dir, ExamZhFolder& exam_zh,
         AssetScope& scope) -> std::expected<json::Value, AppError> {
        auto text = render_rich_block(fragment, template_dir, cache_dir, exam_zh.dir);
        if (!text) return std::unexpected(std::move(text.error()));
        auto reply = parsed_reply(*text);
        if (reply) show_picture(*reply, scope);
        return reply;
      },
      Returns{&kRichBlockReply},
      Fails{"E-BG-RENDER", "E-RENDER-UNSAFE-TEX", "E-RENDER-TYPST-UNSUPPORTED", "E-CMD-IO",
            "E-CMD-PARSE", "E-CMD-RENDER-SANDBOX-UNAVAILABLE"}));
}

}  // namespace kovrin::app
