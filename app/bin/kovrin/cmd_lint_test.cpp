/*
 * Checks the path helpers by direct calls and the rest by running the program in a temporary
 * folder and comparing its status, stdout, stderr and the files left on disk. Small builders
 * supply question sources and the expected summary line, so a change to the report wording or
 * colours has to be repeated here. Many tests run the program several times over the same folder,
 * first without and then with --write, and rely on that order. The last test compares the separate
 * lint binary with the lint subcommand.
 */
#include "app/bin/kovrin/cmd_lint.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/bin/kovrin/test_support.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// A question with no finding at all.
std::string clean_question(std::string_view id) {
  // Doubled braces come out as single ones. The id is a parameter so that a test can give two
  // files the same one.
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{{question}}\n求 $1+1$ 的值。\n\\end{{question}}\n",
      id);
}

// An old-form source: no META block, numbered sub-questions in an enumerate list.
const std::string kOldSource =
    "\\begin{question}\n已知函数 $f(x)=x^2$。\n\\begin{enumerate}\n"
    "\\item 求 $f(1)$。\n\\begin{solution}1\\end{solution}\n"
    "\\item 求 $f(2)$。\n\\begin{solution}4\\end{solution}\n"
    "\\end{enumerate}\n\\end{question}\n";

// The start of the line for a file without findings; the display name follows directly.
const std::string kGreen = "\x1b[32m✓\x1b[0m ";

// Spells out the summary line with its colour codes, so tests can compare whole outputs. The
// arguments stand in the order in which they are printed.
std::string summary(int files, int errors, int warnings, int infos) {
  return fmt::format(
      "扫描 {} 个文件：\x1b[31m{} 错误\x1b[0m，\x1b[33m{} 告警\x1b[0m，\x1b[36m{} 提示\x1b[0m。\n",
      files, errors, warnings, infos);
}

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  // N includes the terminating NUL that the compiler adds, hence N - 1. Building the string from
  // the pointer alone would stop at the first embedded NUL.
  return std::string(s, N - 1);
}

// Runs the subcommand with cwd as the working folder, which keeps the temporary folder's own name
// out of the expected output: files appear as "./ok.kvq".
RunResult lint_in(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "lint");
  return run_kovrin(args, {cwd, {}});
}

TEST(ComparePathComponents, ComponentWiseNotByteWise) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"a/b/z.kvq", "a/b.kvq", -1},  // "b" < "b.kvq" although "/" > "." as bytes
      {"a/b", "a/b/c", -1},         {"a//b", "a/b", 0}, {"a/./b", "a/b", 0}, {"dir/", "dir", 0},
      {"./a.kvq", "a.kvq", -1},  // a leading "." is a component of its own
      {"./a.kvq", ".//a.kvq", 0},   {"b", "a", 1},      {"", "", 0},
  };
  for (const Case& c : cases) {
    // Checked in both directions, since a sort needs swapped arguments to give the opposite sign;
    // a result of 0 stays 0.
    EXPECT_EQ(compare_path_components(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_path_components(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(SortAndDedupPaths, SortsAndDropsEqualPaths) {
  // Two pairs name the same file in different spellings, so six paths shrink to four. "x/y.kvq"
  // stands before "x/./y.kvq" and is the spelling that remains. It also sorts ahead of "x.kvq",
  // because the component "x" is less than "x.kvq".
  std::vector<fs::path> v{"b.kvq", "./a.kvq", "x/y.kvq", ".//a.kvq", "x.kvq", "x/./y.kvq"};
  sort_and_dedup_paths(v);
  EXPECT_EQ(v, (std::vector<fs::path>{"./a.kvq", "b.kvq", "x/y.kvq", "x.kvq"}));
}

TEST(DisplayName, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(display_name("题/a.kvq"), "题/a.kvq");
  // The single byte 0xFF is replaced by the three bytes that encode U+FFFD.
  EXPECT_EQ(display_name("a\xff.kvq"), "a\xEF\xBF\xBD.kvq");
}

TEST(LintCli, CleanFileAndSummary) {
  TempDir tmp;
  write_file(tmp.path() / "ok.kvq", clean_question("q-ok"));
  // No path is given, so the default "." applies and shows up as the "./" prefix in the output.
  auto r = lint_in(tmp.path(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kGreen + "./ok.kvq\n\n" + summary(1, 0, 0, 0));
  EXPECT_EQ(r.err, "");

  auto j = lint_in(tmp.path(), {"--json"});
  EXPECT_EQ(j.status, 0);
  // Clean files are listed in the text report but not in JSON, where the array stays empty.
  EXPECT_EQ(j.out, "[]\n");
}

// The first run must leave the file alone and the second must rewrite it, so the content is
// compared after both.
TEST(LintCli, ByteOrderMarkIsAWarningAndOnlyWriteRemovesIt) {
  TempDir tmp;
  const fs::path f = tmp.path() / "bom.kvq";
  const std::string body = clean_question("q-bom");
  write_file(f, "\xEF\xBB\xBF" + body);
  ::chmod(f.c_str(), 0640);

  auto r = lint_in(tmp.path(), {"."});
  EXPECT_EQ(r.status, 0);
  // The six spaces after the label are a separator, the empty four-character line column and
  // another separator. The rule code is padded to seven characters.
  EXPECT_EQ(r.out,
            "\x1b[1m./bom.kvq\x1b[0m\n"
            "  \x1b[33mWARN \x1b[0m      V-ENC   含 UTF-8 BOM（可自动修复）\n"
            "\n" +
                summary(1, 0, 1, 0) + "有可自动修复项（CRLF/BOM）；加 --write 落盘。\n");
  EXPECT_EQ(read_file(f), "\xEF\xBB\xBF" + body);

  struct stat before {};
  ::stat(f.c_str(), &before);
  auto w = lint_in(tmp.path(), {"--write"});
  EXPECT_EQ(w.status, 0);
  // The warning is still counted in the run that removes the mark, because findings describe the
  // file as it was read.
  EXPECT_TRUE(w.out.ends_with(summary(1, 0, 1, 0) + "已修复 CRLF/BOM 并写入 1 个文件。\n"))
      << w.out;
  EXPECT_EQ(read_file(f), body);
  struct stat after {};
  ::stat(f.c_str(), &after);
  // The new file is created while the old one still exists, so their inode numbers must differ.
  // Writing in place would have kept the number.
  EXPECT_NE(before.st_ino, after.st_ino) << "rewritten by replacing, not in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "permission bits are kept";
  // The temporary file is created in this same folder, so a leftover would raise the count to 2.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(LintCli, CarriageReturnsAreFixedOnlyWithWrite) {
  TempDir tmp;
  const fs::path f = tmp.path() / "crlf.kvq";
  std::string lf = clean_question("q-crlf");
  std::string crlf;
  // Puts a carriage return before every line feed and copies the other characters as they are.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(f, crlf);

  // The finding is a warning, so the status stays 0, and it concerns the whole file, so the line
  // is 0.
  auto j = lint_in(tmp.path(), {"--json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out, R"([{"file":"./crlf.kvq","rule":"V-ENC","level":"warning","line":0,)"
                   R"("msg":"含 CR/CRLF 换行，应为 LF（可自动修复）"}])"
                   "\n");
  EXPECT_EQ(read_file(f), crlf);

  auto w = lint_in(tmp.path(), {"--json", "--write"});
  EXPECT_EQ(w.out, j.out) << "JSON mode prints only the JSON line, also when writing";
  // The fix restores the exact source from which the CRLF form was made, with no other byte
  // changed.
  EXPECT_EQ(read_file(f), lf);
}

// One --write run over six awkward files shows that a bad one neither stops the others nor gets
// rewritten. The status is 1 because three of them are not valid UTF-8.
TEST(LintCli, BadInputNeverCrashesOrWrites) {
  TempDir tmp;
  // Two entries go through bytes() since they contain NULs. In the last one, removing the three
  // mark bytes leaves 0xE9 before a carriage return, which is not UTF-8, so neither the mark nor
  // the line end may be touched.
  const std::pair<std::string, std::string> files[] = {
      {"bin.kvq", bytes("\x7f"
                        "ELF\x02\x01\x01\x00\xff\xfe\x80")},
      {"latin1.kvq", "\xd6\xd0\xce\xc4 caf\xe9\n"},
      {"empty.kvq", ""},
      {"nul.kvq", bytes("\\begin{question}\0\0\x01\\end{question}")},
      {"bom-only.kvq", "\xEF\xBB\xBF"},
      {"bom-latin1.kvq", "\xEF\xBB\xBF\xe9\r\n"},
  };
  for (const auto& [name, bytes] : files) write_file(tmp.path() / name, bytes);
  // A link back to the folder itself. The total of 6 checked below shows that the scan neither
  // loops through it nor counts files twice.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "loop");

  auto r = lint_in(tmp.path(), {"--write"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string enc_error =
      "  \x1b[31mERROR\x1b[0m      V-ENC   含非 UTF-8 字节（请在文本编辑器里另存为 UTF-8）\n";
  EXPECT_NE(r.out.find("\x1b[1m./bin.kvq\x1b[0m\n" + enc_error), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\x1b[1m./latin1.kvq\x1b[0m\n" + enc_error), std::string::npos);
  EXPECT_NE(r.out.find("\x1b[1m./bom-latin1.kvq\x1b[0m\n" + enc_error), std::string::npos)
      << "a BOM in front of bytes that are not UTF-8 is not fixed";
  EXPECT_NE(r.out.find("\n扫描 6 个文件："), std::string::npos);

  // Files that are not UTF-8 and files without a safe fix stay byte for byte.
  for (const auto& [name, bytes] : files) {
    // The one file here with a possible fix: without its mark nothing remains, so it ends up
    // empty, as checked after the loop.
    if (name == "bom-only.kvq") continue;
    EXPECT_EQ(read_file(tmp.path() / name), bytes) << name;
  }
  EXPECT_EQ(read_file(tmp.path() / "bom-only.kvq"), "");
}

TEST(LintCli, FilesThatCannotBeReadAreReportedAndCounted) {
  TempDir tmp;
  write_file(tmp.path() / "ok.kvq", clean_question("q-ok"));
  // A FIFO would block a plain read for ever.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.kvq").c_str(), 0644), 0);
  auto r = lint_in(tmp.path(), {});
  // A file that cannot be read is no finding, so the status stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "读取失败 ./pipe.kvq: 不是普通文件\n");
  // The pipe counts towards the 2 scanned files but has no line of its own in the report.
  EXPECT_EQ(r.out, kGreen + "./ok.kvq\n\n" + summary(2, 0, 0, 0));

  // Root may read a file whatever its permission bits say, so the expected failure would not
  // occur.
  if (::geteuid() != 0) {
    write_file(tmp.path() / "locked.kvq", clean_question("q-locked"));
    ::chmod((tmp.path() / "locked.kvq").c_str(), 0);
    auto l = lint_in(tmp.path(), {"locked.kvq"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "读取失败 locked.kvq: Permission denied\n");
    // With no report to print, the output begins with the blank line that precedes the summary.
    EXPECT_EQ(l.out, "\n" + summary(1, 0, 0, 0));
  }
}

TEST(LintCli, MissingPathsAndOptionLikeTextsFindNothing) {
  TempDir tmp;
  write_file(tmp.path() / "ok.kvq", clean_question("q-ok"));
  // Option names are matched exactly, so "-x" and "--JSON" are taken as paths. They also keep the
  // default "." from being added, which is why ok.kvq is not found and the count is 0.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-x"}, std::vector<std::string>{"nope", ""},
        std::vector<std::string>{"--JSON"}}) {
    auto r = lint_in(tmp.path(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n" + summary(0, 0, 0, 0));
    EXPECT_EQ(r.err, "");
  }
}

TEST(LintCli, RepeatedPathsCountOnceAndIdsAreSharedAcrossFiles) {
  TempDir tmp;
  write_file(tmp.path() / "a.kvq", clean_question("q-same"));
  write_file(tmp.path() / "b.kvq", clean_question("q-same"));
  // Each "." finds both files and "./a.kvq" adds one more, five hits for two files. After sorting,
  // a.kvq is checked first, so the duplicate id is reported on b.kvq and just once.
  auto r = lint_in(tmp.path(), {"--json", ".", ".", "./a.kvq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"([{"file":"./b.kvq","rule":"V-ID","level":"error","line":0,)"
                   R"("msg":"id 重复：`q-same`（另见 ./a.kvq）"}])"
                   "\n");
  // The text summary confirms the count of 2, which the JSON output does not show.
  auto h = lint_in(tmp.path(), {".", "."});
  EXPECT_NE(h.out.find(summary(2, 1, 0, 0)), std::string::npos) << h.out;
}

TEST(LintCli, HelpWinsWherEverItStands) {
  TempDir tmp;
  write_file(tmp.path() / "bom.kvq", "\xEF\xBB\xBF" + clean_question("q"));
  // The switch is tried after --write and a path, in its short form, and under the other
  // subcommand.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"lint", "--write", ".", "--help"},
        std::vector<std::string>{"lint", "-h"}, std::vector<std::string>{"migrate", "--help"}}) {
    auto r = run_kovrin(args, {tmp.path(), {}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lint_help_text());
    // Counted in bytes, not characters; the Chinese text takes three bytes a character.
    EXPECT_EQ(r.out.size(), 934u);
  }
  // The first run had --write as well, so the mark would be gone if help did not come before the
  // lint.
  EXPECT_TRUE(read_file(tmp.path() / "bom.kvq").starts_with("\xEF\xBB\xBF"));
}

TEST(LintCli, FindingsWithLinesAndLongRuleCodes) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "q1/assets");
  write_file(tmp.path() / "q1/assets/stray.png", "png");
  write_file(tmp.path() / "q1/source.kvq",
             "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
             "\\usepackage{amsmath}\n\\begin{question}\n求值。\n\\end{question}\n");
  auto r = lint_in(tmp.path(), {"--check-assets", "q1"});
  EXPECT_EQ(r.status, 1);
  // "L6" is padded to four characters, while V-PREAMBLE is longer than its seven-character column
  // and just pushes the message to the right.
  EXPECT_NE(r.out.find("  \x1b[31mERROR\x1b[0m   L6 V-PREAMBLE 题文件不应包含导言区命令 "
                       "`\\usepackage`"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \x1b[36mINFO \x1b[0m      V-ASSET-ORPHAN assets/ 下未被引用的文件："
                       "`stray.png`\n"),
            std::string::npos)
      << r.out;
  // One file with one error and one info finding; the error alone makes the status 1.
  EXPECT_NE(r.out.find(summary(1, 1, 0, 1)), std::string::npos);

  auto plain = lint_in(tmp.path(), {"q1"});
  EXPECT_EQ(plain.out.find("V-ASSET-ORPHAN"), std::string::npos)
      << "orphan files are reported only with --check-assets";
  // The same findings in JSON, where the one without a line has 0.
  auto j = lint_in(tmp.path(), {"--json", "--check-assets", "q1"});
  EXPECT_NE(j.out.find(R"("rule":"V-ASSET-ORPHAN","level":"info","line":0)"), std::string::npos);
  EXPECT_NE(j.out.find(R"("rule":"V-PREAMBLE","level":"error","line":6)"), std::string::npos);
}

TEST(LintCli, CheckAssetsReportsExactlyTheUnreferencedEntries) {
  TempDir tmp;
  const fs::path q = tmp.path() / "q";
  // References come in several forms: a META media list with three paths, an image path with a
  // folder, a name without extension, and one inside a comment.
  write_file(q / "source.kvq",
             "%%KOVRIN-META v=0.1\n%% id: q-assets\n%% type: 解答题\n%% subject: 数学\n"
             "%% media: [assets/fig.png, ../up.png, Case.png]\n%%END-META\n"
             "\\begin{question}\n见图 \\includegraphics[width=3cm]{img/g.png} 与 "
             "\\includegraphics{plain}。\n% \\includegraphics{commented.png}\n"
             "\\end{question}\n");
  // Four of these ten count as used: fig.png from the META list, g.png by its file name although
  // the text says img/, and the .mediaref beside each. The other six are orphans: "plain" does not
  // match plain.png, "Case.png" does not match case.png, "../up.png" lies outside assets, the
  // commented image does not count, and two names appear nowhere.
  for (auto name : {"fig.png", "fig.png.mediaref", "g.png", "g.png.mediaref", "plain.png",
                    "commented.png", "case.png", ".DS_Store", "up.png", "with space.png"})
    write_file(q / "assets" / name, "x");
  // A file named "assets" is no assets folder.
  write_file(tmp.path() / "q2/source.kvq", clean_question("q-two"));
  write_file(tmp.path() / "q2/assets", "x");

  auto r = lint_in(tmp.path(), {"--json", "--check-assets"});
  std::vector<std::string> orphans;
  const std::string prefix =
      R"("rule":"V-ASSET-ORPHAN","level":"info","line":0,"msg":"assets/ 下未被引用的文件：`)";
  // Cuts the name out between the backticks of each orphan finding, then goes on searching behind
  // it.
  for (std::size_t at = r.out.find(prefix); at != std::string::npos;
       at = r.out.find(prefix, at + 1)) {
    std::size_t start = at + prefix.size();
    orphans.push_back(r.out.substr(start, r.out.find('`', start) - start));
    // Ties the finding to its file: the nearest object start before it must be the one that names
    // ./q/source.kvq.
    EXPECT_EQ(r.out.rfind(R"({"file":"./q/source.kvq")", at), r.out.rfind('{', at));
  }
  // Sorted so that the comparison does not depend on the order in which the folder is listed.
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (std::vector<std::string>{".DS_Store", "case.png", "commented.png",
                                               "plain.png", "up.png", "with space.png"}))
      << r.out;
  EXPECT_EQ(r.status, 0) << "info and warnings do not fail the run";
}

// Three runs over one file form a sequence: the dry run proposes, the second run writes, and the
// third finds nothing to do, so migrating is repeatable.
TEST(MigrateCli, DryRunThenWriteThenNothingLeft) {
  TempDir tmp;
  const fs::path f = tmp.path() / "数学/func-01.kvq";
  write_file(f, kOldSource);

  auto dry = run_kovrin({"migrate", "."}, {tmp.path(), {}});
  EXPECT_EQ(read_file(f), kOldSource) << "nothing is written without --write";
  EXPECT_NE(dry.out.find("\n\x1b[1m迁移建议（dry-run，加 --write 落盘后用 git diff 复核）\x1b[0m\n"
                         "  ./数学/func-01.kvq\n    \x1b[36m·\x1b[0m "),
            std::string::npos)
      << dry.out;
  // A dry run counts the listed files, whereas the run with --write counts those actually stored.
  EXPECT_TRUE(dry.out.ends_with("\n共 1 个文件可迁移；加 --write 落盘。\n")) << dry.out;

  auto w = run_kovrin({"migrate", ".", "--write"}, {tmp.path(), {}});
  EXPECT_NE(w.out.find("\n\x1b[1m迁移（已应用）\x1b[0m\n"), std::string::npos) << w.out;
  EXPECT_TRUE(w.out.ends_with("\n已迁移并写入 1 个文件。\n")) << w.out;
  const std::string migrated = read_file(f);
  EXPECT_NE(migrated, kOldSource);
  EXPECT_NE(migrated.find("%%KOVRIN-META"), std::string::npos);
  EXPECT_NE(migrated.find("\\begin{problem}"), std::string::npos);

  auto again = run_kovrin({"migrate", "."}, {tmp.path(), {}});
  EXPECT_TRUE(again.out.ends_with("\n迁移：无文件需要变更。\n")) << again.out;
  // Migrated text must not be picked up for migration again.
  EXPECT_EQ(read_file(f), migrated);
  // `migrate` is `lint --fix`: the same run gives the same output.
  EXPECT_EQ(run_kovrin({"lint", "--fix", "."}, {tmp.path(), {}}).out, again.out);
}

TEST(MigrateCli, WriteKeepsTheTeachersTextAndRefusesWhatWouldLoseSome) {
  TempDir tmp;
  // Text before the first item and a commented-out item survive the rewrite.
  const fs::path kept = tmp.path() / "kept.kvq";
  write_file(kept,
             "\\begin{question}\n材料\n\\begin{enumerate}[(1)]\n下面两问任选其一作答。\n"
             "\\item 甲 \\paren\n% \\item 丙（删去）\n\\item 乙\n\\end{enumerate}\n"
             "\\end{question}\n");
  // An item inside a brace group cannot be cut out of it.
  const std::string grouped =
      "\\begin{question}\r\n\\begin{enumerate}{\\small \\item 甲 \\paren \\item 乙}"
      "\\end{enumerate}\r\n\\end{question}\r\n";
  const fs::path refused = tmp.path() / "grouped.kvq";
  write_file(refused, grouped);

  // Both files go through the same run, so refusing one must not keep the other from being
  // written.
  auto w = run_kovrin({"migrate", "--write", "."}, {tmp.path(), {}});
  const std::string text = read_file(kept);
  // The loose sentence moves ahead of the first problem, the list's option "[(1)]" disappears with
  // the list, and the commented-out item stays inside the problem it followed.
  EXPECT_NE(text.find("\\begin{question}\n材料\n下面两问任选其一作答。\n\n"
                      "\\begin{problem}\n甲 \\paren\n% \\item 丙（删去）\n\\end{problem}\n\n"
                      "\\begin{problem}\n乙\n\\end{problem}\n\n\\end{question}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_file(refused), grouped) << "not even its line ends are rewritten";
  EXPECT_EQ(w.err,
            "未迁移 ./grouped.kvq: enumerate 无法无损改写为 problem（\\item 位于花括号组内），"
            "文件未改动\n");
  EXPECT_TRUE(w.out.ends_with("\n已迁移并写入 1 个文件。\n")) << w.out;
  EXPECT_NE(w.out.find("  ./kept.kvq\n"), std::string::npos) << w.out;
  // The two leading spaces matter: they match an entry of the migration list, whereas the lint
  // part puts a colour code before a file name. A refused file is missing from that list.
  EXPECT_EQ(w.out.find("  ./grouped.kvq\n"), std::string::npos) << w.out;
}

TEST(MigrateCli, MigrationWithCarriageReturnsIsWrittenOnceWithLineFeeds) {
  TempDir tmp;
  const fs::path f = tmp.path() / "old.kvq";
  std::string crlf;
  for (char c : kOldSource) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Three reasons to rewrite meet in one file: the mark, the carriage returns and the old form. A
  // single write has to settle them all.
  write_file(f, "\xEF\xBB\xBF" + crlf);

  auto w = run_kovrin({"lint", "--fix", "--write", "old.kvq"}, {tmp.path(), {}});
  const std::string written = read_file(f);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
  EXPECT_NE(written.find("%%KOVRIN-META"), std::string::npos);
  // The file counts as migrated alone, so the line about repaired line ends and marks must be
  // absent.
  EXPECT_EQ(w.out.find("已修复 CRLF/BOM"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("已迁移并写入 1 个文件。"), std::string::npos) << w.out;
}

TEST(MigrateCli, LegacyTexFilesOnlyWithTheirSwitch) {
  TempDir tmp;
  write_file(tmp.path() / "old.tex", kOldSource);
  // Without the switch a .tex file is not even collected: the total is 0 and the file stays as it
  // was despite --write.
  auto without = run_kovrin({"migrate", "--write"}, {tmp.path(), {}});
  EXPECT_NE(without.out.find(summary(0, 0, 0, 0)), std::string::npos);
  EXPECT_EQ(read_file(tmp.path() / "old.tex"), kOldSource);
  // The switch widens the scan, and --write then applies to the .tex files as to any other.
  auto with = run_kovrin({"migrate", "--write", "--legacy-tex"}, {tmp.path(), {}});
  EXPECT_NE(with.out.find("已迁移并写入 1 个文件。"), std::string::npos) << with.out;
  EXPECT_NE(read_file(tmp.path() / "old.tex"), kOldSource);
}

}  // namespace
}  // namespace kovrin::cli

namespace kovrin::cli {
namespace {

// Runs both programs with the same arguments over files that produce findings and expects equal
// status and output in JSON, text and help mode.
TEST(LintAlias, KovrinLintBehavesAsKovrinLint) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "a.kvq", "\xEF\xBB\xBF%%KOVRIN-META v=0.1\n%%END-META\n");
  testing::write_file(tmp.path() / "b.kvq", "not a question\r\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json", "."}, std::vector<std::string>{"."},
        std::vector<std::string>{"--help"}}) {
    // The subcommand name goes to the main program only; the alias receives the bare arguments.
    std::vector<std::string> with_sub{"lint"};
    with_sub.insert(with_sub.end(), args.begin(), args.end());
    auto direct = testing::run_kovrin(with_sub, {tmp.path(), {}});
    testing::RunOptions alias_opt{tmp.path(), {}};
    // The path of the second binary comes from a macro that has to be defined when this test is
    // compiled.
    alias_opt.binary = KOVRIN_LINT_ALIAS_BINARY;
    auto alias = testing::run_kovrin(args, alias_opt);
    EXPECT_EQ(alias.status, direct.status);
    EXPECT_EQ(alias.out, direct.out);
    EXPECT_EQ(alias.err, direct.err);
    // Two programs that both print nothing would also compare equal, so some output is required.
    EXPECT_FALSE(direct.out.empty());
  }
}

}  // namespace
}  // namespace kovrin::cli
