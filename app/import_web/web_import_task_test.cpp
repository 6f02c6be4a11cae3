#include "app/import_web/web_import_task.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/event_auth/testing/recording_app.hpp"
#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_web/testing/web_peers.hpp"
#include "app/import_web/web_fetch.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// A view that answers at once with the text the test chose, as the real script would.
class AnsweringViews : public WebExtractionHost {
 public:
  std::string text;
  std::vector<WebImage> images;
  int opened = 0;

  std::string_view extraction_script() const override { return ""; }
  std::uint64_t listen_results(ResultListener l) override {
    listener_ = std::move(l);
    return 1;
  }
  void unlisten_results(std::uint64_t) override { listener_ = nullptr; }
  std::expected<void, std::string> open_view(const WebViewRequest& r) override {
    ++opened;
    json::Array imgs;
    for (const auto& i : images)
      imgs.emplace_back(json::Object{{"url", i.url}, {"filename", i.filename}});
    json::Value event = json::Object{
        {"label", r.label},
        {"payload", json::Object{{"text", text}, {"images", std::move(imgs)}, {"title", "t"}}}};
    listener_(r.label, *json::to_text(event));
    return {};
  }
  void close_view(const std::string&) override {}

 private:
  ResultListener listener_;
};

std::string code_of(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? c->code : "<not a command error>";
}

std::string detail_of(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? c->detail : "<not a command error>";
}

std::vector<std::pair<std::string, std::string>> progress_of(test_support::RecordingApp& app) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : app.events("import://progress"))
    out.emplace_back(e.payload.find("stage")->as_string(), e.payload.find("status")->as_string());
  return out;
}

// Every progress event as "stage/status/count".
std::vector<std::string> progress_with_counts(test_support::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events("import://progress"))
    out.push_back(e.payload.find("stage")->as_string() + "/" +
                  e.payload.find("status")->as_string() + "/" +
                  std::to_string(e.payload.find("candidateCount")->as_uint()));
  return out;
}

std::vector<ImportEventRecord> import_log(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(import_events_path(root), ec)) return {};
  return parse_import_event_lines(kovrin::testing::read_file(import_events_path(root)));
}

class WebImportTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    internal::install_web_import_client_for_test(
        build_public_http_client_for_test(30, false, false, testing::test_policy()));
  }
  void SetUp() override {
    (*pages_)->Get("/q.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<article>1. 求 x 的值</article>", "text/html");
    });
    (*pages_)->Get("/img/p1.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("PNG", "image/png");
    });
  }
  std::string base() const { return "pages.test:" + std::to_string(pages_->port); }

  kovrin::testing::TempDir lib_;
  std::unique_ptr<testing::TestServer> pages_ = std::make_unique<testing::TestServer>("127.0.0.1");
  test_support::RecordingApp app_;
  SearchState search_;
  AnsweringViews views_;
};

TEST_F(WebImportTask, APageBecomesAWebCandidateInTheInboxWithItsPictureInTheSnapshot) {
  views_.text = "1. 求 x 的值 [图片: p1.png]";
  views_.images = {{"http://" + base() + "/img/p1.png", "p1.png"}};
  const std::string entered = "  http://teacher:secret@" + base() + "/q.html ";
  auto staged = run_web_import({lib_.path(), entered, std::nullopt}, search_, app_, views_, {});
  ASSERT_TRUE(staged) << detail_of(staged.error());
  ASSERT_EQ(staged->size(), 1u);
  const CandidateQuestion& c = staged->front();
  EXPECT_EQ(c.source_type, "web");
  EXPECT_EQ(c.source_ref, "  http://" + base() + "/q.html ");
  EXPECT_NE(c.tex.find("[图片: p1.png]"), std::string::npos) << c.tex;

  auto inbox = list_inbox_candidates(lib_.path());
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->front().item_id, c.item_id);

  std::vector<fs::path> pictures;
  for (const auto& e : fs::recursive_directory_iterator(lib_.path() / ".pending-import/.snapshots"))
    if (e.is_regular_file()) pictures.push_back(e.path());
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].filename(), "p1.png");
  EXPECT_EQ(kovrin::testing::read_file(pictures[0]), "PNG");

  // The whole sequence: staging's own stage, then the duplicate gate's two, each with count 0,
  // and the closing event with the number of candidates.
  EXPECT_EQ(progress_with_counts(app_),
            (std::vector<std::string>{"collecting/started/0", "extracting/progress/0",
                                      "structuring/progress/0", "deduplicating/progress/0",
                                      "staging/progress/0", "staging/completed/1"}));
  const auto log = import_log(lib_.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.staged");
  EXPECT_EQ(log[0].source_type, "web");
  for (const auto& e : fs::recursive_directory_iterator(lib_.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(kovrin::testing::read_file(e.path()).find("secret"), std::string::npos) << e.path();
    }
  }
}

// AI-structured candidates go through the duplicate gate under the index lock, which notes a
// missing index before it reads any AI setting; the snapshot gate of file staging, offered in
// the steps, is not the web import's.
TEST_F(WebImportTask, AiStructuredCandidatesPassTheDuplicateGateInItsOrder) {
  testing::set_consent(true);
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
  testing::FakeOpenAiServer ai({{testing::questions_reply(1)}});
  ASSERT_TRUE(ai.up());
  set_cloud_base_address_for_test(ProviderKind::deep_seek, ai.url());
  StagingSteps steps;
  steps.embedding_gate = staging_steps().embedding_gate;
  views_.text = "1. 求 x 的值";
  const ImportAiChoice choice{Provider{ProviderKind::deep_seek}, "deepseek-chat", "sk-test"};
  auto staged = run_web_import({lib_.path(), "http://" + base() + "/q.html", choice}, search_, app_,
                               views_, steps);
  set_cloud_base_address_for_test(ProviderKind::deep_seek, std::nullopt);
  ASSERT_TRUE(staged) << detail_of(staged.error());
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ(staged->front().source_type, "web-ai");
  std::vector<std::string> flags;
  for (const Flag& f : staged->front().flags) flags.push_back(f.code + " " + f.reason);
  EXPECT_EQ(flags, (std::vector<std::string>{
                       "SEMANTIC_DEDUP_UNAVAILABLE 题库索引尚未就绪，未执行 embedding 语义查重"}));
  auto saved = load_candidate(lib_.path(), staged->front().item_id);
  ASSERT_TRUE(saved) << fmt_app_error(saved.error());
  EXPECT_EQ(saved->flags.size(), 1u);
  EXPECT_EQ(progress_with_counts(app_),
            (std::vector<std::string>{
                "collecting/started/0", "extracting/progress/0", "cleaning/progress/0",
                "structuring/progress/0", "validating/progress/0", "verifying/progress/0",
                "deduplicating/progress/0", "staging/progress/0", "staging/completed/1"}));
}

TEST_F(WebImportTask, ALocalAddressFailsBeforeAnyViewAndIsLogged) {
  auto staged =
      run_web_import({lib_.path(), "http://127.1/", std::nullopt}, search_, app_, views_, {});
  ASSERT_FALSE(staged);
  EXPECT_EQ(code_of(staged.error()), "E-CMD-IMPORT-WEB_FETCH");
  EXPECT_EQ(views_.opened, 0);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(progress_of(app_),
            (std::vector<P>{
                {"collecting", "started"}, {"extracting", "progress"}, {"staging", "failed"}}));
  const auto log = import_log(lib_.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.failed");
  EXPECT_EQ(log[0].source_type, "web");
  EXPECT_EQ(log[0].detail,
            "E-CMD-IMPORT-WEB_FETCH: 拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接");
}

TEST_F(WebImportTask, AFetchFailureNamesTheAddressWithoutItsPassword) {
  auto staged =
      run_web_import({lib_.path(), "http://u:secret@" + base() + "/missing", std::nullopt}, search_,
                     app_, views_, {});
  ASSERT_FALSE(staged);
  const auto log = import_log(lib_.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].detail, "E-CMD-IMPORT-WEB_FETCH: 网页返回 HTTP 404");
  EXPECT_EQ(views_.opened, 0);
}

// Each refusal answers the reply its text "E-CMD-IMPORT-WEB_FETCH: <detail>" always gave through
// the text conversion, and logs that text as the failed event.
TEST_F(WebImportTask, RefusalsAnswerTheWebFetchReply) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://e.example/a", "仅支持 http/https 链接，收到：ftp://e.example/a"},
      {"http://127.1/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://u:secret@" + base() + "/missing", "网页返回 HTTP 404"},
  };
  for (const auto& [entered, detail] : cases) {
    kovrin::testing::TempDir lib;
    auto staged = run_web_import({lib.path(), entered, std::nullopt}, search_, app_, views_, {});
    ASSERT_FALSE(staged) << entered;
    EXPECT_EQ(
        json::to_text(app_error_into_json(staged.error())).value_or("?"),
        R"({"kind":"command","code":"E-CMD-IMPORT-WEB_FETCH","messageKey":"errors.legacy.cmd_import_web_fetch","context":null,"detail":")" +
            detail + "\"}")
        << entered;
    const auto log = import_log(lib.path());
    ASSERT_EQ(log.size(), 1u) << entered;
    EXPECT_EQ(log[0].detail, "E-CMD-IMPORT-WEB_FETCH: " + detail) << entered;
  }
}

// The gate saves the candidates; a save that fails ends the run like every other failure.
TEST_F(WebImportTask, ASaveFailureEndsTheRunAsAFailure) {
  kovrin::testing::write_file(lib_.path() / ".pending-import", "not a folder");
  views_.text = "1. 题";
  auto staged = run_web_import({lib_.path(), "http://" + base() + "/q.html", std::nullopt}, search_,
                               app_, views_, {});
  ASSERT_FALSE(staged);
  EXPECT_EQ(progress_with_counts(app_),
            (std::vector<std::string>{"collecting/started/0", "extracting/progress/0",
                                      "structuring/progress/0", "deduplicating/progress/0",
                                      "staging/progress/0", "staging/failed/0"}));
  const auto log = import_log(lib_.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.failed");
  EXPECT_NE(log[0].detail.find("建暂存目录"), std::string::npos) << log[0].detail;
  EXPECT_EQ(detail_of(staged.error()), log[0].detail);
}

TEST_F(WebImportTask, APoisonedSearchStateFailsWithTheLockErrorAndNoImportEvent) {
  std::thread([this] {
    try {
      auto held = search_.lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::exception&) {
    }
  }).join();
  views_.text = "1. 题";
  auto staged = run_web_import({lib_.path(), "http://" + base() + "/q.html", std::nullopt}, search_,
                               app_, views_, {});
  ASSERT_FALSE(staged);
  EXPECT_EQ(code_of(staged.error()), "E-CMD-LOCK");
  EXPECT_EQ(progress_of(app_).back(), (std::pair<std::string, std::string>{"staging", "failed"}));
  EXPECT_TRUE(import_log(lib_.path()).empty());
  auto inbox = list_inbox_candidates(lib_.path());
  EXPECT_TRUE(!inbox || inbox->empty());
}

}  // namespace
}  // namespace kovrin::app
