// A service that quotes the key it was sent back into its answer: the recognition's failure
// names what went wrong, without the key.
#include "app/ocr_recognize/error_scrub.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/ocr_recognize/ocr_recognize.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;

// Of no shape the scrubber knows by itself: only its being the call's key can take it out.
const std::string kToken = "mq3ZyXwVu0987t";
// The half after the colon of the Mathpix key used below; the service quotes back this half alone.
const std::string kAppKey = "pk9QrStUv1234w";

// Answers every request through `answer`, which is handed the credential the request carried
// (a MinerU token after "Bearer ", a Mathpix "app_key").
class EchoingService {
 public:
  using Answer = std::function<std::string(const httplib::Request&, const std::string& key)>;
  // Takes GET, POST and PUT on every path. The port is bound before the thread starts, and the
  // constructor waits until the server runs, so url() can be used as soon as the object exists.
  explicit EchoingService(Answer answer) : answer_(std::move(answer)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.get_header_value("app_key");
      const std::string auth = req.get_header_value("Authorization");
      // A bearer token takes precedence over an app_key header; 7 is the length of "Bearer " with
      // its space.
      if (auth.starts_with("Bearer ")) key = auth.substr(7);
      {
        // Requests are handled on the server's threads while the test reads the list from its own.
        // The inner block releases the lock before the answer is built.
        std::lock_guard lock(mu_);
        keys_seen_.push_back(key);
      }
      res.set_content(answer_(req, key), "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stopping makes the listening call return, so the join can finish. It has to happen here,
  // before the members the handler uses are destroyed and because destroying a joinable thread
  // ends the program.
  ~EchoingService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> keys_seen() {
    std::lock_guard lock(mu_);
    return keys_seen_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> keys_seen_;
};

// A successful MinerU reply to the request for an upload address, naming one batch and one
// address.
std::string upload_reply(const std::string& upload_url) {
  return R"({"code":0,"data":{"batch_id":"b-1","file_urls":[")" + upload_url + R"("]}})";
}

// Each case makes the service fail the recognition in another way while quoting the credential it
// received. The failure must keep its expected kind and show the redaction mark, and the key may
// be in neither the message nor a captured log record.
TEST(OcrKeyQuotedBack, ReachesNeitherTheFailureNorTheLog) {
  kovrin::testing::TempDir dir;
  const std::string doc = (dir.path() / "scan.png").string();
  // The PNG signature is content enough, since the answers never look at the uploaded bytes. An
  // image also spares the Mathpix case the PDF rendering step.
  kovrin::testing::write_file(doc, "\x89PNG\r\n\x1a\n");
  struct Case {
    const char* service;
    OcrApiFormat format;
    std::string key;
    EchoingService::Answer answer;
    OcrErrorKind kind;
  };
  const Case cases[] = {
      {"MinerU refusing the upload address", OcrApiFormat::MineruCompatible, kToken,
       [](const httplib::Request&, const std::string& key) {
         return R"({"code":-10002,"msg":"token )" + key + R"( is not valid"})";
       },
       OcrErrorKind::Provider},
      {"MinerU handing out an address that holds the key", OcrApiFormat::MineruCompatible, kToken,
       [](const httplib::Request&, const std::string& key) {
         // Here the key comes back inside an address, not in an error text.
         return upload_reply("ftp://files.example/up?token=" + key);
       },
       OcrErrorKind::Provider},
      {"MinerU failing the job", OcrApiFormat::MineruCompatible, kToken,
       [](const httplib::Request& req, const std::string& key) {
         // This case goes through three stages: the address request, the upload itself and the
         // status query. The Host header holds this server's own address and port, so the upload
         // comes back here, gets an empty body, and whatever is asked next reports the failed job.
         if (req.path == "/api/v4/file-urls/batch")
           return upload_reply("http://" + req.get_header_value("Host") + "/upload/1");
         if (req.path == "/upload/1") return std::string();
         return R"({"code":0,"data":{"extract_result":[{"state":"failed","err_msg":"auth )" + key +
                R"( expired"}]}})";
       },
       OcrErrorKind::Failed},
      {"Mathpix refusing the key", OcrApiFormat::Mathpix, "my-app:" + kAppKey,
       [](const httplib::Request&, const std::string& key) {
         return R"({"error":"app_key )" + key + R"( is invalid"})";
       },
       OcrErrorKind::Provider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    EchoingService service(c.answer);
    OcrRecognizeHooks hooks;
    // A short pause keeps the polling case quick, and the limits stop a hanging call after five
    // seconds.
    hooks.poll_pause = 10ms;
    hooks.poll_limit = 5000ms;
    hooks.agent.limit = 5000ms;
    const OcrProviderConfig config{
        .name = "custom:echo", .base_url = service.url(), .api_format = c.format};
    // Created before the call so that the records checked below include what the call logs.
    kovrin::testing::LogCapture logs;
    auto r = recognize_document(config, {.path = doc}, c.key, hooks);
    ASSERT_FALSE(r);
    // Without a request that carried the key, its absence from the message would prove nothing.
    ASSERT_FALSE(service.keys_seen().empty());
    // Mathpix gets the two halves in separate headers, so the service never sees the joined key
    // and quotes the second half.
    const std::string secret = c.format == OcrApiFormat::Mathpix ? kAppKey : kToken;
    EXPECT_EQ(service.keys_seen().front(), secret);  // it was sent, and quoted back
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
    // Shows that the quoted text did reach the message and had the key replaced, not that the
    // service's words were dropped.
    EXPECT_NE(r.error().message.find("[REDACTED]"), std::string::npos) << r.error().message;
    for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find(secret), std::string::npos);
  }
}

TEST(ScrubOcrError, TheKeyAndEachHalfOfAMathpixKey) {
  // The halves stand apart in this text, so a search for the joined key alone would find neither.
  EXPECT_EQ(scrub_ocr_error({OcrErrorKind::Provider, "app my-app-id key pk9QrStUv"},
                            std::string("my-app-id:pk9QrStUv")),
            (OcrError{OcrErrorKind::Provider, "app [REDACTED] key [REDACTED]"}));
  EXPECT_EQ(scrub_ocr_error({OcrErrorKind::Failed, "token mq3ZyXwVu0987t!"},
                            std::string("mq3ZyXwVu0987t")),
            (OcrError{OcrErrorKind::Failed, "token [REDACTED]!"}));
  // Without a key only what is shaped like a secret goes.
  EXPECT_EQ(scrub_ocr_error({OcrErrorKind::Failed, "Bearer abc.def x"}, std::nullopt),
            (OcrError{OcrErrorKind::Failed, "Bearer [REDACTED] x"}));
}

}  // namespace
}  // namespace kovrin::app
