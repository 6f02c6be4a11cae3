/*
 * Runs the staging commands against a temporary library and a fake AI server with scripted
 * replies, and checks what each run leaves behind. The evidence comes from four places: the
 * returned reply, the candidates reloaded from disk, the import log with lines such as
 * "import.staged text-ai 2", and the recorded progress events, written as
 * stage/status/count/intent/source. Three fixtures cover files, named texts and pasted text, each
 * with its own SearchState and recording app, so poisoned locks and events do not leak between
 * tests. Replaceable steps let a test look at locks and candidates in the middle of a run.
 */
#include "app/import_pipeline/staging_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/keyring_session.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::write_file;
using testing::FakeOpenAiServer;
using testing::import_log;
using testing::questions_reply;
using testing::RecordingApp;

// The user-facing messages are spelled out again here, with {} where the path goes, so a change of
// wording in the command fails the tests.
const std::string kPdf =
    "文件内容与扩展名不符（检测到 PDF 文档头）：{}；本题库导入不支持 PDF，请上传对应文本或 Word "
    "文档";
const std::string kZip =
    "文件内容与扩展名不符（检测到 Office 压缩文档头）：{}；请改走 .docx/.xlsx 对应导入入口";

// The pattern must contain {}: without it find gives npos and replace throws std::out_of_range.
std::string with_path(std::string pattern, const std::string& path) {
  return "E-CMD-IMPORT-PARSE: " + pattern.replace(pattern.find("{}"), 2, path);
}

std::string extension_failure(const std::string& path) {
  return "E-CMD-IMPORT-PARSE: 仅支持 .txt/.md/.tex/.kvq 文本文件，收到：" + path;
}

// The files of the whole snapshot folder of the library, by name.
std::vector<std::string> snapshot_names(const fs::path& root) {
  std::vector<std::string> out;
  const fs::path dir = root / ".pending-import/.snapshots";
  // The directory iterator throws on a folder that does not exist, and a run that wrote no
  // snapshot may not have made it.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Source files live in a folder of their own, apart from the library, so what appears under the
// library was put there by the run. Unless a test passes more, stage works without an AI choice
// and with default steps.
class StageFiles : public testing::PipelineAgainstFake {
 protected:
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path p = src_.path() / name;
    write_file(p, bytes);
    return p;
  }
  std::expected<ImportStageReply, AppError> stage(const std::vector<std::string>& paths,
                                                  std::optional<ImportAiChoice> choice = {},
                                                  const StagingSteps& steps = {}) {
    return run_import_stage_files(lib_.path(), paths, choice, search_, app_, steps);
  }
  kovrin::testing::TempDir src_;
  SearchState search_;
  RecordingApp app_;
};

// Twelve inputs go through one call: four are staged and eight fail, each at a known check.
// Passing them together also shows that a failure does not stop the inputs after it.
TEST_F(StageFiles, TheExtensionsContentChecksAndEncodingTable) {
  const std::string notes = file("Notes.TXT", "一段笔记\n").string();
  const std::string md = file("a.Md", "# 标题\n正文\n").string();
  const std::string kvq = file("b.kvq", "\\begin{question}\n1+1=?\n\\end{question}\n").string();
  const std::string readme = file("README", "说明\n").string();
  const std::string dot = file(".txt", "点开头\n").string();
  // The content is no real document; the extension alone decides, before the file is read.
  const std::string docx = file("a.docx", "PK").string();
  const std::string pdf_ext = file("a.pdf", "%PDF-1.7").string();
  const std::string pdf = file("c.txt", "%PDF-1.7\n%binary").string();
  const std::string zip = file("d.txt", std::string("PK\x03\x04", 4)).string();
  // Three of the five bytes of the PDF mark, so the file counts as ordinary text and is staged.
  const std::string pd = file("e.txt", "%PD").string();
  const std::string missing = (src_.path() / "gone.txt").string();
  // The first character becomes the bytes D6 D0 in GBK. D6 opens a two-byte UTF-8 sequence, but D0
  // is no continuation byte, which gives the "1 bytes from index 0" expected below.
  kovrin::testing::sh("printf '中文题目\\n' | iconv -f UTF-8 -t GBK > '" +
                      (src_.path() / "gbk.md").string() + "'");
  const std::string gbk = (src_.path() / "gbk.md").string();
  const auto got = stage({notes, md, kvq, readme, dot, docx, pdf_ext, pdf, zip, pd, missing, gbk});
  ASSERT_TRUE(got) << fmt_app_error(got.error());

  std::vector<std::string> refs;
  for (const auto& c : got->candidates) refs.push_back(c.source_ref);
  // Candidates follow the order of the inputs that were staged. The .kvq file holds one question
  // environment over its three lines, hence the line range in its reference and the direct source
  // type.
  EXPECT_EQ(refs, (std::vector<std::string>{"Notes.TXT", "a.Md", "b.kvq#L1-L3", "e.txt"}));
  EXPECT_EQ(got->candidates[2].source_type, "text-direct");

  std::vector<FileFailure> expected = {
      {readme, extension_failure(readme)}, {dot, extension_failure(dot)},
      {docx, extension_failure(docx)},     {pdf_ext, extension_failure(pdf_ext)},
      {pdf, with_path(kPdf, pdf)},         {zip, with_path(kZip, zip)},
  };
  // Failures keep the input order: six refusals with a fully known text, then the missing file at
  // 6 and the GBK file at 7.
  ASSERT_EQ(got->failures.size(), 8u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got->failures[i].file, expected[i].file);
    EXPECT_EQ(got->failures[i].error, expected[i].error);
  }
  EXPECT_EQ(got->failures[6].file, missing);
  // Only the start is compared, because the rest is the system's own error message.
  EXPECT_TRUE(got->failures[6].error.starts_with("E-CMD-IMPORT-PARSE: 读 " + missing + " 失败："))
      << got->failures[6].error;
  EXPECT_EQ(got->failures[7].file, gbk);
  EXPECT_EQ(got->failures[7].error,
            "E-CMD-IMPORT-PARSE: " + gbk +
                " 含非 UTF-8 字节：invalid utf-8 sequence of 1 bytes from index 0");
  // The GBK file failed after its snapshot; the refused ones before theirs.
  EXPECT_EQ(snapshot_names(lib_.path()),
            (std::vector<std::string>{"Notes.TXT", "a.Md", "b.kvq", "e.txt", "gbk.md"}));
  // Only the staged candidates count; every failure is in the log.
  const auto log = import_log(lib_.path());
  EXPECT_EQ(std::count(log.begin(), log.end(), "import.failed unknown 0"), 8);
  // Eight failures come first, one for each failed input as it happened. The staged lines follow
  // at the end, one per source type: three candidates count as text-ai even though no AI was
  // given, and the question environment as text-direct.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[8], "import.staged text-ai 3");
  EXPECT_EQ(log[9], "import.staged text-direct 1");
  EXPECT_EQ(app_.progress().back(), "staging/completed/4/import_review/text");
  for (const auto& c : got->candidates) EXPECT_TRUE(load_candidate(lib_.path(), c.item_id));
}

// Wiki embeds and Word placeholders are staged as Markdown images, outside comments only.
TEST_F(StageFiles, PictureReferencesAreStagedInMarkdownForm) {
  // Neither picture exists in the source folder, so the rewriting to Markdown must not depend on
  // finding the file, and a missing picture must not fail the input.
  const std::string notes =
      file("refs.txt", "看图 ![[无此图.png]] 与 [图片: 也没有.jpeg]\n").string();
  const auto got = stage({notes});
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->candidates.size(), 1u);
  const std::string& tex = got->candidates[0].tex;
  EXPECT_NE(tex.find("看图 ![](无此图.png) 与 ![](也没有.jpeg)"), std::string::npos) << tex;
  EXPECT_EQ(tex.find("![["), std::string::npos) << tex;
  EXPECT_EQ(tex.find("[图片:"), std::string::npos) << tex;
}

// The two files fail at different checks, the first on its extension and the second on its
// content, and both reasons must appear in input order in the one detail text.
TEST_F(StageFiles, AllFailingGivesOneIoErrorListingEveryFailure) {
  const std::string a = file("a.pdf", "x").string();
  const std::string b = file("b.txt", "%PDF-1.4").string();
  const auto got = stage({a, b});
  ASSERT_FALSE(got);
  const auto* command = std::get_if<AppError::Command>(&got.error().value);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->code, "E-CMD-IO");
  EXPECT_EQ(command->message_key, "errors.cmd.io");
  EXPECT_EQ(command->detail,
            a + "：" + extension_failure(a) + "；" + b + "：" + with_path(kPdf, b));
  const auto progress = app_.progress();
  EXPECT_EQ(progress.back(), "staging/failed/0/import_review/text");
  // The run must end in "failed" alone; a "completed" event as well would tell the interface two
  // different outcomes.
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                          [](const std::string& p) { return p.starts_with("staging/completed"); }),
            0);
  EXPECT_EQ(import_log(lib_.path()),
            (std::vector<std::string>{"import.failed unknown 0", "import.failed unknown 0"}));
}

// A path that reads like an error text is still only a path: the failure stays E-CMD-IO.
TEST_F(StageFiles, APathThatReadsLikeACodeIsNoCode) {
  // The two forms are a code in brackets and a code followed by a colon. The files need not exist,
  // since the .pdf extension is refused before any read, and the joined detail begins with the
  // path itself.
  for (std::string path : {"[E_FILE_LOCKED] 不存在.pdf", "E-FILE-LOCKED: 不存在.pdf"}) {
    const auto got = stage({path});
    ASSERT_FALSE(got) << path;
    const auto* command = std::get_if<AppError::Command>(&got.error().value);
    ASSERT_NE(command, nullptr) << path;
    EXPECT_EQ(command->code, "E-CMD-IO");
    EXPECT_EQ(command->message_key, "errors.cmd.io");
    EXPECT_EQ(command->detail, path + "：" + extension_failure(path));
  }
}

// No candidate was staged, but nothing failed either, so this is a success and not the error for a
// run in which every file failed.
TEST_F(StageFiles, NoPathsGiveTwoEmptyListsAndNoStagedLine) {
  const auto got = stage({});
  ASSERT_TRUE(got);
  EXPECT_EQ(import_stage_reply_text(*got), R"({"candidates":[],"failures":[]})");
  EXPECT_EQ(app_.progress(), (std::vector<std::string>{"collecting/started/0/import_review/text",
                                                       "staging/completed/0/import_review/text"}));
  EXPECT_TRUE(import_log(lib_.path()).empty());
}

// The one AI reply holds two questions for the plain text, while the .tex file is split at its
// question environment without AI. The gate must therefore run once, with two candidates, although
// the reply holds three.
TEST_F(StageFiles, TheEmbeddingGateRunsOnlyForAiStructuredCandidates) {
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  const std::string plain = file("p.txt", "1. 甲\n2. 乙\n").string();
  const std::string direct = file("q.tex", "\\begin{question}\n题\n\\end{question}\n").string();
  std::vector<std::size_t> gated;
  StagingSteps steps;
  steps.embedding_gate = [&](const fs::path& root, SearchState&,
                             std::vector<CandidateQuestion>& candidates, const ImportAiChoice& a) {
    EXPECT_EQ(root, lib_.path());
    EXPECT_EQ(a.model, "deepseek-chat");
    gated.push_back(candidates.size());
    // A mark left by the gate, looked for again in the reloaded candidate to prove that the gate
    // comes before the save.
    candidates[0].flags.push_back({"SEMANTIC_DUPLICATE", "r", "warn"});
  };
  const auto with_ai = stage({plain, direct}, ai(), steps);
  ASSERT_TRUE(with_ai) << fmt_app_error(with_ai.error());
  EXPECT_EQ(gated, std::vector<std::size_t>{2});
  ASSERT_EQ(with_ai->candidates.size(), 3u);
  EXPECT_EQ(with_ai->candidates[0].source_type, "text-ai");
  // The flag was set before the save.
  auto saved = load_candidate(lib_.path(), with_ai->candidates[0].item_id);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->flags.size(), 1u);

  // A provider without a model is no AI choice: a placeholder, and no gate.
  gated.clear();
  const auto no_model = import_ai_choice(Provider{ProviderKind::deep_seek}, std::nullopt, "k");
  EXPECT_FALSE(no_model);
  const auto without = stage({plain}, no_model, steps);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->candidates.size(), 1u);
  // Without a usable AI choice the two numbered questions are not split: the text stays one
  // candidate whose note says that AI is off.
  EXPECT_NE(without->candidates[0].note->find("未开启 AI"), std::string::npos);
  EXPECT_TRUE(gated.empty());
}

// Uses the real steps with a SearchState into which no index was loaded. The missing index must
// show as a flag on both candidates and must not fail the import.
TEST_F(StageFiles, TheRealEmbeddingGateNotesThatNoIndexIsLoaded) {
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  const std::string plain = file("p.txt", "1. 甲\n2. 乙\n").string();
  const auto got = stage({plain}, ai(), staging_steps());
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->candidates.size(), 2u);
  for (const auto& c : got->candidates) {
    const auto unavailable =
        std::ranges::find(c.flags, std::string("SEMANTIC_DEDUP_UNAVAILABLE"), &Flag::code);
    EXPECT_NE(unavailable, c.flags.end()) << c.item_id;
  }
}

// ---- texts ----

class StageTexts : public testing::PipelineAgainstFake {
 protected:
  // Returns the reply itself and not an expected: staging texts has no overall failure, only rows
  // in the failure list.
  ImportStageReply stage(const std::vector<ImportTextInput>& files,
                         std::optional<ImportIntent> intent = {}) {
    return run_import_stage_texts(lib_.path(), files, intent, search_, app_);
  }
  SearchState search_;
  RecordingApp app_;
};

TEST_F(StageTexts, NoTextsStillReportTheStartAndTheEnd) {
  const auto got = stage({});
  EXPECT_EQ(import_stage_reply_text(got), R"({"candidates":[],"failures":[]})");
  EXPECT_EQ(app_.progress(), (std::vector<std::string>{"collecting/started/0/import_review/text",
                                                       "staging/completed/0/import_review/text"}));
}

TEST_F(StageTexts, FailingTextsAreListedAndTheCallStillSucceeds) {
  // Twenty thousand lines of 21 characters make about 420,000 characters, enough for the size
  // estimate to refuse the text even though no AI is asked.
  std::string long_text;
  const std::string line = "这一行文字没有题号，只是用来把文本拉长。\n";
  for (int i = 0; i < 20000; ++i) long_text += line;
  const auto got = stage({{"长.txt", long_text}, {"短.txt", "一段话\n"}});
  ASSERT_EQ(got.failures.size(), 1u);
  EXPECT_EQ(got.failures[0].file, "长.txt");
  EXPECT_TRUE(got.failures[0].error.starts_with("E-CMD-IMPORT-PARSE: 预计需要 "))
      << got.failures[0].error;
  ASSERT_EQ(got.candidates.size(), 1u);
  EXPECT_EQ(got.candidates[0].source_ref, "短.txt");
  EXPECT_EQ(import_log(lib_.path()),
            (std::vector<std::string>{"import.failed unknown 0", "import.staged text-ai 1"}));
  // The same situation is an error for files; for texts the call still answers, with an empty
  // candidate list and the failure in its row.
  const auto all_fail = stage({{"长.txt", long_text}});
  EXPECT_TRUE(all_fail.candidates.empty());
  EXPECT_EQ(all_fail.failures.size(), 1u);
}

// A text whose candidate cannot be saved is listed with the candidate store's own words, not
// with a code put in front of them.
TEST_F(StageTexts, AFailedSaveIsListedWithTheStoresText) {
  // A plain file takes the place of the folder, so no directory can be made below it. The snapshot
  // has its place under the same name, but its failure is only logged; the single row in the reply
  // comes from saving the candidate.
  write_file(lib_.path() / ".pending-import", "a file where the staging folder belongs");
  const auto got = stage({{"a.txt", "一段话\n"}});
  ASSERT_EQ(got.failures.size(), 1u);
  EXPECT_EQ(got.failures[0].file, "a.txt");
  EXPECT_TRUE(got.failures[0].error.starts_with("建暂存目录 ")) << got.failures[0].error;
  EXPECT_TRUE(got.candidates.empty());
}

// The intent must be on each event of the run, while the candidate is the same placeholder, with
// the same note, that a review import gives.
TEST_F(StageTexts, TheIntentOnlyTravelsOnTheProgressEvents) {
  const auto got = stage({{"a.txt", "一段话\n"}}, ImportIntent::ManualSave);
  ASSERT_EQ(got.candidates.size(), 1u);
  const auto progress = app_.progress();
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_NE(p.find("/manual_save/"), std::string::npos) << p;
  EXPECT_EQ(got.candidates[0].note, std::string(kNoAiPlaceholderNote));
}

// An object may carry extra keys, but an array must have exactly the two elements, and a missing
// field is named in the error text.
TEST(ReadImportTextInputs, ObjectsAndPairsAreReadLongerArraysRefused) {
  auto both = read_import_text_inputs(
      json::parse(R"([{"fileName":"a.txt","content":"x","extra":1},["b.txt","y"]])").value());
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (std::vector<ImportTextInput>{{"a.txt", "x"}, {"b.txt", "y"}}));
  auto longer = read_import_text_inputs(json::parse(R"([["a","b","c"]])").value());
  ASSERT_FALSE(longer);
  EXPECT_NE(longer.error().find("fewer elements in array"), std::string::npos) << longer.error();
  auto missing = read_import_text_inputs(json::parse(R"([{"fileName":"a"}])").value());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `content`"), std::string::npos) << missing.error();
}

// Each row ends the scan at a different point: a byte that starts nothing (ff, c0), input that
// stops inside a sequence, a third byte that does not fit, a surrogate (ed a0), a four-byte form
// cut after three, and a value above U+10FFFF (f4 90). The number of bytes covers the lead and the
// continuations that fitted, so a bad second byte gives 1.
TEST(DescribeInvalidUtf8, TheFirstBadSequence) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"纯文本", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe4\xb8", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe4\xb8x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, described] : cases) EXPECT_EQ(describe_invalid_utf8(bytes), described);
}

TEST(ImportListPending, OnlyPendingCandidates) {
  kovrin::testing::TempDir lib;
  CandidateQuestion c;
  c.tex = "x";
  c.source_type = "text-ai";
  c.created_at = "2025-01-01T00:00:00Z";
  c.item_id = "p1";
  c.status = "pending";
  ASSERT_TRUE(save_candidate(lib.path(), c));
  // The same record is saved twice under different ids, so the only differences that matter are
  // the id and the status.
  c.item_id = "f1";
  c.status = "failed";
  ASSERT_TRUE(save_candidate(lib.path(), c));
  // The path of the .kovrinlib entry is passed on purpose: the command must resolve it to the
  // library root, where the candidates were saved.
  auto listed = import_list_pending(lib.path() / ".kovrinlib");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].item_id, "p1");
}

// ---- pasted text structured by AI ----

// A holder that fails inside leaves the lock poisoned.
template <class T>
void poison(PoisonMutex<T>& mutex) {
  // The exception has to unwind through the held guard to poison the lock, and has to be caught
  // inside the thread, because leaving a thread function with an exception ends the program. The
  // join makes sure the lock is poisoned before the test goes on.
  std::thread([&] {
    try {
      auto held = mutex.lock();
      throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
  }).join();
}

// Whether another thread could take the lock right now.
template <class T>
bool free_for_others(PoisonMutex<T>& mutex) {
  bool taken = false;
  // The question is put from a new thread because the calling thread may itself hold the lock. A
  // guard that was obtained is a temporary and is released at the end of the statement, so the
  // probe keeps nothing locked.
  std::thread([&] { taken = mutex.try_lock().has_value(); }).join();
  return taken;
}

// `n` single-choice questions whose answer is A, sure enough for the answer check.
std::string choice_questions_reply(int n) {
  json::Array array;
  for (int i = 1; i <= n; ++i) {
    json::Array choices;
    for (const char* label : {"A", "B", "C", "D"}) {
      json::Value choice;
      choice.set("label", label);
      choice.set("content", std::string("选项") + label);
      // The label is a char pointer; comparing it directly with "A" would compare addresses, so
      // one side is made a string_view.
      choice.set("isCorrect", std::string_view(label) == "A");
      choices.push_back(std::move(choice));
    }
    json::Value q;
    q.set("type", "单选题");
    q.set("question", "第" + std::to_string(i) + "题的题干");
    q.set("choices", json::Value(std::move(choices)));
    q.set("answer", "A");
    // High enough for the answer check to take the question up, which the fifty-question limit
    // test depends on.
    q.set("confidence", 0.95);
    array.push_back(std::move(q));
  }
  return json::to_text(json::Value(std::move(array))).value();
}

class ImportStructure : public testing::PipelineAgainstFake {
 protected:
  std::expected<std::vector<CandidateQuestion>, AppError> structure(
      std::string_view text, const StagingSteps& steps,
      std::optional<fs::path> template_dir = fs::path("/tpl"),
      std::optional<fs::path> cache_dir = fs::path("/cache")) {
    // Passes the .kovrinlib path and not the root, so each test through this helper also covers
    // resolving the library root.
    return run_import_structure(lib_.path() / ".kovrinlib", text, ai(), template_dir, cache_dir,
                                search_, gate_, app_, steps);
  }
  // Adds the intent and source type that every event of this command shares, so the expected lists
  // show only stage, status and count.
  std::vector<std::string> progress_of(std::initializer_list<std::string> events) {
    std::vector<std::string> out;
    for (const std::string& e : events) out.push_back(e + "/import_review/text-ai");
    return out;
  }
  SearchState search_;
  ImportGate gate_;
  testing::RecordingApp app_;
};

TEST_F(ImportStructure, StructuresStagesAndAnnouncesThePastedText) {
  testing::write_library_descriptor(lib_.path(), "数学");
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  // The text comes with CRLF line ends, and the request checked below must hold it with plain LF:
  // the cleaning stage runs before the AI is asked.
  const auto got = structure("1. 甲\r\n2. 乙\r\n", staging_steps());
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(app_.progress(),
            progress_of({"collecting/started/0", "cleaning/progress/0", "structuring/progress/0",
                         "validating/progress/0", "verifying/progress/0",
                         "deduplicating/progress/0", "staging/progress/2", "staging/completed/2"}));
  // Only the split asked the AI: no figure is mentioned and solution questions are not checked.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("model")->as_string(), "deepseek-chat");
  const std::string user =
      requests[0].find("messages")->as_array().back().find("content")->as_string();
  EXPECT_NE(user.find("1. 甲\n2. 乙"), std::string::npos) << user;
  for (std::size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    const CandidateQuestion& c = (*got)[i];
    EXPECT_NE(c.tex.find("第" + std::to_string(i + 1) + "题的题干"), std::string::npos);
    EXPECT_EQ(c.source_type, "text-ai");
    EXPECT_EQ(c.source_ref, "ai-text-input");
    EXPECT_EQ(c.subject, "数学");
    // The real embedding gate ran, found no open index and said so on the candidate.
    EXPECT_NE(std::ranges::find(c.flags, std::string("SEMANTIC_DEDUP_UNAVAILABLE"), &Flag::code),
              c.flags.end());
    auto saved = load_candidate(lib_.path(), c.item_id);
    ASSERT_TRUE(saved) << coded_error_text(saved.error());
    EXPECT_EQ(saved->tex, c.tex);
    // Equal flags on disk and in the reply show that the save came after the duplicate marks and
    // the embedding gate.
    EXPECT_EQ(saved->flags, c.flags);
  }
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.staged text-ai 2"});
  // Pasted text keeps no snapshot, and the gate is free again.
  EXPECT_TRUE(snapshot_names(lib_.path()).empty());
  EXPECT_TRUE(free_for_others(*gate_.lock));
}

TEST_F(ImportStructure, TheStepsRunUnderTheGateWithTheFigureFoldersAndTheIndexFree) {
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  // The candidates are finished by several workers at once, so the list they write to needs a
  // lock.
  std::mutex m;
  std::vector<std::string> seen;
  auto note = [&](std::string line) {
    std::lock_guard lock(m);
    seen.push_back(std::move(line));
  };
  StagingSteps steps;
  steps.pipeline.finish_candidate = [&](CandidateQuestion c, const std::optional<FigureContext>& f,
                                        const fs::path& root, const ImportAiChoice&) {
    EXPECT_EQ(root, lib_.path());
    // note takes the mutex and gives it back before the next lock of it. Calling it while holding
    // m would deadlock, since std::mutex is not recursive.
    note("figures " + (f ? "[" + f->template_dir.string() + "|" + f->cache_dir.string() + "]"
                         : std::string("none")));
    std::lock_guard lock(m);  // one probe at a time: two probing workers would see each other
    EXPECT_FALSE(free_for_others(*gate_.lock));
    // The gate is held during the AI work but the index lock is not, so searches can go on while
    // the import waits for the model.
    EXPECT_TRUE(free_for_others(search_));
    return c;
  };
  steps.embedding_gate = [&](const fs::path& root, SearchState& search,
                             std::vector<CandidateQuestion>& candidates, const ImportAiChoice& a) {
    EXPECT_EQ(root, lib_.path());
    EXPECT_EQ(&search, &search_);
    EXPECT_EQ(a.api_key, "sk-test");
    EXPECT_FALSE(free_for_others(*gate_.lock));
    EXPECT_TRUE(free_for_others(search_));  // the duplicate marks released it
    note("gate " + std::to_string(candidates.size()));
    candidates[1].flags.push_back({"SEMANTIC_DUPLICATE", "与库中题目相似", "warn"});
  };
  const auto got = structure("1. 甲\n2. 乙\n", steps, std::nullopt, fs::path("/cache"));
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  // The absent template folder shows as an empty path, not as missing figures. The gate line comes
  // last because it runs once, after both candidates are finished.
  EXPECT_EQ(seen, (std::vector<std::string>{"figures [|/cache]", "figures [|/cache]", "gate 2"}));
  auto saved = load_candidate(lib_.path(), (*got)[1].item_id);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->flags.size(), 1u);
  EXPECT_EQ(saved->flags[0].code, "SEMANTIC_DUPLICATE");

  seen.clear();
  // The mirror case: the template folder is given and the cache folder is absent.
  ASSERT_TRUE(structure("1. 甲\n2. 乙\n", steps, fs::path("/tpl"), std::nullopt));
  EXPECT_EQ(seen[0], "figures [/tpl|]");
}

// A reply is ready on the server, so an empty request list proves that the run stopped at the gate
// and not for want of an answer. No event was sent and no staging folder was made.
TEST_F(ImportStructure, APoisonedGateFailsBeforeAnyEventOrRequest) {
  FakeOpenAiServer server({{questions_reply(1)}});
  serve(server);
  poison(*gate_.lock);
  const auto got = structure("1. 甲\n", staging_steps());
  ASSERT_FALSE(got);
  EXPECT_TRUE(fmt_app_error(got.error()).starts_with("E-CMD-LOCK")) << fmt_app_error(got.error());
  EXPECT_TRUE(app_.progress().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(lib_.path() / ".pending-import"));
}

TEST_F(ImportStructure, AStructuringFailureFailsTheCommandAndSavesNothing) {
  struct Case {
    std::string text;
    std::string reply;
    std::string detail;
    std::vector<std::string> progress;
  };
  // The first text is only white space and is gone after cleaning, so no structuring event follows
  // and the scripted reply is not used. The second reaches the AI, which finds no question in it.
  const Case cases[] = {
      {" \r\n\t\n", "[]", "清洗后文本为空",
       progress_of({"collecting/started/0", "cleaning/progress/0", "staging/failed/0"})},
      {"没有题号的一段话。\n", "[]", "AI 未能从文本中识别出任何题目",
       progress_of({"collecting/started/0", "cleaning/progress/0", "structuring/progress/0",
                    "staging/failed/0"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    FakeOpenAiServer server({{c.reply}});
    serve(server);
    // A recorder for each case keeps the events apart, while the gate is shared, so the second
    // case also shows that the first gave it back.
    testing::RecordingApp app;
    const auto got = run_import_structure(lib_.path(), c.text, ai(), std::nullopt, std::nullopt,
                                          search_, gate_, app, staging_steps());
    ASSERT_FALSE(got);
    const auto* command = std::get_if<AppError::Command>(&got.error().value);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->code, "E-CMD-IMPORT-AI_SPLIT");
    EXPECT_EQ(command->detail, c.detail);
    EXPECT_EQ(app.progress(), c.progress);
    // Not even the staging folder may exist: a refusal must come before anything is written.
    EXPECT_FALSE(fs::exists(lib_.path() / ".pending-import"));
    EXPECT_TRUE(import_log(lib_.path()).empty());  // no "import.failed" either
    EXPECT_TRUE(free_for_others(*gate_.lock));
  }
}

// The reply of a structuring refusal is the one its text "E-CMD-IMPORT-AI_SPLIT: <detail>"
// always gave: a command error with the import's legacy key.
TEST_F(ImportStructure, StructuringRefusalsAnswerTheAiSplitReply) {
  const std::pair<std::string, std::string> cases[] = {
      {" \r\n\t\n", "清洗后文本为空"},
      {"没有题号的一段话。\n", "AI 未能从文本中识别出任何题目"},
  };
  for (const auto& [text, detail] : cases) {
    FakeOpenAiServer server({{"[]"}});
    serve(server);
    const auto got = structure(text, staging_steps());
    ASSERT_FALSE(got) << detail;
    // Compares the complete JSON text, so the order of the keys and the null context are fixed
    // too. A reply that cannot be written as text becomes "?" and fails the comparison instead of
    // throwing.
    EXPECT_EQ(
        json::to_text(app_error_into_json(got.error())).value_or("?"),
        R"({"kind":"command","code":"E-CMD-IMPORT-AI_SPLIT","messageKey":"errors.legacy.cmd_import_ai_split","context":null,"detail":")" +
            detail + "\"}");
  }
}

TEST_F(ImportStructure, APoisonedIndexLockFailsAfterTheAiAndSavesNothing) {
  FakeOpenAiServer server({{questions_reply(2)}});
  serve(server);
  // Only the duplicate marks need this lock, so the AI stages run to their end first and the error
  // appears after them.
  poison(search_);
  bool gated = false;
  StagingSteps steps;
  steps.embedding_gate = [&](auto&&...) { gated = true; };
  const auto got = structure("1. 甲\n2. 乙\n", steps);
  ASSERT_FALSE(got);
  EXPECT_TRUE(fmt_app_error(got.error()).starts_with("E-CMD-LOCK")) << fmt_app_error(got.error());
  EXPECT_EQ(app_.progress().back(), "deduplicating/progress/0/import_review/text-ai");
  // The embedding gate comes after the marks and must not run once they have failed.
  EXPECT_FALSE(gated);
  EXPECT_FALSE(fs::exists(lib_.path() / ".pending-import"));
  EXPECT_TRUE(import_log(lib_.path()).empty());
  // The gate was given back unpoisoned: the failure was the index's, not the run's.
  EXPECT_FALSE(gate_.lock->is_poisoned());
  EXPECT_TRUE(free_for_others(*gate_.lock));
}

TEST_F(ImportStructure, AFailedSaveIsOnlyLoggedAndEveryCandidateIsStillAnswered) {
  FakeOpenAiServer server({{questions_reply(3)}});
  serve(server);
  StagingSteps steps;
  // A name the store refuses makes the first save fail; the others still go through.
  steps.embedding_gate = [](const fs::path&, SearchState&,
                            std::vector<CandidateQuestion>& candidates,
                            const ImportAiChoice&) { candidates[0].item_id = "../escape"; };
  const auto got = structure("1. 甲\n2. 乙\n3. 丙\n", steps);
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].item_id, "../escape");
  EXPECT_FALSE(load_candidate(lib_.path(), (*got)[0].item_id));
  EXPECT_TRUE(load_candidate(lib_.path(), (*got)[1].item_id));
  EXPECT_TRUE(load_candidate(lib_.path(), (*got)[2].item_id));
  // The log and the pending list count the two that were saved, while the progress event and the
  // answer count all three: the caller is shown the unsaved question as well.
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.staged text-ai 2"});
  EXPECT_EQ(app_.progress().back(), "staging/completed/3/import_review/text-ai");
  const auto pending = list_pending_candidates(lib_.path());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
}

// The answer check of one import stops at fifty: the rest wait for the reviewer.
TEST_F(ImportStructure, SixtyQuestionsGetFiftyAnswerChecksAndTenOverTheLimit) {
  // The first reply answers the split into sixty questions; the second has to serve every solver
  // request after it.
  FakeOpenAiServer server({{choice_questions_reply(60)}, {R"({"answer":"A","reason":"r"})"}});
  serve(server);
  std::string text;
  for (int i = 1; i <= 60; ++i) text += std::to_string(i) + ". 第" + std::to_string(i) + "题\n";
  const auto got = structure(text, staging_steps());
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 60u);
  const auto records = server.records();
  ASSERT_EQ(records.size(), 51u);  // the split and fifty solver requests
  // The answer checks may run side by side, but with no more than four requests open at a time.
  EXPECT_LE(server.most_at_once(), 4u);
  for (std::size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    const CandidateQuestion& c = (*got)[i];
    ASSERT_TRUE(c.answer_verification);
    // The limit follows the order of the questions: indexes 0 to 49 are checked and 50 to 59 are
    // marked as skipped, whichever worker finishes first.
    if (i < 50) {
      EXPECT_EQ(*c.answer_verification,
                (AnswerVerification{"verified", "A", "独立解答与原答案一致"}));
    } else {
      EXPECT_EQ(*c.answer_verification,
                (AnswerVerification{"skipped", std::nullopt,
                                    "本批次最多自动核验 50 道题，超过批次上限，需人工审核"}));
    }
    // The outcome of the check must be saved too, also for the skipped ones, so that a later
    // review still sees why no check was made.
    auto saved = load_candidate(lib_.path(), c.item_id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->answer_verification, c.answer_verification);
  }
  EXPECT_EQ(import_log(lib_.path()), std::vector<std::string>{"import.staged text-ai 60"});
}

}  // namespace
}  // namespace kovrin::app
