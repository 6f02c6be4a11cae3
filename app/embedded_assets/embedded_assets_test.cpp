#include "app/embedded_assets/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/random.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table built the way the generator lays it out, from files given here.
class Table {
 public:
  // `streams` may replace a file's stream (to damage it).
  explicit Table(std::map<std::string, std::string> files,
                 std::map<std::string, std::string> streams = {},
                 std::vector<std::string> scripts = {}, std::vector<CspHash> index_hashes = {})
      : scripts_(std::move(scripts)), index_hashes_(std::move(index_hashes)) {
    for (auto& [key, data] : files) {
      std::string stream = streams.contains(key) ? streams[key] : compress(data);
      keys_.push_back(key);
      entries_.push_back({keys_.back(), static_cast<std::uint32_t>(blob_.size()),
                          static_cast<std::uint32_t>(stream.size())});
      blob_.insert(blob_.end(), stream.begin(), stream.end());
    }
    for (const auto& s : scripts_) script_views_.push_back(s);
    pages_.push_back({"/index.html", index_hashes_});
  }
  EmbeddedAssets assets() const { return {blob_, entries_, script_views_, pages_}; }

 private:
  std::deque<std::string> keys_;
  std::vector<unsigned char> blob_;
  std::vector<EmbeddedAssetEntry> entries_;
  std::vector<std::string> scripts_;
  std::vector<std::string_view> script_views_;
  std::vector<CspHash> index_hashes_;
  std::vector<EmbeddedPageHashes> pages_;
};

using Files = std::map<std::string, std::string>;

constexpr std::string_view kIndex = "<!doctype html><title>Kovrin</title><div id=root></div>";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
constexpr std::string_view kOrigin = "kovrin://localhost";

std::map<std::string, std::string> site() {
  return {
      {"/index.html", std::string(kIndex)},  {"/guide.html", "<p>guide</p>"},
      {"/docs/index.html", "<p>docs</p>"},   {"/assets/KaTeX_Main-Bold-Cx986IdX.woff", "wOFF-bold"},
      {"/assets/main.js", "console.log(1)"}, {"/assets/mix.css", "body{}"},
      {"/broken.js", "console.log(2)"},      {"/cut.js", std::string(20000, 'x') + "tail"}};
}

std::map<std::string, std::string> damaged() {
  std::string cut = compress(std::string(20000, 'x') + "tail");
  cut.resize(cut.size() - 2);
  return {{"/broken.js", "not a brotli stream at all"}, {"/cut.js", cut}};
}

TEST(ServeAppAsset, PathsAndFallbacks) {
  Table t(site(), damaged());
  struct Case {
    std::string path;
    std::string body;
    std::size_t debug_lines;
  };
  const std::vector<Case> cases = {
      {"/", std::string(kIndex), 0},
      {"", std::string(kIndex), 0},
      {"/index.html", std::string(kIndex), 0},
      {"/library/123", std::string(kIndex), 3},  // a route of the interface
      {"/index", std::string(kIndex), 1},        // "/index" + ".html"
      {"/guide", "<p>guide</p>", 1},
      {"/docs", "<p>docs</p>", 2},
      {"/docs/", "<p>docs</p>", 2},
      {"/assets/KaTeX_Main%2DBold%2DCx986IdX.woff", "wOFF-bold", 0},
      {"/assets/main.js", "console.log(1)", 0},
      {"//assets//./main.js", "console.log(1)", 0},
      {"/assets/../../../assets/main.js", "console.log(1)", 0},  // never above the root
      {"/%2e%2e/%2e%2e/assets/main.js", "console.log(1)", 0},
      {"/assets/%252e%252e/main.js", std::string(kIndex), 3},  // decoded once only
      {"/broken.js", std::string(kIndex), 3},                  // a damaged stream counts as missing
      {"/cut.js", std::string(kIndex), 3},                     // so does one cut short
  };
  for (const auto& c : cases) {
    kovrin::testing::LogCapture logs;
    AssetResponse r = serve_app_asset(t.assets(), c.path, kCsp, kOrigin);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin) << c.path;
    std::size_t debug = 0;
    for (const auto& rec : logs.records()) debug += rec.level == LogLevel::Debug;
    EXPECT_EQ(debug, c.debug_lines) << c.path;
  }
}

TEST(ServeAppAsset, FallbackLinesNameThePath) {
  Table t(site());
  kovrin::testing::LogCapture logs;
  serve_app_asset(t.assets(), "/library/123", kCsp, kOrigin);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "Asset `library/123` not found; fallback to library/123.html");
  EXPECT_EQ(recs[1].message, "Asset `library/123` not found; fallback to library/123/index.html");
  EXPECT_EQ(recs[2].message, "Asset `library/123` not found; fallback to index.html");
}

TEST(ServeAppAsset, WithoutTheEntryPageAnswers500) {
  Table t(Files{{"/a.js", "x"}});
  kovrin::testing::LogCapture logs;
  AssetResponse r = serve_app_asset(t.assets(), "/missing", kCsp, kOrigin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: missing");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(r.header("Content-Security-Policy"), "");
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records().back().level, LogLevel::Error);
}

TEST(ServeAppAsset, PagesCarryThePolicyWithHashesOthersNone) {
  const std::string h1 = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  const std::string h2 = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";
  const std::string style = "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='";
  Table t(site(), {}, {h1, h2}, {{CspHashKind::Style, style}});
  AssetResponse page = serve_app_asset(t.assets(), "/", kCsp, kOrigin);
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' " + h1 + " " + h2 +
                "; style-src 'self' 'unsafe-inline' " + style);
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  // A page reached through a fallback is a page too; guide.html has no page entry.
  AssetResponse guide = serve_app_asset(t.assets(), "/guide", kCsp, kOrigin);
  EXPECT_EQ(guide.header("Content-Security-Policy"), "default-src 'self'; script-src 'self' " + h1 +
                                                         " " + h2 +
                                                         "; style-src 'self' 'unsafe-inline'");
  AssetResponse script = serve_app_asset(t.assets(), "/assets/main.js", kCsp, kOrigin);
  EXPECT_EQ(script.header("Content-Security-Policy"), "");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript");
}

TEST(ServeAppAsset, NoncePlaceholdersGetFreshNonces) {
  std::string page = "<script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                     "\">1</script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                     "\"></style>";
  Table t(Files{{"/index.html", page}});
  AssetResponse a = serve_app_asset(t.assets(), "/", kCsp, kOrigin);
  AssetResponse b = serve_app_asset(t.assets(), "/", kCsp, kOrigin);
  EXPECT_THAT(a.body, Not(HasSubstr("__KOVRIN_")));
  auto nonce_of = [](const std::string& body, std::size_t from) {
    std::size_t at = body.find("nonce=\"", from) + 7;
    return body.substr(at, body.find('"', at) - at);
  };
  std::string sn = nonce_of(a.body, 0);
  std::string tn = nonce_of(a.body, a.body.find("<style"));
  EXPECT_NE(sn, tn);
  EXPECT_NE(sn, nonce_of(b.body, 0));
  std::string policy(a.header("Content-Security-Policy"));
  EXPECT_THAT(policy, HasSubstr("script-src 'self' 'nonce-" + sn + "'"));
  EXPECT_THAT(policy, HasSubstr("style-src 'self' 'unsafe-inline' 'nonce-" + tn + "'"));
}

TEST(AugmentCsp, AddsMissingDirectivesAndKeepsOthers) {
  std::vector<std::string> s{"'sha256-x'"};
  std::vector<std::string> none;
  EXPECT_EQ(augment_csp("default-src 'self'", s, s),
            "default-src 'self'; script-src 'sha256-x'; style-src 'sha256-x'");
  EXPECT_EQ(augment_csp("script-src-elem 'self'; script-src 'self'", s, none),
            "script-src-elem 'self'; script-src 'self' 'sha256-x'");
  EXPECT_EQ(augment_csp("a b;  c d ;", none, none), "a b; c d");
}

TEST(AssetContentType, SignatureThenExtension) {
  const std::string png = "\x89PNG\r\n\x1a\n....";
  const std::string ttf("\x00\x01\x00\x00rest", 8);
  const struct {
    std::string name, bytes, type;
  } cases[] = {
      {"icon.png", png, "image/png"},
      {"misnamed.js", png, "image/png"},
      {"icon.svg", png, "image/svg+xml"},
      {"ICON.SVG", "<svg/>", "image/svg+xml"},
      {"f.woff", "wOFFxxxx", "application/font-woff"},
      {"f.woff2", "wOF2xxxx", "application/font-woff"},
      {"f.ttf", ttf, "application/font-sfnt"},
      {"a.js", "x", "text/javascript"},
      {"pdf.worker.mjs", "x", "text/javascript"},
      {"a.css", "x", "text/css"},
      {"a.json", "{}", "application/json"},
      {"a.txt", "x", "text/plain"},
      {"index.html", "<p>", "text/html"},
      {"LICENSE", "x", "application/octet-stream"},
      {"data.bin", "x", "application/octet-stream"},
      {"x.weird", "x", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.name, c.bytes), c.type) << c.name;
}

TEST(GetAsset, RoundTripsAcrossManySteps) {
  // Incompressible bytes: the stream is larger than the file, as with WOFF2 fonts.
  std::string font = "wOF2" + os_random_bytes(50000);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  Table t(Files{{"/f.woff2", font}, {"/t.txt", text}, {"/empty", ""}});
  auto a = t.assets();
  EXPECT_GT(a.entries[1].size, font.size());
  EXPECT_EQ(get_asset(a, "/f.woff2"), font);
  EXPECT_EQ(get_asset(a, "/t.txt"), text);
  EXPECT_EQ(get_asset(a, "/empty"), "");
  EXPECT_EQ(get_asset(a, "f.woff2"), std::nullopt);  // keys are exact
  EXPECT_EQ(get_asset(a, "/F.woff2"), std::nullopt);
}

TEST(GetAsset, DamagedOrShortStreamsAreMissing) {
  std::string text(30000, 'q');
  std::string stream = compress(text);
  ASSERT_EQ(brotli_decode(std::span<const unsigned char>(
                reinterpret_cast<const unsigned char*>(stream.data()), stream.size())),
            text);
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, stream.size() / 2, stream.size() - 1}) {
    std::span<const unsigned char> part(reinterpret_cast<const unsigned char*>(stream.data()),
                                        keep);
    EXPECT_EQ(brotli_decode(part), std::nullopt) << keep;
  }
  // An entry whose recorded length runs past the blob.
  Table t(Files{{"/a", "x"}});
  EmbeddedAssets a = t.assets();
  EmbeddedAssetEntry bad{"/a", 0, static_cast<std::uint32_t>(a.blob.size() + 10)};
  EmbeddedAssets shifted{a.blob, std::span<const EmbeddedAssetEntry>(&bad, 1), {}, {}};
  EXPECT_EQ(get_asset(shifted, "/a"), std::nullopt);
}

TEST(AssetCspHashes, ScriptsThenThePagesOwn) {
  Table t(site(), {}, {"'sha256-s1'", "'sha256-s2'"}, {{CspHashKind::Style, "'sha256-p'"}});
  auto page = asset_csp_hashes(t.assets(), "/index.html");
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].source, "'sha256-s1'");
  EXPECT_EQ(page[2].source, "'sha256-p'");
  EXPECT_EQ(page[2].kind, CspHashKind::Style);
  EXPECT_EQ(asset_csp_hashes(t.assets(), "/guide.html").size(), 2u);
}

TEST(PercentDecode, OnceAndLossy) {
  EXPECT_EQ(percent_decode_lossy("a%20b%2Dc"), "a b-c");
  EXPECT_EQ(percent_decode_lossy("%252e"), "%2e");
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("%E4%B8%AD"), "中");
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(asset_key("assets\\a.js"), "/assets/a.js");
  EXPECT_EQ(asset_key("/x"), "/x");
}

}  // namespace
}  // namespace kovrin::app
