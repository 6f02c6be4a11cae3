/*
 * Calls the save, restore and backup listing functions directly on a library in a temporary
 * folder, with plain functions in the role of the plug-ins. The fixture writes and indexes one
 * question and loads that index into the search state, which the save locks to find the file to
 * replace. A save checks the library path, runs the hook, checks the text that comes back, and
 * then replaces the file, keeps the old text as a backup and reindexes. The cases therefore look
 * at the reply, the question file and the backup folder together: a refusal must leave the last
 * two alone, while a failed reindex comes after the write.
 */
#include "app/save/save.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/index/storage.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/file_size_limit.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::as_command;
using testing::read_file;
using testing::write_file;

std::string question(std::string_view id, std::string_view body = "题干") {
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) +
         "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n" +
         std::string(body) + "\n\\end{question}\n";
}

std::string key_of(std::string_view id) { return "items/" + std::string(id) + ".q/source.kvq"; }

// Backup names are seconds padded to 20 digits, so sorting them as text also sorts them by time:
// 1700000000 gives 00000000001700000000. The fake clock takes milliseconds, a thousand times that
// number.
std::string stamp(std::uint64_t seconds) { return fmt::format("{:020}", seconds); }

class SaveQuestion : public ::testing::Test {
 protected:
  // The question is indexed before load() moves the index into the state. An ASSERT that fails
  // inside put() or load() ends just that helper, not SetUp.
  void SetUp() override {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    lib = made->path;
    put("q-1", question("q-1", "旧题干"));
    load(lib);
  }

  // Writes a question file and indexes it as the scan does.
  void put(std::string_view id, const std::string& text, const std::string& root = "") {
    // An empty root means the fixture's own library; another root lets a test fill a second
    // library.
    const fs::path r = root.empty() ? fs::path(lib) : fs::path(root);
    write_file(r / key_of(id), text);
    // Opens the library's index anew and leaves the search state alone. A question put after
    // load() is still seen by a save, as the duplicate test relies on, because both work on the
    // same library's index.
    auto index = open_library_index(r);
    ASSERT_TRUE(index.has_value()) << index.error();
    std::vector<std::string> texts;
    push_if_question_source(text, texts);
    auto done = reindex_file(*index, r / key_of(id), key_of(id), text, texts);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Replaces whatever index the state held. The lock is a temporary that ends with the assignment,
  // so a following save can take it.
  void load(const std::string& root) {
    auto index = open_library_index(root);
    ASSERT_TRUE(index.has_value()) << index.error();
    **state.lock() = std::move(*index);
  }

  fs::path file(std::string_view id) const { return fs::path(lib) / key_of(id); }
  fs::path backups(std::string_view id) const { return question_backup_dir(lib, id); }

  // Goes through the fixture's counting hook. Tests that need a hook of their own call
  // save_question themselves.
  std::expected<SaveQuestionResult, AppError> save(const std::string& id,
                                                   const std::string& content) {
    return save_question(id, content, lib, state, hook);
  }

  // First member, so it is destroyed last, after the state whose index lies inside this folder.
  testing::TempDir dir;
  std::string lib;
  SearchState state;
  int hook_calls = 0;
  // Counts its calls and checks the hook name and library on each, then hands the text on
  // unchanged. The count lets a test tell whether a refusal came before or after the hook.
  PluginTextHook hook = [this](std::string_view name, const fs::path& library,
                               const json::Value& payload, std::string_view member) {
    ++hook_calls;
    EXPECT_EQ(name, "question.beforeSave");
    EXPECT_EQ(library, fs::path(lib));
    return passthrough_plugin_text_hook(name, library, payload, member);
  };
};

TEST_F(SaveQuestion, WritesTheTextKeepsTheOldOneAndReindexes) {
  kovrin::ScopedFakeClock clock(1700000000000);
  const std::string text = question("q-1", "新题干");
  auto reply = save("q-1", text);
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  // The clock stands at 1700000000000 ms, so the backup is named after second 1700000000.
  const std::string backup = (backups("q-1") / (stamp(1700000000) + ".kvq")).string();
  // Compares the whole reply, so an unexpected extra member such as lintWarnings or backupFailure
  // would fail here.
  EXPECT_EQ(respond_save_question_result(*reply).value(),
            R"({"id":"q-1","file":"items/q-1.q/source.kvq","backupPath":")" + backup +
                R"(","reindexed":true,"skipped":0,"duplicateOf":[]})");
  EXPECT_EQ(read_file(file("q-1")), text);
  EXPECT_EQ(read_file(backup), question("q-1", "旧题干"));
  EXPECT_EQ(hook_calls, 1);

  // The lock must stay held while the statement reads through the index's connection; declared
  // before the statement, it is also released after it.
  auto held = state.lock();
  auto st = testing_conn((*held)->value()).prepare("SELECT content_hash FROM docs WHERE qid='q-1'");
  ASSERT_TRUE(*st->step());
  // The hash is taken over the trimmed text, although the file keeps its final newline.
  EXPECT_EQ(*st->read_text(0), question_content_hash(trim(text)));
}

TEST_F(SaveQuestion, ReportsOtherQuestionsWithTheSameContent) {
  // q-2 is indexed with the body that q-1 is about to get. The reply names q-2 but not q-1 itself,
  // whose own row has the same content by then.
  put("q-2", question("q-2", "同一题"));
  auto reply = save("q-1", question("q-1", "同一题"));
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  EXPECT_EQ(reply->duplicate_of, std::vector<std::string>{"q-2"});
}

// A picture the paper would not find, or could not read at all, is said at the save, which
// still writes the text: the teacher may add or replace the picture after.
TEST_F(SaveQuestion, SaysWhichPicturesThePaperWillNotFind) {
  write_file(file("q-1").parent_path() / "assets" / "三角形.png",
             read_file(fs::path(KOVRIN_SOURCE_DIR) / "src/testdata/pictures/rgba8.png"));
  // The file exists under the right name but is no picture, which gives a different message from a
  // missing file.
  write_file(file("q-1").parent_path() / "assets" / "坏图.png", "not a picture");
  const struct {
    std::string body;
    std::string reply_tail;
  } cases[] = {
      {"如图\\includegraphics[width=4cm]{三角形.png}", R"("duplicateOf":[]})"},
      {"如图\\includegraphics{三角形.png}\n再看\\includegraphics{tri.png}",
       R"("duplicateOf":[],"lintWarnings":[{"rule":"V-ASSET-EXIST","severity":"warning",)"
       R"("line":8,"message":"\\includegraphics 引用的图片缺失：`tri.png`（应在题目目录或 )"
       R"(assets/ 下）"}]})"},
      {"如图\\includegraphics{坏图.png}",
       R"("duplicateOf":[],"lintWarnings":[{"rule":"V-ASSET-EXIST","severity":"warning",)"
       R"("line":7,"message":"\\includegraphics 引用的图片无法读取：`坏图.png`（不是 PNG 或 JPEG )"
       R"(图片，导出试卷时无法排版；请换成能打开的图片）"}]})"},
  };
  for (const auto& c : cases) {
    const std::string text = question("q-1", c.body);
    auto reply = save("q-1", text);
    ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
    EXPECT_TRUE(respond_save_question_result(*reply).value().ends_with(c.reply_tail))
        << respond_save_question_result(*reply).value();
    // A warning does not hold back the write.
    EXPECT_EQ(read_file(file("q-1")), text);
  }
}

TEST_F(SaveQuestion, RefusesBadTextsAndWritesNothing) {
  // One valid META block followed by a second environment, so the count of questions is what is
  // refused, not the id.
  const std::string two = question("q-1") + "\\begin{question}\n再来\n\\end{question}\n";
  // The subject line is missing. The id matches and there is one question, so this text gets past
  // the checks on form and fails at lint.
  const std::string lint_error =
      "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 解答题\n%%END-META\n\\begin{question}\n题\n"
      "\\end{question}\n";
  // The detail is matched by its start, since the lint message goes on with the findings. An id
  // made of blanks counts as missing, not as a different id, which is why question("  ") and
  // question("q-9") expect different words.
  const struct {
    std::string text;
    std::string code;
    std::string detail_start;
  } cases[] = {
      {"\\begin{question}\n题\n\\end{question}\n", "E-FILE-MISSINGID",
       "新内容缺 META 块的首行 `%%KOVRIN-META v=0.1`（应在第 1 行），写盘后格式残缺；请补齐后重试"},
      // The first line lost: the block's other lines and its end are there.
      {"%% id: q-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n题\n"
       "\\end{question}\n",
       "E-FILE-MISSINGID",
       "新内容缺 META 块的首行 `%%KOVRIN-META v=0.1`（应在第 1 行），写盘后格式残缺；请补齐后重试"},
      {"%%KOVRIN-META v=0.1\n%% id: q-1\n\\begin{question}\n题\n\\end{question}\n",
       "E-FILE-MISSINGID", "新内容 META 块缺 `%%END-META` 闭合标记"},
      {question("  "), "E-FILE-MISSINGID",
       "新内容缺 META id（`%% id:`），无法保存为 id=q-1；请补 id 后重试"},
      {question("q-9"), "E-FILE-MISSINGID",
       "新内容的 META id 是 `q-9`，与目标 id `q-1` 不一致；改名应走「另存」流程"},
      {two, "E-FILE-MULTI-Q",
       "新内容含 2 个及以上 \\begin{question} "
       "环境，疑似「一文件多题」残留格式；请拆分成多次单题保存"},
      {lint_error, "E-FILE-LINT", "保存的内容含有 lint error（"},
  };
  // Read once before the loop: each refusal has to leave these same bytes, so a write by an early
  // case would show in the later ones too.
  const std::string before = read_file(file("q-1"));
  for (const auto& c : cases) {
    auto reply = save("q-1", c.text);
    ASSERT_FALSE(reply.has_value()) << c.text;
    std::string code, detail;
    // A refusal may come as either kind of error, and both carry a code and a detail; the test
    // accepts the two alike.
    if (const auto* cmd = std::get_if<AppError::Command>(&reply.error().value)) {
      code = cmd->code;
      detail = cmd->detail;
    } else if (const auto* ev = std::get_if<AppError::FileEvent>(&reply.error().value)) {
      code = ev->code;
      detail = ev->detail;
    }
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    EXPECT_EQ(read_file(file("q-1")), before);
  }
  // Checked after the whole loop: not one of the refusals got as far as making a backup.
  EXPECT_FALSE(fs::exists(backups("q-1")));
  // The code the command declares, under the key its row of the code table gives.
  auto multi = save("q-1", two);
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(as_command(multi.error()).message_key, "errors.cmd.io");
}

// A refusal of a text that plug-ins rewrote keeps its own words and then names the plug-ins;
// a text the plug-ins left as it was, or a refusal that is not about the text, names none.
TEST_F(SaveQuestion, ARefusalOfARewrittenTextNamesThePlugins) {
  // Contents that the hook hands back below. Each breaks a different rule, so the note about
  // plug-ins is tried on each kind of refusal.
  const std::string two = question("q-1") + "\\begin{question}\n再来\n\\end{question}\n";
  const std::string lint_error =
      "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 解答题\n%%END-META\n\\begin{question}\n题\n"
      "\\end{question}\n";
  const std::string no_id = question("  ");
  const std::string note_upper = "（内容经插件 upper 的 question.beforeSave 钩子改写）";
  // The note needs two things: the hook reports at least one id, and its text differs from the
  // submitted one. "text the plug-ins kept" reports upper but returns no_id for no_id, and "no
  // plug-in changed it" changes the text but reports nobody, so neither gets the note. Several ids
  // are joined with "、", as in "a-plug、b-plug".
  const struct {
    const char* name;
    std::string submitted;
    std::string rewritten;
    std::vector<std::string> by;
    std::string detail;  // the whole detail, or its start when `exact` is false
    bool exact;
    std::string ends_with;
  } cases[] = {
      {"id lost",
       question("q-1", "新"),
       no_id,
       {"upper"},
       "新内容缺 META id（`%% id:`），无法保存为 id=q-1；请补 id 后重试" + note_upper,
       true,
       ""},
      {"id changed",
       question("q-1", "新"),
       question("Q-1"),
       {"upper"},
       "新内容的 META id 是 `Q-1`，与目标 id `q-1` 不一致；改名应走「另存」流程" + note_upper,
       true,
       ""},
      {"two questions",
       question("q-1", "新"),
       two,
       {"a-plug", "b-plug"},
       "新内容含 2 个及以上 \\begin{question} "
       "环境，疑似「一文件多题」残留格式；请拆分成多次单题保存"
       "（内容经插件 a-plug、b-plug 的 question.beforeSave 钩子改写）",
       true,
       ""},
      {"lint",
       question("q-1", "新"),
       lint_error,
       {"upper"},
       "保存的内容含有 lint error（",
       false,
       "），请修正后重试" + note_upper},
      {"text the plug-ins kept",
       no_id,
       no_id,
       {"upper"},
       "新内容缺 META id（`%% id:`），无法保存为 id=q-1；请补 id 后重试",
       true,
       ""},
      {"no plug-in changed it",
       question("q-1", "新"),
       no_id,
       {},
       "新内容缺 META id（`%% id:`），无法保存为 id=q-1；请补 id 后重试",
       true,
       ""},
  };
  const std::string before = read_file(file("q-1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ignores the payload and returns the case's text and ids. It refers to the loop's c, so it
    // must not be kept beyond this round.
    PluginTextHook rewriting = [&](std::string_view, const fs::path&, const json::Value&,
                                   std::string_view) -> std::expected<HookedText, AppError> {
      return HookedText(c.rewritten, c.by);
    };
    auto reply = save_question("q-1", c.submitted, lib, state, rewriting);
    ASSERT_FALSE(reply.has_value());
    std::string detail;
    if (const auto* cmd = std::get_if<AppError::Command>(&reply.error().value))
      detail = cmd->detail;
    else if (const auto* ev = std::get_if<AppError::FileEvent>(&reply.error().value))
      detail = ev->detail;
    // The lint findings stand in the middle of the detail, so that case fixes just the opening
    // words and the ending, where the note has to come last.
    if (c.exact) {
      EXPECT_EQ(detail, c.detail);
    } else {
      EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
      EXPECT_TRUE(detail.ends_with(c.ends_with)) << detail;
    }
    EXPECT_EQ(read_file(file("q-1")), before);
  }
  // A refusal that is not about the text (an id the library does not hold) names no plug-in.
  PluginTextHook upper = [](std::string_view, const fs::path&, const json::Value&,
                            std::string_view) -> std::expected<HookedText, AppError> {
    // The text carries the requested id and so passes the checks on the text; it also differs from
    // the submitted body. The note is left out here purely because the refusal is about the
    // library.
    return HookedText(question("q-404", "改"), {"upper"});
  };
  auto unknown = save_question("q-404", question("q-404"), lib, state, upper);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(as_command(unknown.error()).detail, "题库中找不到 id q-404");
}

TEST_F(SaveQuestion, LintRefusalListsTheErrorsOnly) {
  // An unsupported version and a missing subject are errors; a type word outside the list is
  // only a warning.
  const std::string text =
      "%%KOVRIN-META v=0.2\n%% id: q-1\n%% type: 奇怪题\n%%END-META\n\\begin{question}\n题\n"
      "\\end{question}\n";
  auto reply = save("q-1", text);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(as_command(reply.error()).code, "E-FILE-LINT");
  // Both errors are listed, joined by "；" and marked as belonging to the whole file. The odd type
  // word is missing from the list because it is a warning.
  EXPECT_EQ(as_command(reply.error()).detail,
            "保存的内容含有 lint error（V-SCHEMA（文件级）：不支持的 schema 版本 v=0.2（当前支持："
            "0.1）；V-REQ（文件级）：缺少必填字段：`subject`），请修正后重试");

  // Warnings alone never block a save; nor does a second environment inside a comment.
  const std::string warned =
      "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 奇怪题\n%% subject: 数学\n"
      "%%END-META\n\\begin{question}\n题\n\\end{question}\n"
      "% \\begin{question} left in a comment\n";
  EXPECT_TRUE(save("q-1", warned).has_value());
  // The text is stored as sent, including the comment after the last environment.
  EXPECT_EQ(read_file(file("q-1")), warned);
}

TEST_F(SaveQuestion, CurrentFileWithAByteOrderMark) {
  write_file(file("q-1"), "\xEF\xBB\xBF" + question("q-1", "旧"));
  auto reply = save("q-1", question("q-1", "新"));
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  // The byte order mark is dropped when the current file is read, so the backup starts directly
  // with the META line.
  EXPECT_EQ(read_file(reply->backup_path.value()), question("q-1", "旧"));

  // The literal is split after \x80 because c and d are hexadecimal digits and would otherwise be
  // read as part of the escape.
  write_file(file("q-1"), std::string("\xEF\xBB\xBF") +
                              "ab\x80"
                              "cd");
  auto bad = save("q-1", question("q-1", "再新"));
  ASSERT_FALSE(bad.has_value());
  const auto& ev = std::get<AppError::FileEvent>(bad.error().value);
  EXPECT_EQ(ev.code, "E-FILE-INVALID-UTF8");
  // Two offsets for the same byte: after the three bytes of the mark come a and b, so \x80 is at
  // index 2 of the text and at 3 + 2 = 5 in the file.
  EXPECT_EQ(ev.detail,
            "文件 items/q-1.q/source.kvq 含非 UTF-8 字节（偏移 5）：invalid utf-8 "
            "sequence of 1 bytes from index 2");
}

TEST_F(SaveQuestion, CurrentFileMustHoldTheRequestedId) {
  // The index still says that this file holds q-1, but the file on disk now holds q-7. The save
  // checks the file itself before replacing it, so another question is not overwritten.
  write_file(file("q-1"), question("q-7"));
  auto reply = save("q-1", question("q-1"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(as_command(reply.error()).detail, "items/q-1.q/source.kvq 中找不到 id q-1 的段");
  // This id is not in the index at all, so the refusal comes from the lookup and no file path is
  // named.
  auto unknown = save("q-5", question("q-5"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(as_command(unknown.error()).detail, "题库中找不到 id q-5");
}

TEST_F(SaveQuestion, TwoSavesInOneSecondGetDistinctBackups) {
  kovrin::ScopedFakeClock clock(1700000000000);
  auto first = save("q-1", question("q-1", "一"));
  auto second = save("q-1", question("q-1", "二"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->backup_path.value(), (backups("q-1") / (stamp(1700000000) + ".kvq")).string());
  // The clock does not move between the saves, so the name 1700000000 is taken and the second
  // backup gets the next number, 1700000001, instead of overwriting the first.
  EXPECT_EQ(second->backup_path.value(), (backups("q-1") / (stamp(1700000001) + ".kvq")).string());
  EXPECT_EQ(read_file(second->backup_path.value()), question("q-1", "一"));
}

TEST_F(SaveQuestion, RefusesWhileNoOrAnotherLibraryIsLoaded) {
  const std::string before = read_file(file("q-1"));
  **state.lock() = std::nullopt;
  auto unloaded = save("q-1", question("q-1", "新"));
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(as_command(unloaded.error()).code, "E-CMD-IO");
  EXPECT_EQ(as_command(unloaded.error()).detail, "题库尚未加载（先 scan_library）");
  // The hook has already run when the missing index is noticed, so the count is 1 even though
  // nothing is saved.
  EXPECT_EQ(hook_calls, 1);

  // Another library that also holds q-1 is loaded: its index must not route the write.
  auto other = create_library_at(dir.path().string(), "别的库", "数学", "高中", false);
  // The new library has a different name under the same parent folder, so it gets a folder of its
  // own.
  ASSERT_TRUE(other.has_value());
  put("q-1", question("q-1", "别处"), other->path);
  load(other->path);
  auto crossed = save("q-1", question("q-1", "新"));
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(as_command(crossed.error()).detail, "题库尚未加载（先 scan_library）");
  // Neither copy of q-1 may change: not the one in the requested library, nor the one that the
  // loaded index points to.
  EXPECT_EQ(read_file(file("q-1")), before);
  EXPECT_EQ(read_file(fs::path(other->path) / key_of("q-1")), question("q-1", "别处"));

  // The same library under another spelling of its path is accepted.
  load(lib + "/.");
  // The index was loaded with "/." at the end while the save passes the plain path, so comparing
  // the two as strings would refuse this.
  EXPECT_TRUE(save("q-1", question("q-1", "新")).has_value());
}

TEST_F(SaveQuestion, ChecksThePathAndRunsTheHookFirst) {
  auto missing = save_question("q-1", question("q-1"), lib + "/nope", state, hook);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(as_command(missing.error()).detail, "题库路径不存在：" + lib + "/nope");
  // The path is checked before the hook, so plug-ins are not run for a library that does not
  // exist.
  EXPECT_EQ(hook_calls, 0);

  PluginTextHook rewriting = [](std::string_view, const fs::path&, const json::Value& payload,
                                std::string_view) -> std::expected<std::string, AppError> {
    EXPECT_EQ(payload.find("qid")->as_string(), "q-1");
    return question("q-1", "插件改过");
  };
  // The submitted "anything" has no META block and would be refused. It passes because the checks
  // see the text that the hook returns.
  ASSERT_TRUE(save_question("q-1", "anything", lib, state, rewriting).has_value());
  EXPECT_EQ(read_file(file("q-1")), question("q-1", "插件改过"));

  PluginTextHook trapping = [](std::string_view, const fs::path&, const json::Value&,
                               std::string_view) -> std::expected<std::string, AppError> {
    return std::unexpected(known_code_error("E-PLUGIN-TIMEOUT", "插件超时"));
  };
  auto trapped = save_question("q-1", question("q-1"), lib, state, trapping);
  ASSERT_FALSE(trapped.has_value());
  // The host's error is the command's, as it is.
  EXPECT_EQ(as_command(trapped.error()).code, "E-PLUGIN-TIMEOUT");
  EXPECT_EQ(as_command(trapped.error()).message_key, "errors.legacy.plugin_timeout");
  EXPECT_EQ(as_command(trapped.error()).detail, "插件超时");
  // The failing hook ends the save before the write, so the file keeps the text from the step
  // before.
  EXPECT_EQ(read_file(file("q-1")), question("q-1", "插件改过"));

  // Without a plug-in a payload lacking the member is refused as a trap.
  auto missing_member =
      passthrough_plugin_text_hook("h", lib, json::Object{{"qid", "q"}}, "content");
  ASSERT_FALSE(missing_member);
  EXPECT_EQ(as_command(missing_member.error()).code, "E-PLUGIN-TRAP");
  EXPECT_EQ(as_command(missing_member.error()).message_key, "errors.legacy.plugin_trap");
  EXPECT_EQ(as_command(missing_member.error()).detail, "插件返回值缺少 content 字段");
  EXPECT_EQ(coded_error_text(missing_member.error()), "E-PLUGIN-TRAP: 插件返回值缺少 content 字段");
}

TEST_F(SaveQuestion, APoisonedSearchStateRefusesWithTheLockError) {
  try {
    // The exception leaves the block while the lock is held, and that marks the state as poisoned.
    // The handler swallows it so that the save below meets the mark.
    auto held = state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto reply = save("q-1", question("q-1", "新"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(as_command(reply.error()).code, "E-CMD-LOCK");
  EXPECT_EQ(as_command(reply.error()).message_key, "errors.cmd.lock");
}

TEST_F(SaveQuestion, AFailedWriteChangesNothing) {
  const std::string before = read_file(file("q-1"));
  // Sixteen bytes are fewer than the META line alone, so the write cannot finish. The optional
  // lets the limit be lifted with reset() as soon as the save returns, before the test goes on to
  // anything else.
  std::optional<kovrin::testing::ScopedFileSizeLimit> limit(std::in_place, 16);
  auto reply = save("q-1", question("q-1", "新"));
  limit.reset();
  ASSERT_FALSE(reply.has_value());
  const auto& ev = std::get<AppError::FileEvent>(reply.error().value);
  EXPECT_EQ(ev.code, "E-FILE-WRITE");
  EXPECT_TRUE(ev.detail.starts_with("写 items/q-1.q/source.kvq 失败：")) << ev.detail;
  // A write that breaks off must not leave a shortened file behind, and the backup made for it
  // must not stay either.
  EXPECT_EQ(read_file(file("q-1")), before);
  EXPECT_FALSE(fs::exists(backups("q-1")));
}

TEST_F(SaveQuestion, AFailedReindexIsReportedAfterTheWrite) {
  {
    // The inner block releases the lock before the save, which needs the same one. Without the
    // table the reindex has nowhere to record the file.
    auto held = state.lock();
    ASSERT_TRUE(testing_conn((*held)->value()).execute_batch("DROP TABLE files").has_value());
  }
  auto reply = save("q-1", question("q-1", "新"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(as_command(reply.error()).detail.starts_with("重索引 items/q-1.q/source.kvq 失败："))
      << as_command(reply.error()).detail;
  // This error does not mean that nothing happened: the new text is in place and the old one is in
  // the backup folder. A caller must not treat it like a refusal.
  EXPECT_EQ(read_file(file("q-1")), question("q-1", "新"));
  EXPECT_FALSE(fs::is_empty(backups("q-1")));
}

TEST_F(SaveQuestion, RestoreSavesABackupBack) {
  kovrin::ScopedFakeClock clock(1700000000000);
  ASSERT_TRUE(save("q-1", question("q-1", "新")).has_value());
  const std::string ts = stamp(1700000000);
  // A hundred seconds later, so the backup made by the restore gets a name of its own.
  clock.set(1700000100000);
  auto reply = restore_question("q-1", ts, lib, state);
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  // A restore is a save of the backup's text: the old text returns to the file and the text it
  // replaces becomes a new backup, so the restore can itself be undone. The backup it read stays
  // where it was.
  EXPECT_EQ(read_file(file("q-1")), question("q-1", "旧题干"));
  EXPECT_EQ(read_file(reply->backup_path.value()), question("q-1", "新"));
  EXPECT_TRUE(fs::exists(question_backup_file(lib, "q-1", ts)));
  EXPECT_EQ(hook_calls, 1) << "a restore does not run the hook";
}

TEST_F(SaveQuestion, RestoreRefusals) {
  // Nineteen digits, one short of the required twenty, so the stamp is refused before it is used
  // as a file name.
  auto short_stamp = restore_question("q-1", "0000000001700000000", lib, state);
  ASSERT_FALSE(short_stamp.has_value());
  EXPECT_EQ(as_command(short_stamp.error()).code, "E-CMD-IO");
  EXPECT_EQ(
      as_command(short_stamp.error()).detail,
      "读备份 0000000001700000000 失败：非法备份时间戳（应为 20 位数字）：\"0000000001700000000\"");

  // Well formed, but there is no backup of that name yet, so this time the reading fails.
  const std::string ts = stamp(5);
  auto absent = restore_question("q-1", ts, lib, state);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(as_command(absent.error()).detail.starts_with("读备份 " + ts + " 失败："));

  // The backup lies in q-1's folder but holds q-2. A restore applies the same id check as a save,
  // so the place of the file alone is not enough.
  write_file(question_backup_file(lib, "q-1", ts), question("q-2"));
  auto foreign = restore_question("q-1", ts, lib, state);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(std::get<AppError::FileEvent>(foreign.error().value).detail,
            "新内容的 META id 是 `q-2`，与目标 id `q-1` 不一致；改名应走「另存」流程");

  const std::string bad = stamp(6);
  // \xe4 opens a sequence of three bytes and just two are there, so the text breaks off at index
  // 3, right after "abc".
  write_file(question_backup_file(lib, "q-1", bad), "abc\xe4\xb8");
  auto corrupt = restore_question("q-1", bad, lib, state);
  ASSERT_FALSE(corrupt.has_value());
  const auto& ev = std::get<AppError::FileEvent>(corrupt.error().value);
  EXPECT_EQ(ev.code, "E-FILE-INVALID-UTF8");
  EXPECT_EQ(
      ev.detail,
      "备份 " + bad + " 含非 UTF-8 字节（偏移 3）：incomplete utf-8 byte sequence from index 3");
  // An unreadable backup is moved out of the backup folder into quarantine under the same name, so
  // its bytes are kept.
  EXPECT_FALSE(fs::exists(question_backup_file(lib, "q-1", bad)));
  EXPECT_TRUE(fs::exists(fs::path(lib) / ".index" / "corrupt" / "q-1" / (bad + ".kvq")));

  **state.lock() = std::nullopt;
  // The backup for ts still holds q-2, yet the answer is about the missing index: that check comes
  // before the one on the id.
  auto unloaded = restore_question("q-1", ts, lib, state);
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(as_command(unloaded.error()).detail, "题库尚未加载（先 scan_library）");
}

TEST_F(SaveQuestion, ListsRevisionsNewestFirst) {
  // No backup has been made yet, and a missing folder gives an empty list rather than an error.
  EXPECT_EQ(json::to_text(list_question_revisions("q-1", lib).value()).value(), "[]");
  // Five files, of which two count. Stamp 8 is not valid UTF-8, x.kvq has no 20-digit stamp, and
  // the ending .KVQ is in capitals. That leaves 9 and 7, newest first, whatever the order of
  // writing.
  write_file(question_backup_file(lib, "q-1", stamp(7)), "a");
  write_file(question_backup_file(lib, "q-1", stamp(9)), "b");
  write_file(question_backup_file(lib, "q-1", stamp(8)), "\xff");
  write_file(backups("q-1") / "x.kvq", "c");
  write_file(backups("q-1") / (stamp(10) + ".KVQ"), "d");
  auto listed = list_question_backups("q-1", lib);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{stamp(9), stamp(7)}));

  // An id in capitals is refused as illegal instead of being looked up as q-1.
  auto upper = list_question_revisions("Q-1", lib);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(as_command(upper.error()).code, "E-CMD-IO");
  EXPECT_EQ(as_command(upper.error()).message_key, "errors.cmd.io");
  EXPECT_TRUE(as_command(upper.error()).detail.starts_with("读历史版本失败：非法题目 id"));

  auto missing = list_question_revisions("q-1", lib + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(as_command(missing.error()).detail, "题库路径不存在：" + lib + "/nope");
}

// Beside a name at the very top of the range (or five below it, or the top in quarantine), which
// no later name can follow, the list still gives the latest save's backup first.
TEST_F(SaveQuestion, TheLatestSaveIsListedFirstBesideANameAtTheTop) {
  // The stamps are written as text because twenty nines do not fit into 64 bits, so stamp() could
  // not produce them.
  const struct {
    const char* what;
    const char* folder;
    const char* stamp;
  } shapes[] = {
      {"the top in the backup folder", "backup", "99999999999999999999"},
      {"five below the top", "backup", "99999999999999999995"},
      {"the top in quarantine", "corrupt", "99999999999999999999"},
  };
  kovrin::ScopedFakeClock clock(1700000000000);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // Both folders are emptied so that each shape starts with its one planted file and the counts
    // below hold.
    fs::remove_all(fs::path(lib) / ".index/backup");
    fs::remove_all(fs::path(lib) / ".index/corrupt");
    write_file(
        fs::path(lib) / ".index" / shape.folder / "q-1" / (std::string(shape.stamp) + ".kvq"),
        question("q-1", "很久以前"));
    // A file in quarantine is not listed, though its name still matters for the next one. After
    // save k the list therefore has k entries, or k + 1 when the planted file is in the backup
    // folder.
    const bool listed_too = std::string_view(shape.folder) == "backup";
    // Six saves in the same second. Above the name ending in 95 there are four free ones, 96 to
    // 99, so the later saves run past the top in that shape too.
    for (int k = 1; k <= 6; ++k) {
      SCOPED_TRACE(k);
      auto reply = save("q-1", question("q-1", fmt::format("第 {} 版", k)));
      ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
      ASSERT_TRUE(reply->backup_path.has_value());
      auto listed = list_question_backups("q-1", lib);
      ASSERT_TRUE(listed.has_value());
      ASSERT_EQ(listed->size(), static_cast<std::size_t>(k + (listed_too ? 1 : 0)));
      // The size check above guarantees that the list has a first entry. The reply and the list
      // must name the same file.
      EXPECT_EQ(question_backup_file(lib, "q-1", listed->front()).string(), *reply->backup_path);
    }
  }
}

// A backup that cannot be made (a file where the question's backup folder goes, or where the
// backups' folder goes) does not stop the save, and its reply says why the replaced text was not
// kept.
TEST_F(SaveQuestion, ABackupThatCannotBeMadeIsSaidInTheReply) {
  // The obstacle is an ordinary file at a path that has to be a folder, once for the question's
  // own folder and once for its parent.
  const struct {
    const char* what;
    fs::path blocked;
  } cases[] = {
      {"a file where the question's backup folder goes", backups("q-1")},
      {"a file where the backups' folder goes", backups("q-1").parent_path()},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(lib) / ".index/backup");
    write_file(c.blocked, "不是文件夹");
    // A new text in each round, so finding it in the file proves that this save wrote it and not
    // an earlier one.
    const std::string text = question("q-1", fmt::format("第 {} 版", ++k));
    auto reply = save("q-1", text);
    ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
    EXPECT_EQ(read_file(file("q-1")), text);
    auto body = json::parse(respond_save_question_result(*reply).value());
    ASSERT_TRUE(body.has_value());
    // The member is present and null, not left out, so a reader can rely on it being there.
    ASSERT_NE(body->find("backupPath"), nullptr);
    EXPECT_TRUE(body->find("backupPath")->is_null());
    const json::Value* why = body->find("backupFailure");
    ASSERT_NE(why, nullptr) << "a save that kept no backup answers as if it had";
    // The message names the question's folder in both cases, even when the obstacle is its parent.
    // The longer size checked below means that a reason follows the prefix.
    const std::string prefix = "建备份文件夹 " + backups("q-1").string() + " 失败：";
    EXPECT_TRUE(why->as_string().starts_with(prefix)) << why->as_string();
    EXPECT_GT(why->as_string().size(), prefix.size());
    // The save must not clear the obstacle out of its way, since it may be something the user put
    // there.
    EXPECT_EQ(read_file(c.blocked), "不是文件夹");
  }
  // A backup made says nothing of the kind.
  fs::remove_all(fs::path(lib) / ".index/backup");
  auto reply = save("q-1", question("q-1", "又一版"));
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  // With a backup made, the member is absent altogether, not null or empty.
  EXPECT_EQ(respond_save_question_result(*reply).value().find("backupFailure"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
