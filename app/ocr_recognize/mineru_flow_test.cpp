/*
 * Drives recognize_document end to end against a FakeMineru server on loopback, with a real PDF
 * and a real ZIP archive built for each test by qpdf and Python. The tests cover the successful
 * run, failures at the separate steps, the refusal of loopback archive addresses for a public
 * base, and the use of the proxy. Small helpers count what reaches a proxy and restore environment
 * variables. The tools qpdf and python3 must be on the PATH, or SetUp fails its assertions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/ocr_recognize/ocr_recognize.hpp"
#include "app/ocr_recognize/testing/fake_mineru.hpp"
#include "base/atomic_file.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeMineru;
using namespace std::chrono_literals;

// Returns what the command wrote to standard output and ignores its exit status, so callers have
// to check the output or the file it should have made.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class MineruFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("kv-mineru-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A one-page PDF written by hand, then a 4-page document written by qpdf from it.
    const std::string one =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
        "/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 "
        "100 100] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before qpdf opens it.
    std::ofstream(dir_ / "one.pdf", std::ios::binary) << one;
    pdf_ = dir_ / "exam.pdf";
    // The handwritten PDF has no cross-reference table, so qpdf rebuilds it and warns. Joining
    // stderr to the captured output keeps that off the console. The range 1,1,1,1 repeats the only
    // page four times.
    run("qpdf --empty --pages '" + (dir_ / "one.pdf").string() + "' 1,1,1,1 -- '" + pdf_.string() +
        "' 2>&1");
    // This is where a missing qpdf or a failed merge shows up, since the call above reports
    // nothing.
    ASSERT_EQ(run("qpdf --show-npages '" + pdf_.string() + "'"), "4\n");
    // The archive, made by Python's zipfile: markdown, a content list for pages 0 and 2, an image.
    const auto zip = dir_ / "r.zip";
    run("python3 -c 'import zipfile,json,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"full.md\",\"# 全文\")\n"
        "z.writestr(\"auto/content_list.json\",json.dumps([{\"page_idx\":0,\"text\":\"一\"},"
        "{\"page_idx\":2,\"text\":\"三\"}]))\n"
        "z.writestr(\"images/p.png\",b\"PNG\")\n"
        "z.close()' '" +
        zip.string() + "'");
    // A failed read becomes an empty string, which the next line turns into a test failure.
    archive_ = read_file_bytes(zip).value_or("");
    ASSERT_FALSE(archive_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Polls every 10 ms so that several rounds take little time, with 5 s limits that a normal run
  // should not reach. Tests about time-outs lower a limit on their own copy.
  OcrRecognizeHooks fast() const {
    OcrRecognizeHooks h;
    h.poll_pause = 10ms;
    h.poll_limit = 5000ms;
    h.agent.limit = 5000ms;
    return h;
  }
  fs::path dir_, pdf_;
  std::string archive_;
};

// Follows one document through all the steps and checks both what the server received and what
// came back. A second run on the same server then adds a page range.
TEST_F(MineruFlow, PendingRunningDoneGivesFourPages) {
  FakeMineru fake(archive_);
  const OcrProviderConfig config{.name = "custom:local", .base_url = fake.url("")};
  auto r = recognize_document(config, {.path = pdf_.string()}, std::string("tok"), fast());
  ASSERT_TRUE(r) << ocr_error_text(r.error());
  // The loop stops at the first "done", so three polls mean that two unfinished answers were
  // waited out.
  EXPECT_EQ(fake.polls, 3u);
  EXPECT_EQ(fake.auth, "Bearer tok");
  EXPECT_EQ(
      fake.request_body,
      R"({"enable_formula":true,"enable_table":true,"files":[{"is_ocr":false,"name":"exam.pdf"}],"language":"ch","model_version":"vlm"})");
  // The file must arrive byte for byte, and without the API key that the requests to the base
  // address carry.
  EXPECT_EQ(fake.uploaded, read_file_bytes(pdf_).value());
  EXPECT_FALSE(fake.upload_had_auth);
  EXPECT_EQ(fake.polled_id, "b-1");
  EXPECT_EQ(r->text, "# 全文");
  EXPECT_EQ(r->provider_name, "custom:local");
  EXPECT_EQ(r->source_page_count, 4u);
  // The archive lists only indices 0 and 2 of four pages. They become pages 1 and 3, and pages 2
  // and 4 are filled in empty.
  const std::vector<OcrPageText> want = {{"一", 1}, {"", 2}, {"三", 3}, {"", 4}};
  EXPECT_EQ(r->pages, want);
  // Only the pages named by the content list appear here, counted from 0.
  EXPECT_EQ(r->content_page_indices, (std::vector<std::uint64_t>{0, 2}));
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0].file_name, "p.png");

  // With a page range: the range in the request, one page holding the markdown.
  auto ranged = recognize_document(config, {.page_range = {{3, 3}}, .path = pdf_.string()},
                                   std::string(""), fast());
  ASSERT_TRUE(ranged);
  EXPECT_EQ(fake.auth, "Bearer");  // an empty key is sent; the server trims the trailing blank
  // The closing brace in the expected text shows that page_ranges is the last key of the file
  // entry, right after name.
  EXPECT_THAT(fake.request_body, ::testing::HasSubstr(R"("name":"exam.pdf","page_ranges":"3-3"})"));
  // The archive still has its content list, but a ranged run does not use it: the markdown is the
  // single page and the index list stays empty.
  EXPECT_EQ(ranged->pages, (std::vector<OcrPageText>{{"# 全文", 1}}));
  EXPECT_TRUE(ranged->content_page_indices.empty());
}

// An oversized poll reply has to end as a failure of the polling step, not as a general request
// error.
TEST_F(MineruFlow, PollBodyCutAtTenMebibytesGivesTheParseText) {
  FakeMineru fake(archive_);
  // One byte over the limit, and blanks only, so no part of the body is a JSON value.
  fake.poll_body = std::string(kOcrJsonBodyLimit + 1, ' ');
  const OcrProviderConfig config{.name = "custom:local", .base_url = fake.url("")};
  auto r = recognize_document(config, {.path = pdf_.string()}, std::string("tok"), fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrErrorKind::Failed);
  // Only the step's prefix is compared; what follows comes from the lower layer.
  EXPECT_THAT(r.error().message, ::testing::StartsWith("解析轮询响应失败："));
}

// The base counts as public here, so an archive address on loopback must be refused however it is
// spelled.
TEST_F(MineruFlow, LoopbackArchiveRefusedForAPublicBase) {
  FakeMineru fake(archive_);
  // A name that the system cannot resolve counts as public; the agent is told where it lives.
  const std::string host = "mineru-fake.invalid";
  const std::string base = "http://" + host + ":" + std::to_string(fake.port);
  // Upload addresses are given under the same host name as the base, so the run gets past the
  // upload and only the archive address is at fault.
  fake.upload_base = base;
  OcrRecognizeHooks hooks = fast();
  // Maps the unresolvable name to the fake server, in the form host:port:address.
  hooks.agent.internal_resolve = {host + ":" + std::to_string(fake.port) + ":127.0.0.1"};
  hooks.agent.internal_skip_peer_vetting = true;
  // The loopback address as written, and with the trailing dot that names the same address.
  const std::string port = std::to_string(fake.port);
  // In the last spelling 0x7f is 127 and the final 1 fills the remaining three bytes, which again
  // makes 127.0.0.1. The list holds copies, so assigning fake.zip_url in the loop does not change
  // it.
  for (const std::string& zip_url :
       {fake.zip_url, "http://127.0.0.1.:" + port + "/zip", "http://0x7f.1.:" + port + "/zip"}) {
    {
      // The server's threads use these fields too, so they are changed under its mutex. The scope
      // ends before the next run, which would otherwise wait on a held lock.
      std::lock_guard lock(fake.m);
      fake.zip_url = zip_url;
      fake.polls = 0;
    }
    auto r = recognize_document({.name = "custom:x", .base_url = base}, {.path = pdf_.string()},
                                std::string("tok"), hooks);
    ASSERT_FALSE(r) << zip_url;
    EXPECT_EQ(r.error(), (OcrError{OcrErrorKind::Provider, ssrf_private_text(zip_url)}));
    // Three polls prove that the refusal came from the archive address and not from an earlier
    // step.
    EXPECT_EQ(fake.polls, 3u);
  }
}

// Errors of the upload address must not be blamed on the API key, since none is sent there; 401
// and 403 therefore share a text about the address.
TEST_F(MineruFlow, FailuresOfTheUploadAddressSayWhatFailed) {
  struct Case {
    int status;
    bool stall;
    OcrError want;
  };
  const Case cases[] = {
      // No key goes to the upload address: its refusal is the address's.
      {403,
       false,
       {OcrErrorKind::Failed,
        "HTTP 403：上传地址拒绝访问（该地址由 OCR 服务签发、不带 API key，可能已过期或失效），"
        "请重新识别"}},
      {401,
       false,
       {OcrErrorKind::Failed,
        "HTTP 401：上传地址拒绝访问（该地址由 OCR 服务签发、不带 API key，可能已过期或失效），"
        "请重新识别"}},
      {503,
       false,
       {OcrErrorKind::Failed, "HTTP 503：OCR 服务暂时不可用（服务端错误），请稍后重试"}},
      // The reply's head comes, then nothing: the agent's limit runs out, a time-out.
      {200, true, {OcrErrorKind::Timeout, ""}},
  };
  for (const auto& c : cases) {
    // A new server for each row starts the counters at zero.
    FakeMineru fake(archive_);
    fake.upload_status = c.status;
    fake.upload_stall = c.stall;
    OcrRecognizeHooks hooks = fast();
    // Short, because the stalled row has to wait out this limit in full.
    hooks.agent.limit = 400ms;
    auto r = recognize_document({.name = "custom:local", .base_url = fake.url("")},
                                {.path = pdf_.string()}, std::string("tok"), hooks);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.want) << c.status;
    // The document did arrive in each row, so the failure lies in the answer to the PUT. No poll
    // may follow it.
    EXPECT_EQ(fake.uploaded, read_file_bytes(pdf_).value());
    EXPECT_EQ(fake.polls, 0u);
  }
}

// A proxy on loopback that only counts what reaches it.
struct CountingProxy {
  // The handler runs before routing and reports the request as handled, so each request is counted
  // and answered with 502 without reaching a route. The port is chosen by the system, and the
  // constructor returns only once the server is running.
  CountingProxy() {
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 502;
      return httplib::Server::HandlerResponse::Handled;
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes the listening call return, without which join() would wait forever. The join must
  // come before the members are destroyed, because the thread uses server.
  ~CountingProxy() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  // Atomic because the server's threads add to it while the test thread reads it.
  std::atomic<int> hits{0};
  int port = 0;
  std::thread thread;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // The old value is copied into a string at once, because the pointer from getenv may not
    // survive the setenv that follows. An unset variable is stored as nullopt, to be unset again
    // later; a null value asks for removal.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Goes backwards so that a name set twice ends at its first value: with a replaced by b and
    // then by c, the steps back are b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Compares two addresses of one server: the built-in address goes direct, another spelling follows
// the proxy settings.
TEST_F(MineruFlow, TheBuiltInServiceAtItsLoopbackStandInIsReachedWithoutTheProxy) {
  FakeMineru fake(archive_);
  CountingProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
  ScopedEnv env;
  // With no base_url in the configuration this address becomes the base, and since it equals the
  // built-in one, the flow turns the proxy off.
  env.set("KOVRIN_MINERU_BASE", fake.url("").c_str());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy"})
    env.set(name, proxy_url.c_str());
  // An inherited exception list could exempt loopback from the proxy and make the second half of
  // the test fail.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, nullptr);

  auto r = recognize_document({.name = "mineru_saas", .base_url = std::nullopt},
                              {.path = pdf_.string()}, std::string("tok"), fast());
  ASSERT_TRUE(r) << ocr_error_text(r.error());
  EXPECT_EQ(proxy.hits, 0);
  EXPECT_EQ(fake.polls, 3u);

  // Another address (the same server by name) takes the proxy from the environment.
  const std::string by_name = "http://localhost:" + std::to_string(fake.port);
  auto custom = recognize_document({.name = "custom:local", .base_url = by_name},
                                   {.path = pdf_.string()}, std::string("tok"), fast());
  ASSERT_FALSE(custom);
  // The 502 is the proxy's own answer to the first request, which shows that the request did not
  // go to the server directly.
  EXPECT_EQ(custom.error().message, "HTTP 502：OCR 服务暂时不可用（服务端错误），请稍后重试");
  EXPECT_GT(proxy.hits, 0);
}

// Failures in the order the flow meets them: no key, no file, then bad poll replies.
TEST_F(MineruFlow, EarlyFailures) {
  FakeMineru fake(archive_);
  const OcrProviderConfig config{.name = "custom:local", .base_url = fake.url("")};
  // nullopt is a missing key; an empty string would count as one and be sent.
  EXPECT_EQ(recognize_document(config, {.path = pdf_.string()}, std::nullopt, fast()).error(),
            (OcrError{OcrErrorKind::Provider, "MinerU 需要 API key（Token），请在设置中配置"}));
  auto missing =
      recognize_document(config, {.path = (dir_ / "none.pdf").string()}, std::string("k"), fast());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("读文件失败："));
  struct Case {
    std::string poll_body;
    OcrError want;
  };
  // The string "0" is not the integer 0, so it reads as code -1, and with no msg the fixed text is
  // used. The last row is not an error in itself: an empty result list means "ask again" until the
  // limit runs out.
  const Case cases[] = {
      {R"({"code":"0"})", {OcrErrorKind::Provider, "MinerU 轮询失败（code=-1）：未知错误"}},
      {R"({"code":7,"msg":"坏"})", {OcrErrorKind::Provider, "MinerU 轮询失败（code=7）：坏"}},
      {R"({"code":0,"data":{"extract_result":[{"state":"failed","err_msg":"页数过多"}]}})",
       {OcrErrorKind::Failed, "MinerU 处理失败：页数过多"}},
      {R"({"code":0,"data":{"extract_result":[{"state":"done"}]}})",
       {OcrErrorKind::Failed, "done 但缺少 full_zip_url"}},
      {R"({"code":0,"data":{"extract_result":[{"state":"done","full_zip_url":"ftp://h/z"}]}})",
       {OcrErrorKind::Provider, "SSRF 防护：响应返回的 URL scheme 非法（ftp）：ftp://h/z"}},
      {R"({"code":0,"data":{"extract_result":[]}})", {OcrErrorKind::Timeout, ""}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(fake.m);
      fake.poll_body = c.poll_body;
    }
    OcrRecognizeHooks hooks = fast();
    // Keeps the last row short, as it polls until this limit; the other rows end at their first
    // poll.
    hooks.poll_limit = 200ms;
    auto r = recognize_document(config, {.path = pdf_.string()}, std::string("k"), hooks);
    ASSERT_FALSE(r) << c.poll_body;
    EXPECT_EQ(r.error(), c.want) << c.poll_body;
  }
}

// Index 1 occurs twice and the later text "B" stays, as page 2; index 0 is absent and becomes an
// empty page 1. With a count of 1 the same index is already out of range.
TEST(CollectPageTexts, FillsAndBounds) {
  auto r = collect_page_texts({{1, "b"}, {1, "B"}}, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<OcrPageText>{{"", 1}, {"B", 2}}));
  EXPECT_EQ(collect_page_texts({{1, "x"}}, 1).error(),
            (OcrError{OcrErrorKind::Failed, "MinerU content_list page_idx 1 超出原 PDF 页数 1"}));
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
// Readable failures of OcrError comparisons.
inline void PrintTo(const OcrError& e, std::ostream* os) {
  *os << static_cast<int>(e.kind) << " " << e.message;
}
}  // namespace kovrin::app
