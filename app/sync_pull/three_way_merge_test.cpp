/*
 * Runs each case through three_way_merge and through the command line tools git merge-file and,
 * where the case allows it, diff3, and requires the same text from them. The fixture writes the
 * three texts to a temporary directory and returns the arguments both commands share. Each case
 * also states by hand whether it conflicts, so the flag is checked against the table as well as
 * against git's exit status.
 */
#include "app/sync_pull/three_way_merge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

// Reads the pipe to its end before pclose, so a command with much output cannot stall on a full
// pipe. The status stays -1 when popen fails and becomes -1 when the shell does not exit normally,
// which the callers' check for a status of at least 0 turns into a failure.
Ran run_tool(const std::string& cmd) {
  Ran r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct Case {
  const char* name;
  std::string base, ours, theirs;
  bool conflicted;
  bool gnu_diff3_agrees;  // GNU diff3 -m brackets some regions git resolves (see below)
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The same texts through git's merge-file and GNU diff3, with the labels our markers carry.
class MergeOracle : public ::testing::TestWithParam<Case> {
 protected:
  std::string write_inputs(const Case& c) {
    kovrin::testing::write_file(dir.path() / "ours", c.ours);
    kovrin::testing::write_file(dir.path() / "base", c.base);
    kovrin::testing::write_file(dir.path() / "theirs", c.theirs);
    // Both tools take the files as ours, base, theirs and assign the -L labels in that same order,
    // so "original" has to come second to name the base.
    return " -L ours -L original -L theirs " + (dir.path() / "ours").string() + " " +
           (dir.path() / "base").string() + " " + (dir.path() / "theirs").string();
  }
  kovrin::testing::TempDir dir;
};

TEST_P(MergeOracle, MatchesGitMergeFileAndGnuDiff3) {
  const Case& c = GetParam();
  const std::string files = write_inputs(c);
  auto ours = three_way_merge(c.base, c.ours, c.theirs);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->conflicted, c.conflicted);

  const Ran git = run_tool("git merge-file -p --diff3" + files);
  ASSERT_GE(git.status, 0);
  // git merge-file exits with the number of conflicts, so "clean" gives 0 and "overlap", with its
  // one clashing region, gives 1.
  EXPECT_EQ(git.status != 0, c.conflicted);
  EXPECT_EQ(ours->text, git.out);

  if (c.gnu_diff3_agrees) {
    const Ran gnu = run_tool("diff3 -m" + files);
    ASSERT_GE(gnu.status, 0);
    EXPECT_EQ(ours->text, gnu.out);
  }
  if (!c.conflicted) {
    EXPECT_EQ(ours->text.find("<<<<<<<"), std::string::npos);
  } else {
    // Each marker is a whole line; in a CR LF text it ends in CR LF like the lines around it.
    const std::string eol = c.base.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    // In "crlf_overlap" the search is for "<<<<<<< ours\r\n" and so on; with the empty base of
    // "empty_base_both_add" the break falls back to "\n".
    for (const char* marker : {"<<<<<<< ours", "||||||| original", "=======", ">>>>>>> theirs"})
      EXPECT_NE(ours->text.find(std::string(marker) + eol), std::string::npos) << marker;
  }
}

// The lines all differ, so an edit can be aligned in one way only. In "clean" the edits to l2 and
// l7 have l3 to l6 unchanged between them, which keeps them two separate regions.
const std::string kBase = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n";

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeOracle,
    ::testing::Values(
        Case{"clean", kBase, "l1\nL2\nl3\nl4\nl5\nl6\nl7\nl8\n", "l1\nl2\nl3\nl4\nl5\nl6\nL7\nl8\n",
             false, true},
        Case{"one_side_only", kBase, kBase, "l1\nl2\nl3\nX\nl5\nl6\nl7\nl8\n", false, true},
        // GNU diff3 -m brackets a region both sides changed alike; git takes it once.
        Case{"same_change_both", kBase, "l1\nl2\nSAME\nl4\nl5\nl6\nl7\nl8\n",
             "l1\nl2\nSAME\nl4\nl5\nl6\nl7\nl8\n", false, false},
        Case{"same_change_and_another", kBase, "l1\nl2\nSAME\nl4\nl5\nl6\nmine7\nl8\n",
             "l1\nl2\nSAME\nl4\nl5\nl6\nl7\nl8\n", false, false},
        Case{"overlap", kBase, "l1\nl2\nl3\nmine\nl5\nl6\nl7\nl8\n",
             "l1\nl2\nl3\ntheirs\nl5\nl6\nl7\nl8\n", true, true},
        Case{"crlf_clean", "a\r\nb\r\nc\r\nd\r\ne\r\n", "A\r\nb\r\nc\r\nd\r\ne\r\n",
             "a\r\nb\r\nc\r\nd\r\nE\r\n", false, true},
        Case{"crlf_overlap", "a\r\nb\r\nc\r\n", "a\r\nmine\r\nc\r\n", "a\r\ntheirs\r\nc\r\n", true,
             false},
        Case{"no_final_break_clean", "a\nb\nc\nd\ne", "A\nb\nc\nd\ne", "a\nb\nc\nd\nE", false,
             true},
        Case{"no_final_break_overlap", "a\nb\nlast", "a\nb\nmine", "a\nb\ntheirs", true, false},
        Case{"empty_base_both_add", "", "mine\n", "theirs\n", true, true},
        Case{"empty_base_same_add", "", "same\n", "same\n", false, false},
        Case{"empty_base_one_adds", "", "", "theirs\n", false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kovrin::app
