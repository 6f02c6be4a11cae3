#include "app/plugin_host/failure_codes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

std::string json_text(const AppError& e) { return json::to_text(serialize_app_error(e)).value(); }

TEST(PluginFailureText, IsTheCodeAColonABlankAndTheDetailForEveryKindOfCode) {
  struct Case {
    TableCode code;
    std::string_view detail;
    std::string text;
    bool reads_back;  // a code of READ_BACK_ERROR_CODES
  } cases[] = {
      {"E-PLUGIN-IO", "创建插件目录失败：x", "E-PLUGIN-IO: 创建插件目录失败：x", true},
      // The key of E-CMD-IO's own error is errors.legacy.cmd_io: the code stays in the text.
      {"E-CMD-IO", "读失败", "E-CMD-IO: 读失败", true},
      {"E-FILE-LOCKED", "占用", "E-FILE-LOCKED: 占用", true},
      {"E-BG-INDEX", "索引失败", "E-BG-INDEX: 索引失败", true},
      {"E-PLUGIN-KV", "", "E-PLUGIN-KV: ", true},
      {"E-CMD-OCR-PROVIDER", "URL 缺少 host", "E-CMD-OCR-PROVIDER: URL 缺少 host", false},
      {"E-MCP-ARGS", "search 参数解析失败：x", "E-MCP-ARGS: search 参数解析失败：x", false},
  };
  for (const Case& c : cases) {
    const std::string text = plugin_failure_text(c.code, c.detail);
    EXPECT_EQ(text, c.text);
    const AppError back = app_error_from_message(text);
    if (c.reads_back) {
      EXPECT_EQ(json_text(back), json_text(known_code_error(c.code.text, std::string(c.detail))))
          << text;
    } else {
      EXPECT_EQ(app_error_code(back), "E-CMD-IO") << text;
    }
  }
}

// A command's own refusal is the value its text was read back as, for every plug-in code.
TEST(PluginError, IsWhatItsFailureTextReadsBackAs) {
  for (TableCode code : {kPluginManifest, kPluginIo, kPluginNotFound, kPluginPermDenied,
                         kPluginTimeout, kPluginTrap, kPluginKv, kPluginNet}) {
    for (std::string_view detail : {"插件 a 未安装", "", "返回值解析失败：x: y"}) {
      EXPECT_EQ(json_text(plugin_error(code, std::string(detail))),
                json_text(app_error_from_message(plugin_failure_text(code, detail))))
          << code.text << " " << detail;
    }
  }
}

}  // namespace
}  // namespace kovrin::app
