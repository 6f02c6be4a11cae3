/*
 * Runs run_ocr_reprocess against services on loopback and checks both the returned result and what
 * is left among the pending candidates. The fixture makes a real two-page PDF with a job row,
 * saves candidates by hand under chosen pages and question indexes, and then calls the command
 * through `reprocess`. The tests compare the pending ids and count the requests that reached the
 * fake Mathpix, so a refused call with side effects would show. job() has to run before staged(),
 * which copies the job id into the candidate's OCR record.
 */
#include "app/ocr_pipeline/ocr_reprocess.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/import_store/candidate_store.hpp"
#include "app/ocr_pipeline/testing/ocr_run_fixture.hpp"
#include "app/ocr_recognize/source_cache.hpp"
#include "app/ocr_settings/ocr_resolution.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using testing::OcrRunAgainstFakes;

// The service named by the job row and by the staged candidates, so it counts as tried from the
// start.
const OcrProvider kMineru{OcrProviderKind::MineruSaas, ""};
// The service the tests expect to be picked when none is named, and the one whose address the
// fixture redirects.
const OcrProvider kMathpix{OcrProviderKind::Mathpix, ""};

// A Mathpix service on loopback: every page request gets the same text; it counts them.
class FakeMathpix {
 public:
  // The port is bound before the thread starts, so base() is valid once the constructor returns.
  // The wait that follows keeps a test from sending a request, or the destructor from calling
  // stop(), before the listener runs.
  explicit FakeMathpix(std::string text) : text_(std::move(text)) {
    server_.Post("/v3/latex", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's own threads while the test thread reads the list, so both
      // sides take the lock.
      std::lock_guard lock(mu_);
      // One entry per request, which makes the list's length the number of pages sent.
      app_ids_.push_back(req.get_header_value("app_id"));
      json::Value reply;
      reply.set("text", text_);
      res.set_content(json::to_text(reply).value(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeMathpix() {
    // stop() makes listen_after_bind return; without it join() would wait forever, and a thread
    // left unjoined would end the process.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can compare it while the server may still
  // add to the list.
  std::vector<std::string> app_ids() {
    std::lock_guard lock(mu_);
    return app_ids_;
  }

 private:
  std::string text_;
  std::mutex mu_;
  std::vector<std::string> app_ids_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

// The code and detail of a command's or an OCR service's error.
std::pair<std::string, std::string> code_detail(const AppError& e) {
  if (const auto* c = std::get_if<AppError::Command>(&e.value)) return {c->code, c->detail};
  if (const auto* x = std::get_if<AppError::External>(&e.value)) return {x->code, x->detail};
  // Other error kinds get the code "?", which fails the comparison but shows the full error text
  // in the test's output.
  return {"?", fmt_app_error(e)};
}

// Adds to the base fixture a Mathpix service on loopback with a stored key, and the helpers that
// stage candidates and call the command.
class OcrReprocess : public OcrRunAgainstFakes {
 protected:
  void SetUp() override {
    OcrRunAgainstFakes::SetUp();
    ai_ = {input_.ai_provider, input_.ai_model, input_.ai_api_key};
    reprocess_seams_.recognition = seams_.recognition;
    // Changes the address for the Mathpix format alone; a configuration of another format passes
    // through as it was resolved.
    reprocess_seams_.adjust_config = [this](OcrProviderConfig& config) {
      if (config.api_format == OcrApiFormat::Mathpix) config.base_url = mathpix_.base();
    };
    // The stored secret joins app id and key with a colon. The first test finds the part before
    // it, "app-1", in the request header.
    ASSERT_TRUE(store_.write_entry(ocr_key_service(), "mathpix", "app-1:key-1"));
  }
  // A two-page document and its job, recognised by MinerU SaaS at first.
  void job() {
    // A failed ASSERT in here returns from job() but does not stop the calling test by itself.
    const auto pdf = testing::libreoffice_pdf(dir_.path() / "doc", "doc", {"第一页", "第二页"});
    ASSERT_FALSE(pdf.empty());
    pdf_ = pdf;
    auto db = open_ocr_jobs_db(root_);
    ASSERT_TRUE(db) << db.error();
    // The last argument is the job's AI window budget, here 10.
    auto row = create_or_resume_ocr_job(*db,
                                        {.document_hash = "h1",
                                         .snapshot_ref = pdf.string(),
                                         .provider_ident = "mineru_saas",
                                         .total_pages = 2},
                                        10);
    ASSERT_TRUE(row) << row.error();
    job_id_ = row->job_id;
  }
  CandidateQuestion staged(const std::string& id, std::uint32_t page, std::uint32_t question,
                           const std::string& created_at, std::string source_type = "ocr") {
    // The text holds two numbered questions, so a resplit gives two candidates. Rising created_at
    // values fix the inbox order in which removed ids are reported.
    CandidateQuestion c;
    c.item_id = id;
    c.tex = "1. " + id + " 的第一题题目：下列说法正确的是\n2. " + id + " 的第二题题目：求值\n";
    c.confidence = 0.9;
    c.source_type = std::move(source_type);
    c.source_ref = "doc.pdf";
    c.status = "pending";
    c.created_at = created_at;
    c.ocr = OcrCandidateMeta{.job_id = job_id_,
                             .page_index = page,
                             .question_index = question,
                             .import_key = fmt::format("{}:{}:{}", job_id_, page, question),
                             .tried_providers = {kMineru}};
    // EXPECT and not ASSERT, because the ASSERT macros need a function returning void.
    EXPECT_TRUE(save_candidate(root_, c));
    return c;
  }
  std::expected<OcrReprocessResult, AppError> reprocess(
      const std::string& id, std::string_view action,
      const std::optional<OcrProvider>& provider = std::nullopt) {
    return run_ocr_reprocess(root_, id, action, provider, ai_, std::nullopt, std::nullopt, search_,
                             gate_, staging_steps(), reprocess_seams_);
  }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    const auto listed = list_pending_candidates(root_);
    for (const CandidateQuestion& c : listed.value()) ids.push_back(c.item_id);
    // Sorted so that the comparisons do not depend on creation times; value() throws when the
    // listing failed, which fails the test.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  FakeMathpix mathpix_{
      "1. 重新识别的第一题：下列关于数列的说法正确的是\n"
      "2. 重新识别的第二题：下列关于函数的说法正确的是\n"
      "3. 重新识别的第三题：下列关于向量的说法正确的是\n"};
  ImportAiChoice ai_;
  OcrReprocessSeams reprocess_seams_;
  fs::path pdf_;
  std::string job_id_;
};

TEST_F(OcrReprocess, RecognizeReplacesThePageWithTheNextProvidersQuestions) {
  chat(testing::echo_script(0));
  job();
  // The middle one of three candidates on page 1 is reprocessed, so neighbours before and after it
  // have to go, while the one on page 0 must stay.
  staged("page-a", 1, 0, "2025-01-01T00:00:01Z");
  staged("page-b", 1, 1, "2025-01-01T00:00:02Z");
  staged("page-c", 1, 2, "2025-01-01T00:00:03Z");
  staged("other-page", 0, 0, "2025-01-01T00:00:04Z");

  const auto got = reprocess("page-b", "recognize");
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  // The candidate the call was made for is not listed here although it is replaced too; the check
  // of the pending ids covers it.
  EXPECT_EQ(got->removed_item_ids, (std::vector<std::string>{"page-a", "page-c"}));
  ASSERT_EQ(got->candidates.size(), 3u);
  std::vector<std::string> expected_ids = {"other-page"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CandidateQuestion& c = got->candidates[i];
    ASSERT_TRUE(c.ocr);
    EXPECT_EQ(c.source_type, "ocr");
    EXPECT_EQ(c.source_ref, "doc.pdf");
    EXPECT_EQ(c.subject, "数学");
    EXPECT_EQ(c.ocr->job_id, job_id_);
    EXPECT_EQ(c.ocr->page_index, 1u);
    EXPECT_EQ(c.ocr->question_index, i);
    EXPECT_EQ(c.ocr->import_key, fmt::format("{}:1:{}", job_id_, i));
    // The earlier service stays first and the new one is appended.
    EXPECT_EQ(c.ocr->tried_providers, (std::vector<OcrProvider>{kMineru, kMathpix}));
    // Compares with the copy read back from disk, so the returned candidates must be what was
    // saved.
    EXPECT_EQ(load_candidate(root_, c.item_id).value(), c);
    expected_ids.push_back(c.item_id);
  }
  EXPECT_NE(got->candidates[0].tex.find("重新识别的第一题"), std::string::npos);
  EXPECT_NE(got->candidates[2].tex.find("重新识别的第三题"), std::string::npos);
  std::sort(expected_ids.begin(), expected_ids.end());
  EXPECT_EQ(pending_ids(), expected_ids);
  // Only the candidate's page of the two went to Mathpix, with the stored key's id.
  EXPECT_EQ(mathpix_.app_ids(), std::vector<std::string>{"app-1"});
  // The reply's form, and the source cache of the snapshot.
  const auto reply = json::parse(ocr_reprocess_result_text(*got)).value();
  EXPECT_EQ(reply.as_object().size(), 2u);
  EXPECT_EQ(reply.find("candidates")->as_array().size(), 3u);
  EXPECT_EQ(json::to_text(*reply.find("removedItemIds")).value(), R"(["page-a","page-c"])");
  // The cache is keyed by the hash of the PDF's bytes, and its entry refers to the snapshot's
  // path.
  const auto cache = read_image_exact_cache(root_, blake3_hex(read_file(pdf_))).value();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->result_ref, pdf_.string());

  // Both built-in services are tried now and no "本地 MinerU" is configured: nothing is left.
  const std::string again = got->candidates[1].item_id;
  const auto exhausted = reprocess(again, "recognize");
  ASSERT_FALSE(exhausted);
  const auto [code, detail] = code_detail(exhausted.error());
  EXPECT_EQ(code, "E-CMD-OCR-PROVIDER");
  EXPECT_EQ(detail, "OCR provider 错误：已尝试所有可用 OCR provider，请直接编辑或改用重新拆分");
  // The refusal leaves the inbox as it was and sends no second request.
  EXPECT_EQ(pending_ids(), expected_ids);
  EXPECT_EQ(mathpix_.app_ids().size(), 1u);

  // A service the user names is used although it was tried, and is not listed twice.
  const auto named = reprocess(again, "recognize", kMathpix);
  ASSERT_TRUE(named) << fmt_app_error(named.error());
  // The first three were staged in the same second: their inbox order is the folders' order.
  std::set<std::string> removed(named->removed_item_ids.begin(), named->removed_item_ids.end());
  EXPECT_EQ(removed,
            (std::set<std::string>{got->candidates[0].item_id, got->candidates[2].item_id}));
  ASSERT_EQ(named->candidates.size(), 3u);
  EXPECT_EQ(named->candidates[0].ocr->tried_providers,
            (std::vector<OcrProvider>{kMineru, kMathpix}));
  EXPECT_EQ(mathpix_.app_ids().size(), 2u);
  // The candidate of the other page plus three new ones.
  EXPECT_EQ(pending_ids().size(), 4u);
}

TEST_F(OcrReprocess, ResplitNumbersTheNewCandidatesAfterThePagesHighestIndex) {
  chat(testing::echo_script(0));
  job();
  // Page index 3 lies outside the two-page document. That does no harm here, since a resplit works
  // on the candidate's text and reads no page.
  staged("page-q4", 3, 4, "2025-01-01T00:00:01Z");
  staged("page-q6", 3, 6, "2025-01-01T00:00:02Z");
  staged("elsewhere-q9", 2, 9, "2025-01-01T00:00:03Z");

  const auto got = reprocess("page-q4", "resplit");
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  EXPECT_TRUE(got->removed_item_ids.empty());
  ASSERT_EQ(got->candidates.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CandidateQuestion& c = got->candidates[i];
    ASSERT_TRUE(c.ocr);
    EXPECT_EQ(c.ocr->page_index, 3u);
    // The highest index on page 3 is 6, so the new ones are 7 and 8. Counting from the split
    // candidate's own 4 would collide with 6, and counting page 2 would start at 10.
    EXPECT_EQ(c.ocr->question_index, 7 + i);
    EXPECT_EQ(c.ocr->import_key, fmt::format("{}:3:{}", job_id_, 7 + i));
    EXPECT_EQ(c.ocr->tried_providers, std::vector<OcrProvider>{kMineru});
  }
  const auto ids = pending_ids();
  EXPECT_EQ(std::ranges::find(ids, "page-q4"), ids.end());
  EXPECT_NE(std::ranges::find(ids, "page-q6"), ids.end());
  // page-q6, elsewhere-q9 and the two new candidates.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(mathpix_.app_ids().empty());
}

TEST_F(OcrReprocess, RefusalsChangeNothing) {
  job();
  staged("from-text", 0, 0, "2025-01-01T00:00:01Z", "text-ai");
  CandidateQuestion bare = staged("no-record", 0, 1, "2025-01-01T00:00:02Z");
  // Saved again under the same id, now without its OCR record.
  bare.ocr.reset();
  ASSERT_TRUE(save_candidate(root_, bare));
  CandidateQuestion lost = staged("lost-job", 0, 2, "2025-01-01T00:00:03Z");
  // The record is there but names a job that the database does not have.
  lost.ocr->job_id = "nope";
  ASSERT_TRUE(save_candidate(root_, lost));
  const auto before = pending_ids();

  struct Case {
    std::string id, action, code, detail;
  };
  // The first two rows pair a bad action with a candidate that would be refused anyway or does not
  // exist, which proves that the action is tested first. The others show that "resplit" and
  // "recognize" report a wrong source under different codes.
  const std::vector<Case> cases = {
      {"from-text", "Resplit", "E-CMD-IO", "E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法"},
      {"no-such", "recognise", "E-CMD-IO", "E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法"},
      {"from-text", "resplit", "E-CMD-IO", "E-CMD-OCR-UNIMPLEMENTED: 只有 OCR 候选支持这个操作"},
      {"from-text", "recognize", "E-CMD-OCR-FAILED",
       "OCR 识别失败：只有 OCR 来源的候选支持重新识别"},
      {"no-record", "recognize", "E-CMD-OCR-FAILED",
       "OCR 识别失败：该候选缺少 OCR job 关联（可能是导入时快照/job "
       "写入失败的历史候选），无法重新识别，请直接编辑正文或删除后重新导入"},
      {"lost-job", "recognize", "E-CMD-OCR-FAILED", "OCR 识别失败：找不到 OCR job：nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.action);
    const auto got = reprocess(c.id, c.action);
    ASSERT_FALSE(got);
    const auto [code, detail] = code_detail(got.error());
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(detail, c.detail);
    // Compared after each case, so the failing row is the one that changed something.
    EXPECT_EQ(pending_ids(), before);
  }
  EXPECT_TRUE(mathpix_.app_ids().empty());
  EXPECT_FALSE(gate_.lock->is_poisoned());
}

}  // namespace
}  // namespace kovrin::app
