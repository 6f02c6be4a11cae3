#include "app/import_web/web_url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Row of the failure table a case ends in (0: the address passes).
struct Case {
  std::string input;
  int row;
  std::string named;  // row 3: the host it names; row 0: the serialised hostname
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"http://127.1/", 3, "127.0.0.1"},
      {"http://[::1]:8080/", 3, "[::1]"},
      {"http://LOCALHOST./", 3, "localhost."},
      {"http://a.b.LocalHost/x", 3, "a.b.localhost"},
      {"http://例子.测试/路径?q=值#片段", 0, "xn--fsqu00a.xn--0zwm56d"},
      {"http://xn--fsqu00a.xn--0zwm56d/", 0, "xn--fsqu00a.xn--0zwm56d"},
      {"http://Ｅｘａｍｐｌｅ.COM/", 0, "example.com"},
      {"http://ex%41mple.com/", 0, "example.com"},
      {"ftp://x", 1, ""},
      {"mailto:a@example.com", 1, ""},
      {"http:/example.com/", 1, ""},
      {"http:\\\\example.com\\a", 1, ""},
      {"", 1, ""},
      {"http://", 2, ""},
      {"http://10.1.2.3/", 3, "10.1.2.3"},
      {"http://0x7f.1/", 3, "127.0.0.1"},
      {"http://0300.0250.1.1/", 3, "192.168.1.1"},
      {"http://4294967295/", 3, "255.255.255.255"},
      {"http://4294967296/", 2, ""},
      {"http://1.2.3.4.5/", 2, ""},
      {"http://1.2.3.09/", 2, ""},
      {"http://foo.09/", 2, ""},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", 3, "[::ffff:7f00:1]"},
      {"http://[::127.0.0.1]/", 3, "[::7f00:1]"},
      {"http://[fe80::1]/", 3, "[fe80::1]"},
      {"http://[2001:db8:0:0:1:0:0:1]/", 0, "[2001:db8::1:0:0:1]"},
      {"http://[1:0::]:81/", 0, "[1::]"},
      {"http://[::1/", 2, ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", 2, ""},
      {"  HTTP://Example.COM:8080/a/../b/./c?x=1 y#f g ", 0, "example.com"},
      {"https://example.com:443/%2e/d", 0, "example.com"},
      {"http://example.com:/", 0, "example.com"},
      {"http://example.com:99999/", 2, ""},
      {"http://user:pa ss@example.com/", 0, "example.com"},
      {"http://a@b@example.com/", 0, "example.com"},
      {"http://exa mple.com/", 2, ""},
      {"http://exa<mple.com/", 2, ""},
      {"http://intranet/", 0, "intranet"},
      {"http://printer.local:631/", 0, "printer.local"},
      {"http://8.8.8.8:8/", 0, "8.8.8.8"},
  };
  return table;
}

// Node's own URL parser on every input: {ok, hostname, host, href} per input, in order.
json::Array node_urls(const std::vector<Case>& table) {
  testing::TempDir dir;
  json::Array inputs;
  for (const auto& c : table) inputs.emplace_back(std::string(c.input));
  testing::write_file(dir.path() / "in.json", *json::to_text(json::Value(std::move(inputs))));
  testing::write_file(dir.path() / "url.js", R"JS(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try { const u = new URL(s); return {ok: true, hostname: u.hostname, host: u.host, href: u.href}; }
  catch (e) { return {ok: false}; }
});
process.stdout.write(JSON.stringify(out));
)JS");
  const std::string cmd =
      "node " + (dir.path() / "url.js").string() + " " + (dir.path() / "in.json").string();
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
  }
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  return v->as_array();
}

std::string str(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

TEST(WebImportUrl, ParsesHostsAsNodesUrlDoes) {
  const auto& table = cases();
  const json::Array node = node_urls(table);
  ASSERT_EQ(node.size(), table.size()) << "node did not answer";
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    if (c.row == 1) continue;  // other schemes: Node reads them by other rules
    SCOPED_TRACE(c.input);
    const json::Value& n = node[i];
    const bool node_ok = n.find("ok")->as_bool();
    auto mine = internal::parse_special_url(std::string(trim(c.input)));
    ASSERT_EQ(mine.has_value(), node_ok) << (mine ? mine->href : mine.error());
    if (!node_ok) continue;
    EXPECT_EQ(mine->hostname, str(n, "hostname"));
    EXPECT_EQ(mine->hostname + (mine->port.empty() ? "" : ":" + mine->port), str(n, "host"));
    EXPECT_EQ(mine->href, str(n, "href"));
  }
}

TEST(WebImportUrl, EndsInTheRowOfItsFirstFailingStep) {
  const std::string code = "E-CMD-IMPORT-WEB_FETCH: ";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.input);
    auto r = parse_web_import_url(c.input);
    switch (c.row) {
      case 0:
        ASSERT_TRUE(r) << coded_error_text(r.error());
        EXPECT_EQ(r->hostname, c.named);
        break;
      case 1:
        ASSERT_FALSE(r);
        EXPECT_EQ(coded_error_text(r.error()), code + "仅支持 http/https 链接，收到：" + c.input);
        break;
      case 2:
        ASSERT_FALSE(r);
        EXPECT_TRUE(coded_error_text(r.error()).starts_with(code + "链接格式非法："))
            << coded_error_text(r.error());
        break;
      case 3:
        ASSERT_FALSE(r);
        EXPECT_EQ(coded_error_text(r.error()),
                  code + "拒绝抓取本机/内网地址（" + c.named + "）——只支持公网链接");
        break;
      default:
        FAIL();
    }
  }
}

TEST(WebImportUrl, KeepsBlanksInTheRefusalQuoteAndDropsThemForTheFetch) {
  auto refused = parse_web_import_url("  mailto:x@example.com ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(coded_error_text(refused.error()),
            "E-CMD-IMPORT-WEB_FETCH: 仅支持 http/https 链接，收到：  mailto:x@example.com ");
  auto ok = parse_web_import_url("\u3000 https://example.com:8443/a \n");
  ASSERT_TRUE(ok) << coded_error_text(ok.error());
  EXPECT_EQ(ok->href, "https://example.com:8443/a");
  EXPECT_EQ(ok->port, "8443");
}

TEST(WebImportUrl, UserInformationStaysInTheFetchedFormButNotInStoredOrQuotedOnes) {
  auto ok = parse_web_import_url("http://user:secret@example.com/q?a=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->href, "http://user:secret@example.com/q?a=1");
  struct Strip {
    std::string in, out;
  };
  for (const Strip& s : std::vector<Strip>{
           {"http://user:secret@example.com/q?a=1", "http://example.com/q?a=1"},
           {"https://a@b@example.com", "https://example.com"},
           {"http://example.com/p@q", "http://example.com/p@q"},
           {"http://example.com?x=@y", "http://example.com?x=@y"},
           {"not an address", "not an address"},
       })
    EXPECT_EQ(strip_url_userinfo(s.in), s.out) << s.in;
  auto refused = parse_web_import_url("ftp://user:secret@example.com/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(coded_error_text(refused.error()).find("secret"), std::string::npos)
      << coded_error_text(refused.error());
}

}  // namespace
}  // namespace kovrin::app
