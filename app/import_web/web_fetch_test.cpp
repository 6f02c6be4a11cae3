/*
 * Checks the page fetch end to end against loopback servers, and the UTF-8 decoder against
 * Python's. The fetch tests register handlers on the fixture's servers or start a raw one-answer
 * server, call fetch_web_page_with with the test client, and compare the coded error text or the
 * page. Request counts show whether a refused address was reached and how many redirects were
 * followed. The decoder tests need a python3 that the shell can start.
 */
#include "app/import_web/web_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/import_web/testing/web_peers.hpp"
#include "base/testing/temp_dir.hpp"

// The pages are served by fake servers on loopback (testing/web_peers.hpp): a request that
// reaches 127.0.0.2 would be counted there.

namespace kovrin::app {
namespace {

using testing::kAllowed;
using testing::kPrivate;
using testing::RawServer;
using testing::TestServer;
const PublicHttpClient& client() { return testing::test_client(); }

// The full text expected from coded_error_text. Tests compare all of it where the detail is fixed,
// and its start where a reason from the client follows.
std::string code(std::string_view detail) {
  return "E-CMD-IMPORT-WEB_FETCH: " + std::string(detail);
}

// Gives each test two fresh servers, so request counts start at zero and ports differ from run to
// run. pages_ is the server the client may reach; hidden_ stands for the private network. hidden_
// answers every GET path with a valid HTML page, so a request that got through would come back as
// a success instead of failing for some other reason.
class WebFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_ = std::make_unique<TestServer>("127.0.0.1");
    hidden_ = std::make_unique<TestServer>("127.0.0.2");
    (*hidden_)->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>internal</p>", "text/html");
    });
  }
  // Goes by name, not by address, so the client's resolve hook is part of what is tested. The port
  // is known once SetUp has bound the server.
  std::string page(std::string_view path) {
    return "http://pages.test:" + std::to_string(pages_->port) + std::string(path);
  }
  std::unique_ptr<TestServer> pages_, hidden_;
};

// Pins the cap as inclusive: 5242880 bytes pass and 5242881 fail. The failing answer has status
// 200 and an HTML type, so the body is the one thing left to refuse.
TEST_F(WebFetch, BodyUpToFiveMebibytesPassesAndOneByteMoreIsARowEightFailure) {
  (*pages_)->Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kWebBodyLimit, 'a'), "text/html");
  });
  (*pages_)->Get("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kWebBodyLimit + 1, 'a'), "text/html");
  });
  auto exact = internal::fetch_web_page_with(client(), page("/exact"));
  ASSERT_TRUE(exact) << coded_error_text(exact.error());
  EXPECT_EQ(exact->text.size(), kWebBodyLimit);
  auto over = internal::fetch_web_page_with(client(), page("/over"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(coded_error_text(over.error()).starts_with(code("读取网页正文失败：")))
      << coded_error_text(over.error());
}

// Status, then type, then the body: an answer refused for its status or type is refused so
// however long its body is, and a body cut off after the head is a read failure.
TEST_F(WebFetch, StatusAndTypeAreJudgedBeforeTheBodyIsRead) {
  // 6 MiB, over the cap for every row of the table. The failure text therefore tells which check
  // came first: the size message may appear just in the row whose status and type both pass.
  const std::string big(kWebBodyLimit + 1024 * 1024, 'a');
  struct Case {
    int status;
    std::string type;
    std::string failure;  // the whole text, or the start of it when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> table = {
      {404, "text/html", code("网页返回 HTTP 404")},
      {200, "text/plain", code("目标不是 HTML 文档（text/plain）")},
      {404, "text/plain", code("网页返回 HTTP 404")},
      {503, "application/json", code("网页返回 HTTP 503")},
      {200, "text/html", code("读取网页正文失败：响应正文超过 5242880 字节上限")},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Copied, because the handler runs after this iteration has ended. The large body is captured
    // by reference, since it lives as long as the test body.
    const Case c = table[i];
    (*pages_)->Get("/big" + std::to_string(i),
                   [c, &big](const httplib::Request&, httplib::Response& res) {
                     res.status = c.status;
                     res.set_content(big, c.type);
                   });
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::to_string(table[i].status) + " " + table[i].type);
    auto r = internal::fetch_web_page_with(client(), page("/big" + std::to_string(i)));
    ASSERT_FALSE(r);
    EXPECT_EQ(coded_error_text(r.error()), table[i].failure);
  }

  // Heads that promise 100 bytes, then 3 and the connection closes.
  const std::vector<Case> cut = {
      {200, "text/html", code("读取网页正文失败："), true},
      {404, "text/html", code("网页返回 HTTP 404")},
      {200, "text/plain", code("目标不是 HTML 文档（text/plain）")},
  };
  for (const Case& c : cut) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type + " cut off");
    // The head arrives whole, but the body ends 97 bytes short of its Content-Length. The client
    // then reports an error that still carries status and headers, which lets the 404 and
    // text/plain rows fail for their own reason. The server answers one request, so each row
    // starts a new one.
    RawServer raw("HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Type: " + c.type +
                  "\r\nContent-Length: 100\r\nConnection: close\r\n\r\n<p>");
    auto r = internal::fetch_web_page_with(client(),
                                           "http://pages.test:" + std::to_string(raw.port) + "/");
    ASSERT_FALSE(r);
    // The reason for a cut-off body is the client's wording, so the test fixes the start of the
    // text and asks that something follows it.
    if (c.prefix) {
      EXPECT_TRUE(coded_error_text(r.error()).starts_with(c.failure))
          << coded_error_text(r.error());
      EXPECT_GT(coded_error_text(r.error()).size(), c.failure.size())
          << "the reader's reason follows";
    } else {
      EXPECT_EQ(coded_error_text(r.error()), c.failure);
    }
  }
}

// An empty failure marks a row that must pass. Passing rows cover upper case, a parameter after
// the type and a tab inside the value. In the last row the value does start with text/html, but
// its bytes above 7E make it unprintable, so it is refused and the message shows empty brackets.
TEST_F(WebFetch, ContentTypeDecidesWhetherTheAnswerIsAPage) {
  struct Case {
    std::string type;
    std::string failure;
  };
  const std::vector<Case> table = {
      {"TEXT/HTML; charset=GBK", ""},
      {"application/xhtml+xml", ""},
      {"text/html\t;charset=utf-8", ""},
      {"Text/Plain", code("目标不是 HTML 文档（text/plain）")},
      {"image/png", code("目标不是 HTML 文档（image/png）")},
      {"text/html\xE2\x80\x8B", code("目标不是 HTML 文档（）")},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string path = "/t" + std::to_string(i);
    const std::string type = table[i].type;
    (*pages_)->Get(path, [type](const httplib::Request&, httplib::Response& res) {
      res.body = "<p>x</p>";
      res.set_header("Content-Type", type);
    });
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].type);
    auto r = internal::fetch_web_page_with(client(), page("/t" + std::to_string(i)));
    if (table[i].failure.empty()) {
      ASSERT_TRUE(r) << coded_error_text(r.error());
      EXPECT_EQ(r->text, "<p>x</p>");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(coded_error_text(r.error()), table[i].failure);
    }
  }
}

// The missing header leaves nothing to compare, so the status and the complete 8-byte body decide.
TEST_F(WebFetch, AnAnswerWithoutContentTypeIsAPage) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n<p>y</p>");
  auto r = internal::fetch_web_page_with(client(),
                                         "http://pages.test:" + std::to_string(raw.port) + "/");
  ASSERT_TRUE(r) << coded_error_text(r.error());
  EXPECT_EQ(r->text, "<p>y</p>");
}

// The body is sent as text/html, so the type check would let it pass and the status alone causes
// the failure.
TEST_F(WebFetch, AStatusOutsideTwoHundredsIsRowSix) {
  (*pages_)->Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("<p>gone</p>", "text/html");
  });
  auto r = internal::fetch_web_page_with(client(), page("/gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(coded_error_text(r.error()), code("网页返回 HTTP 410"));
}

TEST_F(WebFetch, ANameThatResolvesToAPrivateAddressFailsWithRowFive) {
  auto r = internal::fetch_web_page_with(client(),
                                         "http://intranet:" + std::to_string(hidden_->port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(coded_error_text(r.error()).starts_with(code("抓取网页失败：")))
      << coded_error_text(r.error());
  EXPECT_EQ(hidden_->hits, 0);
}

TEST_F(WebFetch, RedirectsAreFollowedOnlyToAllowedAddresses) {
  // The redirect target is a literal address, so the refusal cannot depend on looking up a name.
  const std::string hidden = "http://127.0.0.2:" + std::to_string(hidden_->port) + "/secret";
  (*pages_)->Get("/to-private", [hidden](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(hidden, 302);
  });
  const std::string target = page("/target");
  (*pages_)->Get("/to-public", [target](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target, 301);
  });
  (*pages_)->Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>here</p>", "text/html");
  });
  (*pages_)->Get(R"(/loop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Each hop leads to a new path, /loop/0 to /loop/1 and so on, so what ends the chain is the
    // redirect limit and not a repeated address.
    res.set_redirect(page("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1)), 302);
  });

  auto refused = internal::fetch_web_page_with(client(), page("/to-private"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(coded_error_text(refused.error()).starts_with(code("抓取网页失败：")))
      << coded_error_text(refused.error());
  EXPECT_EQ(hidden_->hits, 0);

  auto followed = internal::fetch_web_page_with(client(), page("/to-public"));
  ASSERT_TRUE(followed) << coded_error_text(followed.error());
  // final_url must be the redirect's target, not the address that was asked for.
  EXPECT_EQ(followed->final_url, target);
  EXPECT_EQ(followed->text, "<p>here</p>");

  // The server has already counted 3 requests in this test: /to-private, /to-public and /target.
  // The difference leaves those out, and /loop/0 to /loop/10 make 11.
  const int before = pages_->hits;
  auto looping = internal::fetch_web_page_with(client(), page("/loop/0"));
  ASSERT_FALSE(looping);
  EXPECT_TRUE(coded_error_text(looping.error()).starts_with(code("抓取网页失败：")))
      << coded_error_text(looping.error());
  EXPECT_EQ(pages_->hits - before, 11);  // the first request and ten redirects
}

// Python's own decoder is the reference for replacement per maximal ill-formed subpart.
std::string python_decode(const std::string& bytes) {
  kovrin::testing::TempDir dir;
  kovrin::testing::write_file(dir.path() / "in.bin", bytes);
  const std::string cmd =
      "python3 -c \"import sys; sys.stdout.buffer.write(open(sys.argv[1],'rb').read()"
      ".decode('utf-8','replace').encode('utf-8'))\" " +
      (dir.path() / "in.bin").string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Appends by length, so a zero byte in the output would not cut the text short.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  // Empty when the command could not be started or printed nothing; callers must not take that for
  // a decoded result.
  return out;
}

// Not valid UTF-8, but with some byte pairs that happen to be: D6 D0 gives two replacements, while
// C4 BF passes as one two-byte character. The page thus mixes replaced and kept bytes.
const std::string kGbkPage =
    "<html><head><meta charset=\"gbk\"><title>\xB2\xE2\xCA\xD4</title></head><body><p>"
    "\xD6\xD0\xCE\xC4\xCC\xE2\xC4\xBF\xA3\xBA\xC7\xF3 x\xA1\xA4y \xE3\xBA\xE3</p></body></html>";

// For ED A0 80, the second byte may go up to 9F, so A0 ends the sequence after one byte; A0 and 80
// then count as stray bytes, which makes three replacements. F1 80 80 runs into the end of the
// input with two of three continuation bytes seen and gives one.
TEST(WebFetchDecode, ReplacesEachMaximalIllFormedSubpartAsPythonDoes) {
  const std::vector<std::string> table = {
      kGbkPage,
      "\xE4\xB8"
      "A",  // truncated three-byte sequence: one replacement
      "\xF0\x9F\x98"
      "B",                                // truncated four-byte sequence: one replacement
      "\xED\xA0\x80",                     // a surrogate: three replacements
      "\xC0\xAF\xC1\xBF",                 // overlong forms
      "\xF4\x90\x80\x80",                 // past U+10FFFF
      "\xE0\x80\xAF",                     // overlong three-byte
      "\x80\xBF\xFE\xFF",                 // stray continuation bytes and never-valid bytes
      "ok \xE4\xB8\xAD\xF0\x9F\x98\x80",  // valid text passes unchanged
      "\xF1\x80\x80",                     // three of four at the end
  };
  for (const auto& bytes : table) {
    // Prints the bytes in escaped form, so a failing row can be told apart even though it is not
    // valid text.
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const std::string expected = python_decode(bytes);
    // Stops the test when Python gave no output; no row of the table decodes to an empty text.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decode_utf8_replacing(bytes), expected);
  }
}

// The charset is declared in both the header and the page, and neither may change the decoding.
TEST_F(WebFetch, AGbkPageIsReadAsUtf8WithReplacements) {
  (*pages_)->Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGbkPage, "text/html; charset=gbk");
  });
  auto r = internal::fetch_web_page_with(client(), page("/gbk"));
  ASSERT_TRUE(r) << coded_error_text(r.error());
  EXPECT_EQ(r->text, python_decode(kGbkPage));
  // Makes sure the sample really contains invalid bytes; without one, this test would say nothing
  // about replacement.
  EXPECT_NE(r->text.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
