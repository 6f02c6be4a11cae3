// The table compiled into the program against the front end's build output, checked with the
// stock tools: every stream through the `brotli` command, every script hash through openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/app_manifest/app_manifest.hpp"
#include "app/embedded_assets/embedded_assets.hpp"
#include "app/shell/asset_tables.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string, just as an empty file does.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `cmd` through the shell and collects its standard output. A nonzero exit status fails the
// test but does not stop it, and the output read so far is still returned.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << cmd;
  return out;
}

// Names each dist file the way the table does: `assets/a.js` under the dist folder becomes
// "/assets/a.js", with forward slashes. Directories add no key of their own.
std::set<std::string> dist_keys() {
  std::set<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(KOVRIN_UI_DIST)) {
    if (e.is_regular_file())
      keys.insert("/" + fs::relative(e.path(), KOVRIN_UI_DIST).generic_string());
  }
  return keys;
}

TEST(UiAssets, EveryEntryDecodesWithTheBrotliCommandToItsDistFile) {
  const EmbeddedAssets& a = generated::kovrin_ui_assets();
  kovrin::testing::TempDir tmp;
  std::set<std::string> keys;
  for (const EmbeddedAssetEntry& e : a.entries) {
    keys.emplace(e.key);
    auto stream = compressed_asset(a, e);
    // `e.size` is the length of the compressed stream, not of the decoded file.
    ASSERT_EQ(stream.size(), e.size) << e.key;
    fs::path packed = tmp.path() / "entry.br";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(packed, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    std::string decoded = run(std::string(KOVRIN_BROTLI) + " -d -c '" + packed.string() + "'");
    // The leading slash has to go: joining a path with an absolute one would discard the dist
    // folder.
    std::string original = read_file(fs::path(KOVRIN_UI_DIST) / std::string(e.key).substr(1));
    // Comparing inside EXPECT_TRUE keeps whole file bodies out of the failure output.
    EXPECT_TRUE(decoded == original) << e.key;
    EXPECT_TRUE(get_asset(a, e.key) == original) << e.key;
  }
  // Set equality works both ways: it catches a dist file without an entry and an entry without a
  // dist file.
  EXPECT_EQ(keys, dist_keys());
  EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(UiAssets, ScriptHashesAreOpensslDigestsOfEveryScript) {
  const EmbeddedAssets& a = generated::kovrin_ui_assets();
  std::vector<std::string> expected;
  for (const std::string& key : dist_keys()) {
    if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
    std::string file = (fs::path(KOVRIN_UI_DIST) / key.substr(1)).string();
    // `-w0` keeps line breaks out of the base64 text, which goes straight into a quoted source
    // expression.
    std::string b64 = run("openssl dgst -sha256 -binary '" + file + "' | base64 -w0");
    expected.push_back("'sha256-" + b64 + "'");
  }
  // Without any script, the comparison below could pass on two empty lists.
  ASSERT_FALSE(expected.empty());
  // The keys come in path order, while the table's hashes are expected in byte order.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got(a.script_hashes.begin(), a.script_hashes.end());
  EXPECT_EQ(got, expected);
  // 8 characters of `'sha256-`, 44 of base64 for a 32-byte digest and the closing quote make 53.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(UiAssets, TheEntryPageIsServedWithThePolicyAndTheHashes) {
  const EmbeddedAssets& a = generated::kovrin_ui_assets();
  AssetResponse r = serve_app_asset(a, "/", configured_csp(), app_origin());
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, ::testing::HasSubstr("<title>Kovrin</title>"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("<div id=\"root\"></div>"));
  std::string policy(r.header("Content-Security-Policy"));
  std::string script_src = "script-src 'self'";
  for (std::string_view h : a.script_hashes) script_src += " " + std::string(h);
  // The semicolon shows that nothing follows the hashes within the directive.
  EXPECT_THAT(policy, ::testing::HasSubstr(script_src + ";"));
  // Everything else is the configured policy.
  std::string rest = policy;
  rest.replace(rest.find(script_src), script_src.size(), "script-src 'self'");
  EXPECT_EQ(rest, configured_csp());
  ASSERT_EQ(a.pages.size(), 1u);
  EXPECT_EQ(a.pages[0].page, "/index.html");
  EXPECT_TRUE(a.pages[0].hashes.empty());
}

}  // namespace
}  // namespace kovrin::app
