#include "src/lint_texts.hpp"

#include <gtest/gtest.h>

namespace kovrin {
namespace {

LintIssue finding(std::string rule, std::optional<std::uint32_t> line, std::string message) {
  LintIssue i;
  i.rule = std::move(rule);
  i.line = line;
  i.message = std::move(message);
  i.severity = Severity::Warning;
  return i;
}

TEST(LintTexts, EmptyListGivesEmptyList) {
  EXPECT_TRUE(format_lint_findings({}).empty());
  EXPECT_TRUE(format_lint_lines({}).empty());
}

TEST(LintTexts, BothFormsKeepOrderAndShowTheLocation) {
  const std::vector<LintIssue> issues = {
      finding("V-ENC", std::nullopt, "含 CR/CRLF 换行，应为 LF（可自动修复）"),
      finding("V-ID", 12, "id 仅允许 [a-z0-9-]：`A`"),
      finding("V-PREAMBLE", 1, "x"),
  };
  EXPECT_EQ(format_lint_findings(issues),
            (std::vector<std::string>{"V-ENC（文件级）：含 CR/CRLF 换行，应为 LF（可自动修复）",
                                      "V-ID（第 12 行）：id 仅允许 [a-z0-9-]：`A`",
                                      "V-PREAMBLE（第 1 行）：x"}));
  // The pointers are listed in reverse of storage, which shows that output follows the span's
  // order. They point into issues, which must stay unchanged while refs is used.
  const std::vector<const LintIssue*> refs = {&issues[1], &issues[0]};
  EXPECT_EQ(format_lint_lines(refs),
            (std::vector<std::string>{"V-ID L12: id 仅允许 [a-z0-9-]：`A`",
                                      "V-ENC L0: 含 CR/CRLF 换行，应为 LF（可自动修复）"}));
}

TEST(LintTexts, LineZeroMeansNoLine) {
  const std::vector<LintIssue> issues = {finding("V-ENC", 0, "m")};
  EXPECT_EQ(format_lint_findings(issues), std::vector<std::string>{"V-ENC（文件级）：m"});
  const std::vector<const LintIssue*> refs = {&issues[0]};
  EXPECT_EQ(format_lint_lines(refs), std::vector<std::string>{"V-ENC L0: m"});
}

}  // namespace
}  // namespace kovrin
