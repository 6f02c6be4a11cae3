#include "app/ocr_pipeline/ocr_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ai_usage/custom_provider.hpp"
#include "app/import_extract/ai_windows.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/index/storage.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/ocr_pipeline/testing/ocr_run_fixture.hpp"
#include "app/ocr_recognize/source_cache.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// This document's job, made before the run with a 40-window budget, and `sql` run on it, so that
// a test can set the job's counters; its id goes to `job_id`.
void job_before_the_run(Connection& db, const OcrPipelineInput& input, std::uint32_t total_pages,
                        const std::string& sql, std::string& job_id) {
  auto job = create_or_resume_ocr_job(
      db,
      {.document_hash = blake3_hex(read_file_bytes(input.file_path).value()),
       .snapshot_ref = input.file_path,
       .provider_ident = ocr_provider_ident(input.ocr_provider),
       .total_pages = total_pages},
      40);
  ASSERT_TRUE(job) << job.error();
  job_id = job->job_id;
  testutil::exec(db, sql);
}
using testing::OcrRunAgainstFakes;

std::string one(Connection& db, const std::string& sql) { return testutil::value(db, sql); }

std::vector<std::string> page_states(Connection& db, const std::string& job_id) {
  return testutil::column(db,
                          "SELECT status || ' ' || IFNULL(last_error_code, '-') FROM "
                          "ocr_pages WHERE job_id='" +
                              job_id + "' ORDER BY page_index");
}

bool has_flag(const CandidateQuestion& c, std::string_view code) {
  for (const Flag& f : c.flags)
    if (f.code == code) return true;
  return false;
}

using OcrRun = OcrRunAgainstFakes;

TEST_F(OcrRun, FourteenPagesStageBothGroupsWithOcrMetaPagesAnswersAndBoundaryNotes) {
  document("fourteen", testing::exercise_pages(13, "ABCD"));
  chat(testing::echo_script(0.15));
  // A library question of the same subject: every candidate's embedding (one vector for all
  // texts on the fake) matches it.
  kovrin::testing::write_file(root_ / "q-lib.kvq",
                              testutil::question({"id: q-lib", "subject: 数学"}, "题库里的题"));
  {
    LibIndex index = testutil::open_or_die(root_);
    std::vector<std::string> texts{
        testutil::question({"id: q-lib", "subject: 数学"}, "题库里的题")};
    ASSERT_TRUE(reindex_file(index, root_ / "q-lib.kvq", "q-lib.kvq", texts[0], texts));
    auto held = search_.lock();
    (*held)->emplace(std::move(index));
  }

  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  EXPECT_EQ(stages_, (std::vector<std::string>{"extracting", "recognizing", "cleaning",
                                               "structuring", "cleaning", "structuring"}));
  // Group one: pages 0-9 with questions 1-10; group two: pages 10-13, the context of page 9 in
  // front (its question dropped as a seam duplicate), questions 11-13, the answer page.
  ASSERT_EQ(summary->candidates.size(), 13u);
  const std::string job_id = summary->candidates[0].ocr->job_id;
  const std::string letters = "ABCD";
  for (std::size_t i = 0; i < 13; ++i) {
    const CandidateQuestion& c = summary->candidates[i];
    SCOPED_TRACE(c.item_id);
    ASSERT_TRUE(c.ocr);
    EXPECT_EQ(c.source_type, "ocr");
    EXPECT_EQ(c.source_ref, input_.file_path);
    EXPECT_EQ(c.ocr->page_index, i);
    EXPECT_EQ(c.ocr->question_index, 0u);
    EXPECT_EQ(c.item_id, "ocr-" + job_id + "-p" + std::to_string(i) + "-q0");
    EXPECT_EQ(c.ocr->import_key, job_id + ":" + std::to_string(i) + ":0");
    EXPECT_EQ(c.ocr->tried_providers, (std::vector<OcrProvider>{input_.ocr_provider}));
    EXPECT_EQ(c.subject, "数学");
    // The printed answer of the answer section was paired onto the question.
    EXPECT_EQ(c.answer, "[" + std::string(1, letters[i % 4]) + "]");
    const bool boundary = c.note && c.note->find("OCR 页组边界") != std::string::npos;
    EXPECT_EQ(boundary, i >= 10) << c.note.value_or("");
    EXPECT_TRUE(has_flag(c, "SEMANTIC_DUPLICATE")) << c.item_id;
    ASSERT_TRUE(c.answer_verification);
  }
  EXPECT_EQ(summary->candidates[0].answer_verification->status, "verified");
  EXPECT_EQ(summary->candidates[1].answer_verification->status != "skipped", true);
  EXPECT_EQ(summary->ocr_pages, 14u);
  EXPECT_EQ(summary->source_page_count, 14u);
  EXPECT_EQ(summary->content_page_indices.size(), 14u);
  EXPECT_EQ(summary->failed_page_count, 0u);
  EXPECT_EQ(summary->answer_pairing.answer_items, 13u);
  // The context's question was paired too before it was dropped as a seam duplicate.
  EXPECT_EQ(summary->answer_pairing.filled, 14u);

  // Each group's window went to the AI (group two's once more: the answer lines make its
  // numbering announce more questions); no more than four answer checks at once.
  EXPECT_EQ(requests_with("1. 第1页的题目").size(), 1u);
  EXPECT_FALSE(requests_with("11. 第11页的题目").empty());
  EXPECT_EQ(requests_with("你是一位学科解题专家").size(), 13u);
  std::size_t most = 0;
  {
    const auto solves = requests_with("你是一位学科解题专家");
    for (const auto& r : solves) {
      const double t = r.find("arrived")->as_double();
      std::size_t open = 0;
      for (const auto& o : solves)
        if (o.find("arrived")->as_double() <= t && t < o.find("ended")->as_double()) ++open;
      most = std::max(most, open);
    }
  }
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, 4u);
  EXPECT_FALSE(requests_with("emb-1").empty());

  // The summary's candidates are exactly the inbox's new rows.
  auto pending = import_list_pending(root_.string());
  ASSERT_TRUE(pending);
  std::set<std::string> inbox, staged;
  for (const auto& c : *pending) inbox.insert(c.item_id);
  for (const auto& c : summary->candidates) staged.insert(c.item_id);
  EXPECT_EQ(inbox, staged);

  auto db = jobs();
  ASSERT_TRUE(db);
  EXPECT_EQ(one(*db, "SELECT status FROM ocr_jobs"), "completed");
  EXPECT_EQ(one(*db, "SELECT IFNULL(runner_lease_token,'NULL') FROM ocr_jobs"), "NULL");
  EXPECT_EQ(one(*db, "SELECT answer_verifications_reserved FROM ocr_jobs"), "13");
  EXPECT_EQ(one(*db, "SELECT seam_keys_json IS NOT NULL FROM ocr_pages WHERE page_index=13"), "1");
  EXPECT_TRUE(fs::exists(
      image_exact_cache_path(root_, blake3_hex(read_file_bytes(input_.file_path).value()))));

  // The same bytes again: the exact-source short cut, no job, no recognition, no AI call.
  const std::size_t calls = chat_->records().size();
  const std::size_t recognitions = mineru_.batches;
  stages_.clear();
  auto again = run();
  ASSERT_TRUE(again) << fmt_app_error(again.error());
  EXPECT_TRUE(again->candidates.empty());
  EXPECT_TRUE(again->content_page_indices.empty());
  EXPECT_EQ(again->ocr_pages, 14u);
  EXPECT_EQ(again->source_page_count, 14u);
  EXPECT_EQ(again->answer_pairing, AnswerPairingSummary{});
  EXPECT_EQ(chat_->records().size(), calls);
  EXPECT_EQ(mineru_.batches, recognitions);
  EXPECT_EQ(one(*db, "SELECT count(*) FROM ocr_jobs"), "1");
  EXPECT_EQ(stages_, (std::vector<std::string>{"extracting"}));
}

// The staging folders of OCR candidates in the inbox.
std::vector<std::string> staged_ocr_folders(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / ".pending-import", ec))
    if (e.is_directory() && e.path().filename().string().starts_with("ocr-"))
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(OcrRun, ARunKilledDuringTheSecondGroupResumesWithoutSendingTheFirstGroupAgain) {
  document("killed", testing::exercise_pages(13, "A"));
  // The second group's split never answers in time: the driver is killed while it waits.
  chat(testing::echo_script(0, R"({"contains":"11. 第11页的题目","content":"[]","delay":60},)"));
  const fs::path input_file = dir_.path() / "input.json";
  kovrin::testing::write_file(
      input_file, R"({"filePath":")" + input_.file_path + R"(","libPath":")" + root_.string() +
                      R"(","ocrProvider":{"kind":"custom","name":"本机"},"ocrApiKey":"tok",)"
                      R"("aiProvider":{"kind":"deep_seek"},"aiModel":"deepseek-chat",)"
                      R"("aiApiKey":"sk-test","maxAiWindows":null})");
  const std::string driver = KOVRIN_OCR_RUN_DRIVER;
  const std::string url = chat_->url();
  const std::string consent = testing::consent_dir().string();
  const std::string in = input_file.string();
  const char* argv[] = {driver.c_str(), in.c_str(), url.c_str(), consent.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(
      ::posix_spawn(&pid, driver.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  // Wait until group one is completed and group two is claimed, then kill the driver.
  bool in_second_group = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!in_second_group && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto db = jobs();
    if (!db) continue;
    auto done = db->prepare(
        "SELECT (SELECT count(*) FROM ocr_pages WHERE status='completed' AND page_index < 10),"
        " (SELECT count(*) FROM ocr_pages WHERE status='processing' AND page_index >= 10)");
    if (done && done->step().value_or(false))
      in_second_group = done->read_int(0).value_or(0) == 10 && done->read_int(1).value_or(0) == 4;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(in_second_group) << "the driver never reached the second group";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(staged_ocr_folders(root_).size(), 10u);
  EXPECT_EQ(requests_with("1. 第1页的题目").size(), 1u);

  // Run again (in this process) against a fake that answers at once.
  chat(testing::echo_script(0));
  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  EXPECT_EQ(stages_, (std::vector<std::string>{"extracting", "cleaning", "structuring"}));
  ASSERT_EQ(summary->candidates.size(), 3u);
  EXPECT_EQ(summary->candidates[0].ocr->page_index, 10u);
  EXPECT_TRUE(requests_with("1. 第1页的题目").empty());
  EXPECT_FALSE(requests_with("11. 第11页的题目").empty());
  EXPECT_EQ(mineru_.batches, 1u);  // recognised once, by the killed run
  const auto folders = staged_ocr_folders(root_);
  EXPECT_EQ(folders.size(), 13u);
  std::set<std::string> pages;
  for (const auto& f : folders) pages.insert(f.substr(f.rfind("-p")));
  EXPECT_EQ(pages.size(), 13u);
  auto db = jobs();
  EXPECT_EQ(one(*db, "SELECT status FROM ocr_jobs"), "completed");
}

TEST_F(OcrRun, AnAiWindowBudgetOfFortyWithThirtyFiveReservedFailsTheSixWindowGroupAndLaterPages) {
  // The question-anchored window model: one window per numbered question. Page 0 holds six
  // questions (group one, six windows), page 1 thirty-five (it does not fit beside page 0),
  // page 2 one.
  auto numbered = [](int from, int n) {
    std::string s;
    for (int i = from; i < from + n; ++i)
      s += std::to_string(i) + ". 第" + std::to_string(i) + "题的题干\n";
    return s;
  };
  const std::vector<std::string> pages = {numbered(1, 6), numbered(7, 35), numbered(42, 1)};
  document("budget", pages);
  chat(testing::echo_script(0));
  ASSERT_TRUE(save_ai_custom_providers(root_, {{.name = "本机AI",
                                                .ident = "",
                                                .base_url = chat_->url(),
                                                .model = "xiaomi/mimo-v2.5",
                                                .api_format = AiApiFormat::openai_compatible}}));
  input_.ai_provider = Provider{ProviderKind::custom, "本机AI"};
  input_.ai_model = "xiaomi/mimo-v2.5";

  // A first run that fails on purpose after the job exists: the split of page 0 is refused.
  auto db = jobs();
  ASSERT_TRUE(db);
  std::string job_id;
  ASSERT_NO_FATAL_FAILURE(
      job_before_the_run(*db, input_, 3, "UPDATE ocr_jobs SET ai_windows_reserved=35", job_id));

  auto summary = run();
  ASSERT_FALSE(summary);
  const std::string text = fmt_app_error(summary.error());
  EXPECT_NE(text.find("E-CMD-OCR-AI-BUDGET: 本页组预计 6 个结构化窗口，超过 job 剩余预算"),
            std::string::npos)
      << text;
  EXPECT_EQ(page_states(*db, job_id),
            (std::vector<std::string>{"failed E-CMD-OCR-AI-BUDGET", "failed E-CMD-OCR-AI-BUDGET",
                                      "failed E-CMD-OCR-AI-BUDGET"}));
  EXPECT_EQ(one(*db, "SELECT last_error_message FROM ocr_pages WHERE page_index=2"),
            "本 OCR job 的结构化窗口预算已耗尽；缓存已保留，需新建明确预算的重新 OCR job");
  EXPECT_EQ(one(*db, "SELECT ai_windows_reserved FROM ocr_jobs"), "35");
  EXPECT_EQ(one(*db, "SELECT IFNULL(runner_lease_token,'NULL') FROM ocr_jobs"), "NULL");
  EXPECT_TRUE(requests_with("<<<待处理内容开始>>>").empty());
}

TEST_F(OcrRun, FortySevenReservedGrantThreeChecksAndAProviderWithoutEmbeddingsStillCompletes) {
  document("five", testing::exercise_pages(5, "A"));
  chat(testing::echo_script(0));
  // LM Studio speaks the chat format of the fake and offers no embeddings.
  kovrin::testing::write_file(
      root_ / ".index" / "ai-settings.json",
      R"({"default_provider":{"kind":"lm_studio"},"ollama_endpoint":"","lmstudio_endpoint":")" +
          chat_->url() +
          R"(/v1","milm_endpoint":"","selected_model":null,"embedding_model":"emb-1"})");
  input_.ai_provider = Provider{ProviderKind::lm_studio};
  input_.ai_model = "m";
  input_.ai_api_key.reset();
  auto db = jobs();
  ASSERT_TRUE(db);
  std::string job_id;
  ASSERT_NO_FATAL_FAILURE(job_before_the_run(
      *db, input_, 6, "UPDATE ocr_jobs SET answer_verifications_reserved=47", job_id));

  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  ASSERT_EQ(summary->candidates.size(), 5u);
  std::vector<std::string> statuses;
  for (const auto& c : summary->candidates) {
    statuses.push_back(c.answer_verification->status);
    // The comparison was skipped with the provider's ident; the pages completed all the same.
    ASSERT_EQ(c.flags.size(), 1u);
    EXPECT_EQ(c.flags[0].code, "SEMANTIC_DEDUP_UNAVAILABLE");
    EXPECT_EQ(c.flags[0].reason,
              "当前 provider lm_studio 不支持 embedding，未执行 embedding 语义查重");
  }
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"verified", "verified", "verified", "skipped", "skipped"}));
  EXPECT_EQ(summary->candidates[4].answer_verification->reason,
            "本批次最多自动核验 50 道题，超过批次上限，需人工审核");
  EXPECT_EQ(requests_with("你是一位学科解题专家").size(), 3u);
  EXPECT_EQ(one(*db, "SELECT answer_verifications_reserved FROM ocr_jobs"), "50");
  EXPECT_EQ(one(*db, "SELECT status FROM ocr_jobs"), "completed");
}

TEST_F(OcrRun, ASplitFailureWithoutAProviderCodeFailsItsGroupAndTheRunGoesOn) {
  // Twelve pages: group one (pages 0-9) is refused by the model with a plain error, group two
  // (pages 10-12) is split.
  document("twelve", testing::exercise_pages(11, "A"));
  chat(testing::echo_script(
      0,
      R"({"contains":"1. 第1页的题目","status":400,"body":"{\"error\":{\"message\":\"bad\"}}"},)"));
  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  EXPECT_EQ(summary->failed_page_count, 10u);
  EXPECT_EQ(summary->content_page_indices, (std::vector<std::uint32_t>{10, 11}));
  ASSERT_FALSE(summary->candidates.empty());
  for (const auto& c : summary->candidates) EXPECT_GE(c.ocr->page_index, 10u);
  auto db = jobs();
  EXPECT_EQ(one(*db, "SELECT last_error_code FROM ocr_pages WHERE page_index=0"),
            "E-CMD-OCR-AI-SPLIT");
  EXPECT_EQ(one(*db, "SELECT status FROM ocr_jobs"), "completed_with_errors");
}

TEST_F(OcrRun, AProviderWideAiErrorEndsTheRunAfterFailingOnlyItsOwnGroup) {
  document("refused", testing::exercise_pages(11, "A"));
  chat(testing::echo_script(
      0,
      R"({"contains":"1. 第1页的题目","status":401,"body":"{\"error\":{\"message\":\"no\"}}"},)"));
  auto summary = run();
  ASSERT_FALSE(summary);
  EXPECT_NE(fmt_app_error(summary.error()).find("E-EXT-AI-401"), std::string::npos)
      << fmt_app_error(summary.error());
  auto db = jobs();
  const std::string job_id = one(*db, "SELECT job_id FROM ocr_jobs");
  const auto states = page_states(*db, job_id);
  ASSERT_EQ(states.size(), 12u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(states[i], "failed E-CMD-OCR-AI-SPLIT") << i;
  EXPECT_EQ(states[10], "pending -");
  EXPECT_EQ(states[11], "pending -");
  EXPECT_TRUE(requests_with("11. 第11页的题目").empty());
  EXPECT_EQ(one(*db, "SELECT IFNULL(runner_lease_token,'NULL') FROM ocr_jobs"), "NULL");
}

TEST_F(OcrRun, APageOverFortyWindowsFailsAloneAndTheOtherPagesAreStructured) {
  // Page 0 is recognised as a text of more than forty AI windows (its printed page shows only
  // its title); page 1 holds one question.
  // Varied characters (a fixed pseudo-random walk over CJK ideographs), so that the archive
  // stays within its compression-ratio guard.
  std::string crowded = "题库导入压力页\n没有题号\n";
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; crowded.size() < 41u * 8000u * 3u; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t cp = 0x4E00 + (seed >> 16) % 0x1000;
    crowded += static_cast<char>(0xE0 | (cp >> 12));
    crowded += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    crowded += static_cast<char>(0x80 | (cp & 0x3F));
    if (i % 60 == 59) crowded += '\n';
  }
  const std::uint64_t windows =
      split_into_ai_windows(crowded, input_.ai_provider, input_.ai_model).size();
  ASSERT_GT(windows, 40u);
  const std::vector<std::string> pages = {crowded, "1. 第1页的题目：求数列的通项公式"};
  const auto pdf = testing::libreoffice_pdf(dir_.path() / "doc-crowded", "crowded",
                                            {"题库导入压力页", pages[1]});
  ASSERT_FALSE(pdf.empty());
  input_.file_path = pdf.string();
  mineru_.set_archive(testing::mineru_archive(dir_.path() / "doc-crowded", pages));
  chat(testing::echo_script(0));
  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  ASSERT_EQ(summary->candidates.size(), 1u);
  EXPECT_EQ(summary->candidates[0].ocr->page_index, 1u);
  // The over-limit page is not one of the run's failed groups.
  EXPECT_EQ(summary->failed_page_count, 0u);
  EXPECT_EQ(summary->content_page_indices, (std::vector<std::uint32_t>{0, 1}));
  auto db = jobs();
  EXPECT_EQ(one(*db,
                "SELECT last_error_code || ' ' || last_error_message FROM ocr_pages WHERE "
                "page_index=0"),
            "E-CMD-OCR-AI-BUDGET 第 1 页预计需要 " + std::to_string(windows) +
                " 个结构化窗口，超过单页 40 窗上限；其它页可继续处理，缓存已保留");
  EXPECT_EQ(one(*db, "SELECT status FROM ocr_jobs"), "completed_with_errors");
  EXPECT_TRUE(requests_with("没有题号").empty());
}

TEST_F(OcrRun, ABudgetOutsideOneToFourHundredIsRefusedBeforeAnythingIsWritten) {
  document("small", testing::exercise_pages(1, "A"));
  for (const std::uint32_t budget : {0u, 401u}) {
    input_.max_ai_windows = budget;
    auto summary = run();
    ASSERT_FALSE(summary);
    EXPECT_EQ(fmt_app_error(summary.error()),
              "E-CMD-OCR-FAILED: OCR 识别失败：AI 窗口预算必须在 1–400 之间，收到 " +
                  std::to_string(budget));
  }
  EXPECT_FALSE(fs::exists(root_ / ".pending-import"));
  EXPECT_EQ(mineru_.batches, 0u);
}

// A one-page scan (a PNG under `file_name`) as the input, and its MinerU archive on the fake:
// `text` as full.md and as page 0 of the content list, then the pictures (entry name, bytes).
void scan_document(const fs::path& dir, const std::string& file_name, const std::string& text,
                   const std::vector<std::pair<std::string, std::string>>& pictures,
                   OcrPipelineInput& input, testing::FakeMineru& mineru) {
  fs::create_directories(dir);
  kovrin::testing::write_file(dir / file_name, testing::tiny_png());
  input.file_path = (dir / file_name).string();
  json::Array entries;
  auto add = [&](const std::string& name, const std::string& bytes) {
    const fs::path file = dir / ("entry-" + std::to_string(entries.size()));
    kovrin::testing::write_file(file, bytes);
    json::Value e;
    e.set("name", name);
    e.set("file", file.string());
    entries.push_back(std::move(e));
  };
  json::Array blocks;
  json::Value block;
  block.set("type", "text");
  block.set("page_idx", std::uint64_t{0});
  block.set("text", text);
  blocks.push_back(std::move(block));
  add("full.md", text);
  add("auto/content_list.json", json::to_text(json::Value(std::move(blocks))).value());
  for (const auto& [name, bytes] : pictures) add(name, bytes);
  kovrin::testing::write_file(dir / "entries.json",
                              json::to_text(json::Value(std::move(entries))).value());
  const fs::path zip = dir / "result.zip";
  testing::shell(
      "python3 -c 'import zipfile,json,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
      "for e in json.load(open(sys.argv[2],encoding=\"utf-8\")): z.write(e[\"file\"],e[\"name\"])\n"
      "z.close()' " +
      testing::quoted(zip) + " " + testing::quoted(dir / "entries.json"));
  mineru.set_archive(read_file_bytes(zip).value_or(""));
}

// The chat fake's answers for a scan: every split request gets `split` (a JSON list of items);
// answer checks say "A".
std::string split_script(const std::string& split) {
  json::Value reply;
  reply.set("contains", "<<<待处理内容开始>>>");
  reply.set("content", split);
  return R"({"rules":[{"contains":"你是一位学科解题专家","content":"{\"answer\":\"A\",\"reason\":\"r\"}"},)" +
         json::to_text(reply).value() +
         R"(],"embeddings":{"default":[1.0,0.0]},"replies":[{"content":"[]"}]})";
}

TEST_F(OcrRun, APictureWhoseNameHoldsALineBreakIsDroppedWithANoteAndTheCandidatesStay) {
  const std::string bad = "images/a\r\nb.png";
  scan_document(dir_.path() / "scan", "scan.png", "1. 如图，求三角形的面积\n2. 计算 1+1 的值",
                {{"images/fig.png", testing::tiny_png()}, {bad, testing::tiny_png()}}, input_,
                mineru_);
  chat(split_script(
      R"([{"type":"解答题","question":"如图 ![](images/fig.png)，求三角形的面积","images":["images/fig.png","images/a\r\nb.png"],"confidence":0.95},)"
      R"({"type":"解答题","question":"计算 1+1 的值","confidence":0.95}])"));

  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  ASSERT_EQ(summary->candidates.size(), 2u);
  const CandidateQuestion& first = summary->candidates[0];
  ASSERT_TRUE(first.note);
  EXPECT_NE(first.note->find("图片 \"images/a\\r\\nb.png\" 的文件名含换行等不能用作文件名的字符，"
                             "无法暂存，已丢弃（不会写入 assets），请人工核查原始文档"),
            std::string::npos)
      << *first.note;
  // Its other picture is staged and referenced; the dropped one is named nowhere else.
  EXPECT_NE(first.tex.find("\\includegraphics{assets/fig.png}"), std::string::npos) << first.tex;
  EXPECT_EQ(first.tex.find("a\r\nb"), std::string::npos);
  EXPECT_EQ(first.note->find("未能在 OCR 识别结果中找到"), std::string::npos);
  std::vector<std::string> assets;
  for (const auto& e : fs::directory_iterator(root_ / ".pending-import" / first.item_id / "assets"))
    assets.push_back(e.path().filename().string());
  EXPECT_EQ(assets, (std::vector<std::string>{"fig.png"}));
  const CandidateQuestion& second = summary->candidates[1];
  EXPECT_TRUE(!second.note || second.note->find("已丢弃") == std::string::npos);

  auto pending = import_list_pending(root_.string());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  auto db = jobs();
  ASSERT_TRUE(db);
  EXPECT_EQ(one(*db, "SELECT status FROM ocr_jobs"), "completed");
}

TEST_F(OcrRun, ASourceFileNameThatIsNotTextIsSnapshotAsSource) {
  const std::string name = "\xff\xfe-scan.png";
  scan_document(dir_.path() / "scan", name, "1. 计算 1+1 的值", {}, input_, mineru_);
  chat(split_script(R"([{"type":"解答题","question":"计算 1+1 的值","confidence":0.95}])"));
  auto summary = run();
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  EXPECT_EQ(summary->candidates.size(), 1u);
  const fs::path snapshots =
      root_ / ".pending-import" / ".snapshots" / blake3_hex(testing::tiny_png());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(snapshots))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"source"}));
  auto db = jobs();
  ASSERT_TRUE(db);
  EXPECT_EQ(one(*db, "SELECT snapshot_ref FROM ocr_jobs"), (snapshots / "source").string());
}

}  // namespace
}  // namespace kovrin::app
