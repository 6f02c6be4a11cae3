/*
 * Checks the name rules and the decoder with tables of inputs, then runs the save command against
 * a scripted dialog and a temporary folder. The fake dialog returns whatever `answer` holds and
 * records each request, so a test can steer the command into cancel, success or failure and also
 * see whether the dialog was reached. Files are read back from disk to confirm what was stored.
 */
#include "app/library/card_image.hpp"

#include <gtest/gtest.h>

#include "app/library/testing/library_fixtures.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// "\x89PNG\r\n\x1a\n" followed by "data", in Base64.
constexpr std::string_view kPngBase64 = "iVBORw0KGgpkYXRh";
// The line feed escape also ends the hex escape before it; a "d" directly after \x1a would be
// taken as another hex digit.
constexpr std::string_view kPngBytes = "\x89PNG\r\n\x1a\ndata";

// With `answer` left untouched the fake behaves like a user who cancels.
class FakeDialog final : public SaveFileDialog {
 public:
  std::optional<std::expected<fs::path, std::string>> answer;
  std::vector<SaveDialogRequest> requests;

  std::optional<std::expected<fs::path, std::string>> ask_save_path(
      const SaveDialogRequest& request) override {
    // Stores a copy, because the command's request is a local that is gone when the test inspects
    // it.
    requests.push_back(request);
    return answer;
  }
};

TEST(CardFileName, MakesSuggestedNamesSafe) {
  const struct {
    std::string_view suggested;
    std::string_view preset;
  } cases[] = {
      {"第3题: 函数?", "第3题- 函数-"},
      {"...", "question.png"},
      {"  ", "question.png"},
      {"???", "question.png"},
      {"", "question.png"},
      {"con.png", "con_.png"},
      {"NUL", "NUL_"},
      {"com1.card.png", "com1_.card.png"},
      {"COM10.png", "COM10.png"},
      {"题目. ", "题目"},
      {"a\tb\x7f"
       "c",
       "a-b-c"},
      {"\u3000卡片 .. ", "卡片"},
      {"x|y<z>\"w\"", "x-y-z--w-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_file_name(c.suggested), c.preset) << c.suggested;
  }
}

// The three "M", "Ma", "Man" cases cover two, one and no padding signs. "+/+/" uses the two
// highest digits, 62 and 63, whose bits 111110 111111 111110 111111 regroup into fb ff bf.
TEST(DecodeBase64Strict, AcceptsCanonicalPaddedText) {
  EXPECT_EQ(decode_base64_strict("").value(), "");
  EXPECT_EQ(decode_base64_strict("TQ==").value(), "M");
  EXPECT_EQ(decode_base64_strict("TWE=").value(), "Ma");
  EXPECT_EQ(decode_base64_strict("TWFu").value(), "Man");
  EXPECT_EQ(decode_base64_strict("+/+/").value(), "\xfb\xff\xbf");
  EXPECT_EQ(decode_base64_strict(kPngBase64).value(), kPngBytes);
}

TEST(DecodeBase64Strict, RefusesEverythingElse) {
  // The entries leave the decoder by different exits: "TQ" by its length, "T===" by an '=' in
  // second place, "TR==" by the unused-bit test (n is 0x4D1000, whose low 16 bits are not zero),
  // and "-_-_" by the alphabet.
  const std::string_view bad[] = {
      "TQ",                          // padding left off
      "TWE",                         // padding left off
      "TQ==TWFu",                    // padding in the middle
      "T===",                        // too much padding
      "TR==",                        // unused bits set
      "TWF=",                        // unused bits set
      "TW Fu",                       // white space
      "TWFu\n",                      // line break
      "-_-_",                        // URL-safe alphabet
      "data:image/png;base64,TWFu",  // data-URL prefix
  };
  for (std::string_view b : bad) EXPECT_FALSE(decode_base64_strict(b).has_value()) << b;
  // Four characters pass the length test, so this message comes from the main loop: ':' is byte 58
  // at index 2.
  EXPECT_EQ(decode_base64_strict("TW:u").error(), "Invalid symbol 58, offset 2.");
}

TEST(SaveQuestionCardPng, RefusesBadDataWithoutOpeningTheDialog) {
  FakeDialog dialog;
  EXPECT_EQ(save_question_card_png(dialog, "", "a").error(), "PNG 数据为空");
  // A JPEG: valid Base64 whose bytes lack the PNG signature.
  EXPECT_EQ(save_question_card_png(dialog, "/9j/4AAQSkZJRg==", "a").error(), "数据不是有效的 PNG");
  // Shorter than the signature.
  EXPECT_EQ(save_question_card_png(dialog, "iVBORw==", "a").error(), "数据不是有效的 PNG");
  // The text is 38 characters long, not a multiple of four, so the colon at offset 4 is reported
  // by the scan that precedes the length message.
  auto prefixed = save_question_card_png(dialog, "data:image/png;base64,iVBORw0KGgpkYXRh", "a");
  ASSERT_FALSE(prefixed.has_value());
  EXPECT_TRUE(prefixed.error().message.starts_with("base64 解码失败："))
      << prefixed.error().message;
  // One fake serves all the calls above, so this single check covers every refusal.
  EXPECT_TRUE(dialog.requests.empty());
}

TEST(SaveQuestionCardPng, CancelRepliesNullAndWritesNothing) {
  testing::TempDir dir;
  FakeDialog dialog;
  auto reply = save_question_card_png(dialog, kPngBase64, "con.png");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  ASSERT_EQ(dialog.requests.size(), 1u);
  EXPECT_EQ(dialog.requests[0].preset_name, "con_.png");
  ASSERT_EQ(dialog.requests[0].filters.size(), 1u);
  EXPECT_EQ(dialog.requests[0].filters[0].name, "PNG");
  EXPECT_EQ(dialog.requests[0].filters[0].extensions, std::vector<std::string>{"png"});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SaveQuestionCardPng, WritesTheDecodedBytesOverTheChosenFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "卡片.png";
  // The old content has 32 bytes and the new one 12, so a write without truncation would leave a
  // tail and fail the comparison.
  testing::write_file(target, "an older and much longer content");
  FakeDialog dialog;
  dialog.answer = std::expected<fs::path, std::string>(target);
  auto reply = save_question_card_png(dialog, kPngBase64, "卡片");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, json::Value(target.string()));
  EXPECT_EQ(testing::read_file(target), kPngBytes);
}

TEST(SaveQuestionCardPng, ReportsDialogAndWriteFailures) {
  testing::TempDir dir;
  FakeDialog dialog;
  // The outer optional is filled and the inner value is an error, which the command must pass on
  // without a prefix.
  dialog.answer = std::expected<fs::path, std::string>(std::unexpected("不是文件路径"));
  EXPECT_EQ(save_question_card_png(dialog, kPngBase64, "a").error(), "不是文件路径");

  // Creating a file does not create its parent folder, so opening this path fails and exercises
  // the write error.
  const fs::path missing = dir.path() / "no-such-folder" / "a.png";
  dialog.answer = std::expected<fs::path, std::string>(missing);
  EXPECT_EQ(save_question_card_png(dialog, kPngBase64, "a").error(),
            "写入失败：" + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace kovrin::app
