// Lints the question folders under testdata/lint/items the way the command-line checker does
// (one id map, on disk, with the assets check) and compares every finding with expected.tsv.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/atomic_file.hpp"
#include "src/answer_projection.hpp"
#include "src/lint.hpp"

namespace kovrin {
namespace {
namespace fs = std::filesystem;

const fs::path kRoot = fs::path(KOVRIN_SOURCE_DIR) / "src/testdata/lint";

std::string replace_all_text(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// name \t rule \t severity \t line \t detail \t message
std::string row(const std::string& name, const LintIssue& i) {
  std::ostringstream out;
  out << name << '\t' << i.rule << '\t' << severity_name(i.severity) << '\t' << i.line.value_or(0)
      << '\t' << i.detail_code.value_or("-") << '\t' << i.message;
  return out.str();
}

// The orphan findings of one file follow the folder's listing order, which differs between
// file systems: compare them as a set by sorting each run of them.
void sort_orphan_runs(std::vector<std::string>& rows) {
  auto is_orphan = [](const std::string& r) { return r.find("\tV-ASSET-ORPHAN\t") != r.npos; };
  for (auto it = rows.begin(); it != rows.end();) {
    if (!is_orphan(*it)) {
      ++it;
      continue;
    }
    auto end = std::find_if_not(it, rows.end(), is_orphan);
    std::sort(it, end);
    it = end;
  }
}

std::vector<std::string> expected_rows() {
  std::ifstream in(kRoot / "expected.tsv", std::ios::binary);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '#') rows.push_back(line);
  return rows;
}

TEST(LintFixture, FolderOfQuestionsGivesExpectedFindings) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kRoot / "items"))
    if (fs::exists(e.path() / "source.kvq")) files.push_back(e.path() / "source.kvq");
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 30u);

  SeenIds seen;
  std::vector<std::string> actual;
  std::set<std::string> rules;
  for (const fs::path& f : files) {
    auto bytes = read_file_bytes(f);
    ASSERT_TRUE(bytes.has_value()) << f;
    const std::string name = f.parent_path().filename().string();
    LintOutcome out = lint_question_source(f.string(), *bytes, seen, true, true);
    for (const LintIssue& i : out.issues) {
      LintIssue shown = i;
      shown.message = replace_all_text(shown.message, kRoot.string() + "/", "<root>/");
      actual.push_back(row(name, shown));
      rules.insert(i.rule);
    }
    if (name == "crlf") {
      ASSERT_TRUE(out.fixed_source.has_value());
      EXPECT_EQ(out.fixed_source->find('\r'), std::string::npos);
      EXPECT_EQ(*out.fixed_source, replace_all_text(*bytes, "\r\n", "\n"));
    } else if (bytes->find('\r') == std::string::npos) {
      EXPECT_FALSE(out.fixed_source.has_value()) << name;
    }
  }
  sort_orphan_runs(actual);
  std::vector<std::string> expected = expected_rows();
  sort_orphan_runs(expected);

  std::string actual_text;
  for (const auto& r : actual) actual_text += r + "\n";
  std::string expected_text;
  for (const auto& r : expected) expected_text += r + "\n";
  EXPECT_EQ(actual_text, expected_text);

  // Every rule code of the lint is exercised by the fixture.
  const std::set<std::string> all = {
      "V-ENC",    "V-SINGLE-Q", "V-ANALYSIS-DUP", "V-PREAMBLE",    "V-META",         "V-SCHEMA",
      "V-REQ",    "V-ID",       "V-TYPE",         "V-DIFF",        "V-STAT",         "V-ANS-SRC",
      "V-ENV",    "V-MATH",     "V-ASSET-NAME",   "V-ASSET-EXIST", "V-ASSET-ORPHAN", "V-STRUCT",
      "V-CHOICE", "V-ANS",      "V-FILL",         "V-ANS-ALT"};
  EXPECT_EQ(rules, all);
}

// The question files of the project's own fixtures and resources.
std::vector<fs::path> fixture_questions() {
  const fs::path source(KOVRIN_SOURCE_DIR);
  std::vector<fs::path> out;
  for (const char* folder :
       {"src/testdata", "fuzz/regressions/question", "ui/src/ai/testdata", "resources"}) {
    for (const auto& e : fs::recursive_directory_iterator(source / folder)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".kvq" || ext == ".tex")) out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the lint lets through, an export takes: every fixture question without a lint error is
// projected.
TEST(LintFixture, EveryQuestionTheLintAcceptsIsProjected) {
  std::size_t accepted = 0;
  for (const fs::path& f : fixture_questions()) {
    auto bytes = read_file_bytes(f);
    ASSERT_TRUE(bytes.has_value()) << f;
    const std::vector<LintIssue> issues = lint_question_snippet(*bytes);
    if (std::any_of(issues.begin(), issues.end(),
                    [](const LintIssue& i) { return i.severity == Severity::Error; }))
      continue;
    ++accepted;
    const auto projected = project_answers(*bytes);
    EXPECT_TRUE(projected.has_value()) << f << ": " << (projected ? "" : projected.error());
  }
  EXPECT_GE(accepted, 10u);
}

}  // namespace
}  // namespace kovrin
