/*
 * Drives recognize_document from document path to result for the Mathpix format, with an HTTP
 * server on loopback playing the remote service. The fixture builds a three-page PDF with qpdf in
 * a folder of its own, and each test scripts the replies it expects to be asked for. The server's
 * handler records headers, image label and signature per request, so tests check both what was
 * sent and what came back. Reply order matters: an unexpected extra request shifts later replies.
 * Temporary folders named with this process's id are counted afterwards to show that none is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/ocr_recognize/ocr_recognize.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;

// EVP_DecodeBlock returns -1 on malformed input, which becomes an empty string here. It also
// counts the zero bytes that stand for "=" padding, so the result can end in up to two extra NULs;
// callers may compare prefixes, not whole contents.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// What one request carried. The fields other than the headers keep their defaults when the body is
// not a JSON object with a string "src", so such a request fails the media and png checks.
struct Seen {
  std::string app_id, app_key, media;
  bool png = false;
};

// A fake Mathpix service on loopback: one scripted reply per request, in order.
class FakeMathpix {
 public:
  explicit FakeMathpix(std::vector<std::string> replies) : replies_(std::move(replies)) {
    server_.Post("/v3/latex", [this](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole handler, so storing a request and picking its reply stay one step even
      // if requests overlap.
      std::lock_guard lock(m);
      Seen s{req.get_header_value("app_id"), req.get_header_value("app_key"), ""};
      auto body = json::parse(req.body);
      if (body && body->is_object()) {
        if (const auto* src = body->find("src"); src && src->is_string()) {
          const std::string& url = src->as_string();
          // For "data:image/png;base64,iVBO" the media part is "data:image/png;base64" and the
          // decoding starts at "iVBO". Without a comma, npos + 1 wraps to 0 and the whole string
          // is decoded.
          const auto comma = url.find(',');
          s.media = url.substr(0, comma);
          s.png = decode_base64(url.substr(comma + 1)).starts_with("\x89PNG\r\n\x1a\n");
        }
        // Once false, this stays false for the life of the server. The comparison is on raw text,
        // so key order and spacing of the request body are fixed too, not just its meaning.
        formats_ok = formats_ok &&
                     req.body.starts_with(
                         R"({"formats":["text","latex_simplified"],"ocr":["math","text"],"src":")");
      }
      seen.push_back(s);
      // The entry was just added, so the first request has index 0 and gets the first reply.
      // Requests beyond the script get an empty text instead of an error.
      const std::size_t i = seen.size() - 1;
      res.set_content(i < replies_.size() ? replies_[i] : R"({"text":""})", "application/json");
    });
    // Binding comes before the thread starts, so the port is known by the time the constructor
    // returns and base() can be used.
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the listening loop has started would not end it: wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeMathpix() {
    // The order is fixed: join would wait forever on a running server, and a thread still joinable
    // when destroyed ends the program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::mutex m;
  std::vector<Seen> seen;
  bool formats_ok = true;
  int port = 0;

 private:
  std::vector<std::string> replies_;
  httplib::Server server_;
  std::thread thread_;
};

std::vector<fs::path> our_temp_folders() {
  std::vector<fs::path> out;
  // The closing dash keeps process 12 from matching the folders of process 123.
  const std::string prefix = "kv-ocr-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

class MathpixFlow : public testing::Test {
 protected:
  void SetUp() override {
    // The prefix differs from "kv-ocr-", so our_temp_folders does not count the fixture's own
    // folder.
    dir_ = fs::temp_directory_path() / ("kv-mathpix-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string one =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
        "/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 "
        "72 72] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    std::ofstream(dir_ / "one.pdf", std::ios::binary) << one;
    // Named so that a relative path would read as an option.
    pdf_ = dir_ / "-scan.PDF";
    // Naming page 1 three times yields a three-page document. The output path begins with the
    // folder, so qpdf does not take the dash for an option.
    const std::string cmd = "qpdf --empty --pages '" + (dir_ / "one.pdf").string() +
                            "' 1,1,1 -- '" + pdf_.string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  OcrRecognizeHooks hooks() const {
    OcrRecognizeHooks h;
    h.agent.limit = std::chrono::seconds(10);
    return h;
  }
  fs::path dir_, pdf_;
};

TEST_F(MathpixFlow, ThreePagePdfGivesThreeRequests) {
  // One rule per reply: text is trimmed, an empty text falls back to latex_simplified, and an
  // empty error counts as no error, leaving an empty page.
  FakeMathpix fake({R"({"text":" 第一页 "})", R"({"text":"","latex_simplified":"x^2"})",
                    R"({"error":"","other":1})"});
  const OcrProviderConfig config{
      .name = "mathpix", .base_url = fake.base(), .api_format = OcrApiFormat::Mathpix};
  // Run from the document's folder with a relative name that begins with "-".
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // since a failed ASSERT returns at once and TearDown deletes this folder.
  fs::current_path(dir_);
  auto r = recognize_document(config, {.path = pdf_.filename().string()},
                              std::string("my-id:key:with:colons"), hooks());
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(fake.seen.size(), 3u);
  for (const auto& s : fake.seen) {
    EXPECT_EQ(s.app_id, "my-id");
    // Only the first colon splits the credential; later ones belong to the key.
    EXPECT_EQ(s.app_key, "key:with:colons");
    EXPECT_EQ(s.media, "data:image/png;base64");
    EXPECT_TRUE(s.png);
  }
  EXPECT_TRUE(fake.formats_ok);
  EXPECT_EQ(r->pages, (std::vector<OcrPageText>{{"第一页", 1}, {"x^2", 2}, {"", 3}}));
  // Pages are joined by one newline, so the trailing one comes from the empty third page.
  EXPECT_EQ(r->text, "第一页\nx^2\n");
  EXPECT_EQ(r->content_page_indices, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(r->source_page_count, 3u);
  EXPECT_EQ(r->provider_name, "mathpix");
  EXPECT_TRUE(r->images.empty());
  EXPECT_TRUE(our_temp_folders().empty());
}

TEST_F(MathpixFlow, PageRangeAndImageDocuments) {
  FakeMathpix fake({R"({"text":"二"})", R"({"text":"图"})"});
  const OcrProviderConfig config{
      .name = "mathpix", .base_url = fake.base(), .api_format = OcrApiFormat::Mathpix};
  auto r = recognize_document(config, {.page_range = {{2, 2}}, .path = pdf_.string()},
                              std::string("a:b"), hooks());
  ASSERT_TRUE(r) << r.error().message;
  // Page numbers count from 1 in the source document and indices from 0, so page 2 gives index 1.
  // The source page count is 1, not 3: it covers the selected range.
  EXPECT_EQ(r->pages, (std::vector<OcrPageText>{{"二", 2}}));
  EXPECT_EQ(r->content_page_indices, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(r->source_page_count, 1u);
  // Another image type is sent as it is, labelled PNG; a page range does not apply.
  std::ofstream(dir_ / "scan.tiff", std::ios::binary) << "II*\0tiff";
  r = recognize_document(config, {.page_range = {{4, 4}}, .path = (dir_ / "scan.tiff").string()},
                         std::string("a:b"), hooks());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pages, (std::vector<OcrPageText>{{"图", 1}}));
  EXPECT_EQ(fake.seen.back().media, "data:image/png;base64");
  EXPECT_TRUE(our_temp_folders().empty());
}

TEST_F(MathpixFlow, PlantedFolderIsNeverRead) {
  FakeMathpix fake({});
  OcrRecognizeHooks h = hooks();
  // Fixing the id makes the working folder's name predictable, so it can be created beforehand.
  h.temp_id = "planted";
  const fs::path planted =
      fs::temp_directory_path() / ("kv-ocr-" + std::to_string(::getpid()) + "-planted");
  fs::create_directories(planted);
  std::ofstream(planted / "page-1.png", std::ios::binary) << "\x89PNG\r\n\x1a\nplanted";
  auto r = recognize_document(
      {.name = "mathpix", .base_url = fake.base(), .api_format = OcrApiFormat::Mathpix},
      {.path = pdf_.string()}, std::string("a:b"), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrErrorKind::Failed);
  EXPECT_THAT(r.error().message, StartsWith("创建临时目录失败："));
  // Failing to create the folder must stop the call before any page, the planted one included, is
  // sent.
  EXPECT_TRUE(fake.seen.empty());
  EXPECT_TRUE(fs::exists(planted / "page-1.png"));  // someone else's folder is left alone
  // TearDown removes only dir_, and a leftover here would break the folder checks of other tests
  // in this process.
  fs::remove_all(planted);
}

TEST_F(MathpixFlow, KeysRepliesAndFailures) {
  // Only the last key case and the call after the loop should reach the server. A request from any
  // earlier case would use up a reply and change the messages that follow.
  FakeMathpix fake({R"({"error":"额度不足"})", "not json"});
  const OcrProviderConfig config{
      .name = "mathpix", .base_url = fake.base(), .api_format = OcrApiFormat::Mathpix};
  const std::string png = (dir_ / "p.png").string();
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n";
  const std::string bad_key = "Mathpix 需要 <ID>:<KEY> 格式的凭证，请检查设置";
  struct Case {
    std::optional<std::string> key;
    std::string path;
    OcrError want;
  };
  // Both sides of the colon must be non-empty: "nocolon", ":key" and "id:" share one message,
  // while an absent key has its own.
  const Case cases[] = {
      {std::nullopt,
       png,
       {OcrErrorKind::Provider, "Mathpix 需要 API key（app_id:app_key），请在设置中配置"}},
      {"nocolon", png, {OcrErrorKind::Provider, bad_key}},
      {":key", png, {OcrErrorKind::Provider, bad_key}},
      {"id:", png, {OcrErrorKind::Provider, bad_key}},
      {"a:b",
       (dir_ / "none.png").string(),
       {OcrErrorKind::Failed, "读文件失败：" + (dir_ / "none.png").string()}},
      {"a:b", png, {OcrErrorKind::Provider, "Mathpix 返回错误：额度不足"}},
  };
  for (const auto& c : cases) {
    auto r = recognize_document(config, {.path = c.path}, c.key, hooks());
    ASSERT_FALSE(r) << c.want.message;
    EXPECT_EQ(r.error(), c.want);
  }
  auto r = recognize_document(config, {.path = png}, std::string("a:b"), hooks());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("解析 Mathpix 响应失败："));
  // A document pdftoppm cannot read: its own complaint, and no folder left behind.
  std::ofstream(dir_ / "bad.pdf") << "not a pdf";
  r = recognize_document(config, {.path = (dir_ / "bad.pdf").string()}, std::string("a:b"),
                         hooks());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("pdftoppm 失败："));
  EXPECT_TRUE(our_temp_folders().empty());
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in OcrError's namespace and
// not in the unnamed one.
inline void PrintTo(const OcrError& e, std::ostream* os) {
  *os << static_cast<int>(e.kind) << " " << e.message;
}
}  // namespace kovrin::app
