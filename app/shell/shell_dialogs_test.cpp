#include "app/shell/shell_dialogs.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kovrin::shell::internal {
namespace {

using Labels = std::vector<std::string>;

json::Value args_of(std::string_view text) { return *json::parse(text); }

TEST(MessageBoxButtons, EachFormOfTheArgumentsGivesItsButtons) {
  struct Case {
    std::string args;
    Labels buttons;
  };
  const Case cases[] = {
      {R"({})", {"Ok"}},
      {R"({"buttons":"Ok"})", {"Ok"}},
      {R"({"buttons":"OkCancel"})", {"Ok", "Cancel"}},
      {R"({"buttons":"YesNo"})", {"Yes", "No"}},
      {R"({"buttons":"YesNoCancel"})", {"Yes", "No", "Cancel"}},
      {R"({"buttons":"Maybe"})", {"Ok"}},
      {R"({"buttons":{"OkCustom":"好的"}})", {"好的"}},
      {R"({"buttons":{"OkCancelCustom":["删除","保留"]}})", {"删除", "保留"}},
      // A custom pair must be two texts; anything else falls back to Ok alone.
      {R"({"buttons":{"OkCancelCustom":["删除"]}})", {"Ok"}},
      {R"({"buttons":{"OkCancelCustom":["删除",1]}})", {"Ok"}},
      {R"({"buttons":{"OkCustom":1}})", {"Ok"}},
      // The label options name an Ok and a Cancel button, the missing one keeping its name.
      {R"({"okButtonLabel":"导入"})", {"导入", "Cancel"}},
      {R"({"cancelButtonLabel":"稍后"})", {"Ok", "稍后"}},
      {R"({"okButtonLabel":"导入","cancelButtonLabel":"稍后"})", {"导入", "稍后"}},
      {R"({"okButtonLabel":""})", {"Ok"}},
      // A buttons value that gives buttons wins over the label options.
      {R"({"buttons":"YesNo","okButtonLabel":"导入"})", {"Yes", "No"}},
      {R"({"buttons":"Maybe","okButtonLabel":"导入"})", {"导入", "Cancel"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_box_buttons(args_of(c.args)), c.buttons) << c.args;
  }
}

TEST(MessageBoxButtons, StandardButtonsShowChineseAndCustomOnesTheirLabel) {
  EXPECT_EQ(button_text("Ok"), "确定");
  EXPECT_EQ(button_text("Cancel"), "取消");
  EXPECT_EQ(button_text("Yes"), "是");
  EXPECT_EQ(button_text("No"), "否");
  EXPECT_EQ(button_text("保留"), "保留");
  EXPECT_EQ(button_text("ok"), "ok");
}

TEST(MessageBoxAnswer, AButtonAnswersItsLabelAndClosingTheLastButton) {
  const Labels yes_no_cancel = {"Yes", "No", "Cancel"};
  EXPECT_EQ(message_box_answer(yes_no_cancel, 0), "Yes");
  EXPECT_EQ(message_box_answer(yes_no_cancel, 1), "No");
  EXPECT_EQ(message_box_answer(yes_no_cancel, 2), "Cancel");
  // GTK answers a closed box with a negative response (GTK_RESPONSE_DELETE_EVENT is -4).
  EXPECT_EQ(message_box_answer(yes_no_cancel, -4), "Cancel");
  EXPECT_EQ(message_box_answer(yes_no_cancel, 3), "Cancel");
  EXPECT_EQ(message_box_answer({"Ok"}, -4), "Ok");
  EXPECT_EQ(message_box_answer({"Yes", "No"}, -4), "No");
}

TEST(ConfirmBox, OkAndCancelUnderTheirLabelsAndOnlyOkConfirms) {
  EXPECT_EQ(confirm_box_buttons(args_of(R"({"message":"删除？"})")), (Labels{"Ok", "Cancel"}));
  EXPECT_EQ(confirm_box_buttons(args_of(R"({"okButtonLabel":"删除"})")),
            (Labels{"删除", "Cancel"}));
  EXPECT_EQ(confirm_box_buttons(args_of(R"({"okButtonLabel":"删除","cancelButtonLabel":"保留"})")),
            (Labels{"删除", "保留"}));
  // The message box's button forms do not apply: a confirmation has two buttons.
  EXPECT_EQ(confirm_box_buttons(args_of(R"({"buttons":"YesNoCancel"})")), (Labels{"Ok", "Cancel"}));
  EXPECT_TRUE(confirm_answer(0));
  EXPECT_FALSE(confirm_answer(1));
  EXPECT_FALSE(confirm_answer(-4));  // closed
}

}  // namespace
}  // namespace kovrin::shell::internal
