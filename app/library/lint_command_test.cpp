#include "app/library/lint_command.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

std::string compact(const json::Value& v) { return json::to_text(v).value(); }

TEST(LintText, RepliesEveryFindingInExchangeForm) {
  // No META block at all: the linter reports it as an error about the whole text.
  const json::Value items = lint_text("\\begin{question}\n题\n\\end{question}\n");
  ASSERT_TRUE(items.is_array());
  ASSERT_FALSE(items.as_array().empty());
  for (const json::Value& item : items.as_array()) {
    ASSERT_TRUE(item.is_object());
    const auto& members = item.as_object();
    ASSERT_EQ(members.size(), 4u) << compact(item);
    EXPECT_EQ(members[0].key, "rule");
    EXPECT_EQ(members[1].key, "severity");
    EXPECT_EQ(members[2].key, "line");
    EXPECT_EQ(members[3].key, "message");
    EXPECT_TRUE(members[2].value.kind() == json::ValueKind::unsigned_integer);
  }
  bool meta_error = false;
  for (const json::Value& item : items.as_array()) {
    meta_error = meta_error || (item.find("rule")->as_string() == "V-META" &&
                                item.find("severity")->as_string() == "error");
  }
  EXPECT_TRUE(meta_error) << compact(items);
}

TEST(LintText, ShowsWarningsThatASaveWouldAccept) {
  // A sound question with a type word outside the recommended list draws warnings only.
  const std::string source =
      "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 奇怪题\n%% subject: 数学\n%%END-META\n"
      "\\begin{question}\n题\n\\end{question}\n";
  const json::Value items = lint_text(source);
  ASSERT_FALSE(items.as_array().empty());
  for (const json::Value& item : items.as_array()) {
    EXPECT_EQ(item.find("severity")->as_string(), "warning") << compact(item);
  }
}

TEST(LintText, LintsAnEmptyText) { EXPECT_FALSE(lint_text("").as_array().empty()); }

}  // namespace
}  // namespace kovrin::app
