#include <gtest/gtest.h>

#include "app/sync_client/requests.hpp"
#include "app/sync_client/testing/canned_peer.hpp"

namespace kovrin::app {
namespace {

using test_support::CannedPeer;

std::string shown(const AppError& e) {
  const auto* x = std::get_if<AppError::External>(&e.value);
  if (x == nullptr) return fmt_app_error(e);
  return x->code + " " + (x->status ? std::to_string(*x->status) : std::string("-")) + " " +
         (x->retryable ? "retry" : "final") + " " + x->detail;
}

// The entries' ids and the cursor ("none" when absent), or the error.
std::string outcome(const std::expected<ManifestPage, AppError>& page) {
  if (!page) return shown(page.error());
  std::string out;
  for (const ManifestEntry& e : page->entries)
    out += e.local_qid + "@" + std::to_string(e.rev) + ":" + e.source_hash + " ";
  return out + "cursor=" + (page->next_cursor ? "[" + *page->next_cursor + "]" : "none");
}

const std::string kA = R"({"localQid":"a","sourceHash":"h1","rev":1})";
const std::string kB = R"({"localQid":"b","sourceHash":"h2","rev":2,"extra":true})";
const std::string kC = R"({"localQid":"c","sourceHash":"h3","rev":3})";
const std::string kLineFail = "E-EXT-SYNC-HTTP - final 对账清单第 ";

TEST(ManifestPage, LinesCursorsAndTheirFailures) {
  const struct {
    std::string body;
    std::optional<std::string> header;
    std::string outcome;
  } cases[] = {
      {kA + "\n" + kB + "\n" + kC + "\n", "abc%2F1", "a@1:h1 b@2:h2 c@3:h3 cursor=[abc/1]"},
      {kA + "\n" + R"({"type":"page_end","nextCursor":null})" + "\n", "abc%2F1",
       "a@1:h1 cursor=none"},
      {kA + "\n" + R"({"type":"page_end","nextCursor":""})", std::nullopt, "a@1:h1 cursor=[]"},
      {kA + "\r\n" + kB + "\r\n", std::nullopt, "a@1:h1 b@2:h2 cursor=none"},
      {kA + "\n" + kB, std::nullopt, "a@1:h1 b@2:h2 cursor=none"},
      {"", "x%zz%4", "cursor=[x%zz%4]"},
      {" \n\t\n\u3000\n", std::nullopt, "cursor=none"},
      {R"({"localQid":"a","localQid":"z","sourceHash":"h","rev":1})", std::nullopt,
       "z@1:h cursor=none"},
      {R"({"type":"page_end","nextCursor":"n"})" + std::string("\n\n  \n"), std::nullopt,
       "cursor=[n]"},
      // A blank line still counts.
      {kA + "\n\n[1]\n", std::nullopt, kLineFail + "3 行解析失败：必须是 JSON 对象"},
      {"\"s\"", std::nullopt, kLineFail + "1 行解析失败：必须是 JSON 对象"},
      {"{} {}", std::nullopt, kLineFail + "1 行解析失败：trailing characters at line 1 column 4"},
      {R"({"type":"other"})", std::nullopt, kLineFail + "1 行解析失败：未知控制行类型：\"other\""},
      {R"({"type":null})", std::nullopt, kLineFail + "1 行解析失败：未知控制行类型：null"},
      {R"({"type":"page_end"})", std::nullopt,
       kLineFail + "1 行解析失败：page_end 缺少 nextCursor"},
      {R"({"type":"page_end","nextCursor":5})", std::nullopt,
       kLineFail + "1 行解析失败：nextCursor 必须是字符串或 null，实际为 5"},
      {R"({"type":"page_end","nextCursor":null})"
       "\n"
       R"({"type":"page_end","nextCursor":null})",
       std::nullopt, kLineFail + "2 行解析失败：重复的 page_end 控制行"},
      {R"({"type":"page_end","nextCursor":null})"
       "\n" +
           kA,
       std::nullopt, kLineFail + "2 行解析失败：page_end 后不允许出现 manifest entry"},
      {R"({"localQid":"a","sourceHash":"h","rev":2.5})", std::nullopt,
       kLineFail +
           "1 行解析失败：invalid type for field `rev`: a floating point number, expected i64"},
      {R"({"localQid":1,"sourceHash":"h","rev":2})", std::nullopt,
       kLineFail +
           "1 行解析失败：invalid type for field `localQid`: an integer, expected a string"},
      {R"({"localQid":"a","sourceHash":"h","rev":9223372036854775808})", std::nullopt,
       kLineFail + "1 行解析失败：invalid value for field `rev`: integer `9223372036854775808`, "
                   "expected i64"},
      {R"({"localQid":"a","rev":2})", std::nullopt,
       kLineFail + "1 行解析失败：missing field `sourceHash`"},
      // A header that decodes to bytes that are no UTF-8 fails only without a page_end line.
      {kA, "a%FFb",
       "E-EXT-SYNC-HTTP - final x-sync-next-cursor 解析失败：invalid utf-8 sequence from index 1"},
      {kA + "\n" + R"({"type":"page_end","nextCursor":"p"})", "a%FFb", "a@1:h1 cursor=[p]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_manifest_page(c.body, c.header)), c.outcome) << c.body;
}

TEST(ManifestPage, TheCursorMustAdvance) {
  EXPECT_TRUE(manifest_cursor_advanced(std::nullopt, "a"));
  EXPECT_TRUE(manifest_cursor_advanced("a", "b"));
  EXPECT_TRUE(manifest_cursor_advanced("a", "a/"));
  for (const auto& [before, after] : {std::pair<std::string, std::string>{"b", "b"}, {"b", "a"}}) {
    auto r = manifest_cursor_advanced(before, after);
    ASSERT_FALSE(r) << before << after;
    EXPECT_EQ(fmt_app_error(r.error()),
              "E-CMD-IO: 对账清单游标未前进（\"" + after + "\"），中止以避免死循环");
  }
}

TEST(ManifestPage, APageOverTheCapIsNeverHalfUsed) {
  CannedPeer peer;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Entry lines of exactly 8 MiB in all, the last ending in a line feed at the cap.
  const std::string line = kA + std::string(64 - kA.size() - 1, ' ') + "\n";
  std::string full;
  while (full.size() < kSyncBodyCap) full += line;
  ASSERT_EQ(full.size(), kSyncBodyCap);
  peer.answer(200, full, "application/x-ndjson", {{"x-sync-next-cursor", "next"}});
  auto whole = fetch_sync_manifest(peer.client(), uuid, std::nullopt);
  ASSERT_TRUE(whole) << shown(whole.error());
  EXPECT_EQ(whole->entries.size(), kSyncBodyCap / 64);
  EXPECT_EQ(whole->next_cursor, "next");
  // One byte more: the page would lose its tail silently, so it fails and may be retried.
  peer.answer(200, full + kB, "application/x-ndjson", {{"x-sync-next-cursor", "next"}});
  auto cut = fetch_sync_manifest(peer.client(), uuid, std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(shown(cut.error()), "E-EXT-SYNC-HTTP - retry 读响应体失败：响应体超过 8 MiB 上限");
  EXPECT_EQ(peer.requests().back().target, "/api/sync/" + uuid + "/manifest");
}

TEST(ManifestPage, TheHeaderIsCheckedByteForByteWhateverTheStatus) {
  CannedPeer peer;
  const std::string uuid = "0F8FAD5BD9CB469FA16570867728950E";
  peer.answer(500, "down", "text/plain", {{"x-sync-next-cursor", "caf\xc3\xa9"}});
  auto r = fetch_sync_manifest(peer.client(), uuid, "a b/é");
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()),
            "E-EXT-SYNC-HTTP - final x-sync-next-cursor 解析失败：header value is not visible "
            "ASCII text");
  EXPECT_EQ(peer.requests().back().target,
            "/api/sync/0f8fad5b-d9cb-469f-a165-70867728950e/manifest?cursor=a%20b%2F%C3%A9");
  peer.answer(500, "down", "text/plain", {{"x-sync-next-cursor", ""}});
  EXPECT_EQ(shown(fetch_sync_manifest(peer.client(), uuid, std::nullopt).error()),
            "E-EXT-SYNC-HTTP 500 retry down");
}

}  // namespace
}  // namespace kovrin::app
