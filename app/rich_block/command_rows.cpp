#include "app/rich_block/command_rows.hpp"

#include <expected>
#include <string>
#include <utility>

#include "app/dispatch/json_reply.hpp"
#include "app/exam/layout_template.hpp"
#include "app/rich_block/rich_block.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using ExamZh = Service<ExamZhFolder>;
constexpr Runs kAsync = Runs::async_task;

constexpr json::FieldDesc kRichBlockFields[] = {
    shape_field("pngPath", contract_type<S>),
    shape_field("warm", contract_type<bool>),
};
constexpr json::TypeDesc kRichBlockReply = shape("RichBlockReply", kRichBlockFields);

}  // namespace

void register_rich_block_commands(CommandRegistry& r) {
  r.add(command<Arg<"fragmentTex", S>, Arg<"templateDir", S>, Arg<"cacheDir", S>, ExamZh>(
      "render_rich_block", kAsync,
      [](S fragment, S template_dir, S cache_dir,
         ExamZhFolder& exam_zh) -> std::expected<json::Value, AppError> {
        auto text = render_rich_block(fragment, template_dir, cache_dir, exam_zh.dir);
        if (!text) return std::unexpected(std::move(text.error()));
        return parsed_reply(*text);
      },
      Returns{&kRichBlockReply},
      Fails{"E-BG-RENDER", "E-RENDER-UNSAFE-TEX", "E-RENDER-TYPST-UNSUPPORTED"}));
}

}  // namespace kovrin::app
