#include "app/import_web/web_images.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/import_web/testing/web_peers.hpp"
#include "app/import_web/web_fetch.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::RawServer;
using testing::TestServer;

class WebImages : public ::testing::Test {
 protected:
  void SetUp() override {
    (*pics_)->Get(R"(/img/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      ++hits_by_path[name];
      if (name.starts_with("type-")) {
        res.set_content("bytes of " + name, name.substr(5) == "none" ? "" : decode(name.substr(5)));
      } else if (name == "exact") {
        res.set_content(std::string(kWebBodyLimit, 'x'), "image/png");
      } else if (name == "over") {
        res.set_content(std::string(kWebBodyLimit + 1, 'x'), "image/png");
      } else if (name == "missing") {
        res.status = 404;
        res.set_content("no", "image/png");
      } else {
        res.set_content("picture " + name, "image/jpeg");
      }
    });
  }
  static std::string decode(std::string s) {
    for (char& c : s)
      if (c == '_') c = '/';
    return s;
  }
  std::string pic(std::string_view path) {
    return "http://pages.test:" + std::to_string(pics_->port) + "/img/" + std::string(path);
  }
  fs::path snapshot(std::string_view name) const {
    return lib_.path() / ".pending-import/.snapshots/run-1" / std::string(name);
  }
  void run(const std::vector<WebImage>& images) {
    internal::download_web_images_with(testing::test_client(), lib_.path(), "run-1", images);
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.level == LogLevel::Warn) out.push_back(r.message);
    return out;
  }
  std::string field(std::size_t i, std::string_view key) const {
    std::size_t seen = 0;
    for (const auto& r : logs_.records()) {
      if (r.level != LogLevel::Warn || seen++ != i) continue;
      for (const auto& [k, v] : r.fields)
        if (k == key) return std::get<std::string>(v);
    }
    return "<none>";
  }

  kovrin::testing::TempDir lib_;
  kovrin::testing::LogCapture logs_;
  std::unique_ptr<TestServer> pics_ = std::make_unique<TestServer>("127.0.0.1");
  std::map<std::string, int> hits_by_path;
};

const std::string kFail = "[import web] 图片下载失败，跳过：E-CMD-IMPORT-WEB_FETCH: ";

TEST_F(WebImages, OnlyTheFirstTenAreTriedAndTheRestAreNeitherFetchedNorLogged) {
  std::vector<WebImage> images;
  for (int i = 1; i <= 12; ++i)
    images.push_back({pic("p" + std::to_string(i) + ".jpg"), "p" + std::to_string(i) + ".jpg"});
  images[3].url = "data:image/png;base64,AAAA";  // counts towards the ten
  run(images);
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    SCOPED_TRACE(name);
    const bool kept = i <= 10 && i != 4;
    EXPECT_EQ(fs::exists(snapshot(name)), kept);
    EXPECT_EQ(hits_by_path[name], kept ? 1 : 0);
  }
  EXPECT_EQ(kovrin::testing::read_file(snapshot("p1.jpg")), "picture p1.jpg");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], kFail + "仅支持 http/https 链接，收到：data:image/png;base64,AAAA");
  EXPECT_EQ(field(0, "filename"), "p4.jpg");
}

TEST_F(WebImages, EachFailingStepIsLoggedAndSkipped) {
  RawServer untyped("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nraw");
  const std::vector<WebImage> images = {
      {"http://10.0.0.1/a.png", "private.png"},
      {"http://intranet:" + std::to_string(pics_->port) + "/img/a.png", "resolved.png"},
      {"http://pages.test:" + std::to_string(untyped.port) + "/x", "untyped.png"},
      {pic("type-image_webp"), "webp.webp"},
      {pic("type-application_octet-stream"), "octet.bin"},
      {pic("type-text_html"), "page.png"},
      {pic("missing"), "missing.png"},
      {pic("exact"), "exact.png"},
      {pic("over"), "over.png"},
      {"http://user:secret@pages.test:" + std::to_string(pics_->port) + "/img/type-text_plain",
       "creds.png"},
  };
  run(images);
  for (std::string kept : {"untyped.png", "webp.webp", "octet.bin", "exact.png"})
    EXPECT_TRUE(fs::exists(snapshot(kept))) << kept;
  EXPECT_EQ(fs::file_size(snapshot("exact.png")), kWebBodyLimit);
  EXPECT_EQ(kovrin::testing::read_file(snapshot("untyped.png")), "raw");
  for (std::string dropped :
       {"private.png", "resolved.png", "page.png", "missing.png", "over.png", "creds.png"})
    EXPECT_FALSE(fs::exists(snapshot(dropped))) << dropped;
  const auto w = warnings();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], kFail + "拒绝抓取本机/内网地址（10.0.0.1）——只支持公网链接");
  EXPECT_TRUE(w[1].starts_with(kFail + "抓取图片失败：")) << w[1];
  EXPECT_EQ(w[2], kFail + "目标不是图片（text/html）");
  EXPECT_EQ(w[3], kFail + "图片返回 HTTP 404");
  EXPECT_EQ(w[4], kFail + "图片超过 5MB 上限");
  EXPECT_EQ(w[5], kFail + "目标不是图片（text/plain）");
  EXPECT_EQ(field(5, "url"),
            "http://pages.test:" + std::to_string(pics_->port) + "/img/type-text_plain");
}

// Status, then type, then the body, as for a page; a body cut off after the head is a read
// failure of its own.
TEST_F(WebImages, StatusAndTypeAreJudgedBeforeTheBodyIsRead) {
  const std::string big(kWebBodyLimit + 1024 * 1024, 'x');
  struct Case {
    int status;
    std::string type;
    std::string warning;  // the whole text, or the start of it when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> table = {
      {404, "image/png", kFail + "图片返回 HTTP 404"},
      {200, "text/html", kFail + "目标不是图片（text/html）"},
      {410, "text/html", kFail + "图片返回 HTTP 410"},
      {200, "image/png", kFail + "图片超过 5MB 上限"},
  };
  std::vector<WebImage> images;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case c = table[i];
    const std::string name = "big" + std::to_string(i);
    (*pics_)->Get("/big/" + name, [c, &big](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(big, c.type);
    });
    images.push_back(
        {"http://pages.test:" + std::to_string(pics_->port) + "/big/" + name, name + ".png"});
  }
  // Heads that promise 100 bytes, then 3 and the connection closes.
  const std::vector<Case> cut = {
      {200, "image/png", kFail + "读取图片失败：", true},
      {404, "image/png", kFail + "图片返回 HTTP 404"},
      {200, "text/html", kFail + "目标不是图片（text/html）"},
  };
  std::vector<std::unique_ptr<RawServer>> raws;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    raws.push_back(std::make_unique<RawServer>(
        "HTTP/1.1 " + std::to_string(cut[i].status) + " X\r\nContent-Type: " + cut[i].type +
        "\r\nContent-Length: 100\r\nConnection: close\r\n\r\nPNG"));
    images.push_back({"http://pages.test:" + std::to_string(raws.back()->port) + "/p.png",
                      "cut" + std::to_string(i) + ".png"});
  }
  run(images);

  std::vector<Case> expected = table;
  expected.insert(expected.end(), cut.begin(), cut.end());
  const auto w = warnings();
  ASSERT_EQ(w.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(images[i].filename);
    if (expected[i].prefix) {
      EXPECT_TRUE(w[i].starts_with(expected[i].warning)) << w[i];
      EXPECT_GT(w[i].size(), expected[i].warning.size()) << "the reader's reason follows";
    } else {
      EXPECT_EQ(w[i], expected[i].warning);
    }
    EXPECT_FALSE(fs::exists(snapshot(images[i].filename)));
  }
}

TEST_F(WebImages, NamesAreKeptAsReportedAndRefusedOnesAreLoggedAsSnapshotFailures) {
  run({{pic("one.png"), "same.png"},
       {pic("two.png"), "same.png"},
       {pic("pct.png"), "a%20b.png"},
       {pic("dots.png"), "a..png"},
       {pic("lf.png"), "x\n[import web] forged.png"},
       {pic("cr.png"), "x\r.png"},
       {pic("nul.png"), std::string("x\0.png", 6)}});
  EXPECT_EQ(kovrin::testing::read_file(snapshot("same.png")), "picture two.png");
  EXPECT_TRUE(fs::exists(snapshot("a%20b.png")));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(snapshot(""))) ++files;
  EXPECT_EQ(files, 2u);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 4u);
  for (const auto& m : w) EXPECT_TRUE(m.starts_with("[import web] 快照图片失败：非法文件名")) << m;
  EXPECT_EQ(field(1, "filename"), "x\n[import web] forged.png");
}

}  // namespace
}  // namespace kovrin::app
