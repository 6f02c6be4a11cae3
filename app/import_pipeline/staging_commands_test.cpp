#include "app/import_pipeline/staging_commands.hpp"

#include <gtest/gtest.h>

#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "base/json/reader.hpp"
#include "base/testing/keyring_session.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::write_file;
using testing::FakeOpenAiServer;
using testing::import_log;
using testing::questions_reply;
using testing::RecordingApp;

const std::string kPdf =
    "文件内容与扩展名不符（检测到 PDF 文档头）：{}；本题库导入不支持 PDF，请上传对应文本或 Word "
    "文档";
const std::string kZip =
    "文件内容与扩展名不符（检测到 Office 压缩文档头）：{}；请改走 .docx/.xlsx 对应导入入口";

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
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

TEST_F(StageFiles, TheExtensionsContentChecksAndEncodingTable) {
  const std::string notes = file("Notes.TXT", "一段笔记\n").string();
  const std::string md = file("a.Md", "# 标题\n正文\n").string();
  const std::string kvq = file("b.kvq", "\\begin{question}\n1+1=?\n\\end{question}\n").string();
  const std::string readme = file("README", "说明\n").string();
  const std::string dot = file(".txt", "点开头\n").string();
  const std::string docx = file("a.docx", "PK").string();
  const std::string pdf_ext = file("a.pdf", "%PDF-1.7").string();
  const std::string pdf = file("c.txt", "%PDF-1.7\n%binary").string();
  const std::string zip = file("d.txt", std::string("PK\x03\x04", 4)).string();
  const std::string pd = file("e.txt", "%PD").string();
  const std::string missing = (src_.path() / "gone.txt").string();
  kovrin::testing::sh("printf '中文题目\\n' | iconv -f UTF-8 -t GBK > '" +
                      (src_.path() / "gbk.md").string() + "'");
  const std::string gbk = (src_.path() / "gbk.md").string();
  const auto got = stage({notes, md, kvq, readme, dot, docx, pdf_ext, pdf, zip, pd, missing, gbk});
  ASSERT_TRUE(got) << fmt_app_error(got.error());

  std::vector<std::string> refs;
  for (const auto& c : got->candidates) refs.push_back(c.source_ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"Notes.TXT", "a.Md", "b.kvq#L1-L3", "e.txt"}));
  EXPECT_EQ(got->candidates[2].source_type, "text-direct");

  std::vector<FileFailure> expected = {
      {readme, extension_failure(readme)}, {dot, extension_failure(dot)},
      {docx, extension_failure(docx)},     {pdf_ext, extension_failure(pdf_ext)},
      {pdf, with_path(kPdf, pdf)},         {zip, with_path(kZip, zip)},
  };
  ASSERT_EQ(got->failures.size(), 8u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got->failures[i].file, expected[i].file);
    EXPECT_EQ(got->failures[i].error, expected[i].error);
  }
  EXPECT_EQ(got->failures[6].file, missing);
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
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[8], "import.staged text-ai 3");
  EXPECT_EQ(log[9], "import.staged text-direct 1");
  EXPECT_EQ(app_.progress().back(), "staging/completed/4/import_review/text");
  for (const auto& c : got->candidates) EXPECT_TRUE(load_candidate(lib_.path(), c.item_id));
}

// Wiki embeds and Word placeholders are staged as Markdown images, outside comments only.
TEST_F(StageFiles, PictureReferencesAreStagedInMarkdownForm) {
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
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                          [](const std::string& p) { return p.starts_with("staging/completed"); }),
            0);
  EXPECT_EQ(import_log(lib_.path()),
            (std::vector<std::string>{"import.failed unknown 0", "import.failed unknown 0"}));
}

TEST_F(StageFiles, NoPathsGiveTwoEmptyListsAndNoStagedLine) {
  const auto got = stage({});
  ASSERT_TRUE(got);
  EXPECT_EQ(import_stage_reply_text(*got), R"({"candidates":[],"failures":[]})");
  EXPECT_EQ(app_.progress(), (std::vector<std::string>{"collecting/started/0/import_review/text",
                                                       "staging/completed/0/import_review/text"}));
  EXPECT_TRUE(import_log(lib_.path()).empty());
}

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
  EXPECT_NE(without->candidates[0].note->find("未开启 AI"), std::string::npos);
  EXPECT_TRUE(gated.empty());
}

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
  const auto all_fail = stage({{"长.txt", long_text}});
  EXPECT_TRUE(all_fail.candidates.empty());
  EXPECT_EQ(all_fail.failures.size(), 1u);
}

TEST_F(StageTexts, TheIntentOnlyTravelsOnTheProgressEvents) {
  const auto got = stage({{"a.txt", "一段话\n"}}, ImportIntent::ManualSave);
  ASSERT_EQ(got.candidates.size(), 1u);
  const auto progress = app_.progress();
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_NE(p.find("/manual_save/"), std::string::npos) << p;
  EXPECT_EQ(got.candidates[0].note, std::string(kNoAiPlaceholderNote));
}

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
  c.item_id = "f1";
  c.status = "failed";
  ASSERT_TRUE(save_candidate(lib.path(), c));
  auto listed = import_list_pending(lib.path() / ".kovrinlib");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].item_id, "p1");
}

}  // namespace
}  // namespace kovrin::app
