/*
 * Checks the bridge's functions on plain texts and values, with no web view: the relay script is
 * searched for fragments, not run. Most tests walk a table in which an empty or null error means
 * the input is accepted. Refusals are mainly compared word for word, so rewording a message in the
 * bridge means changing it here too.
 */
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/reader.hpp"

namespace kovrin::shell {
namespace {

// As long as a real key, so that a wrong key of the same length gets past the size check and
// reaches the byte comparison.
const std::string kKey(64, 'a');

TEST(RelayMessage, AcceptsOnlyTheKeyAndTheFullShape) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string doc(32, 'c');
  // The messages are glued from pieces: `good` starts with the quote that closes the key and stops
  // after href, and `tail` adds doc and call and closes the object. Cases that break doc or call
  // use `good` and write their own ending.
  const std::string tail = R"(,"doc":")" + doc + R"(","call":7})";
  const std::string good = R"(","cmd":"search","args":"{}","href":"kovrin://localhost/")";
  // Each refused case is meant to fail at one check. The 64 b's differ in content, the key with an
  // extra "a" in length, and the empty key is still a string, hence "wrong" and not "no invoke
  // key". The doc of 31 c's and an escaped quote is 32 characters once parsed, so it passes the
  // length check and fails on the quote.
  const Case cases[] = {
      {R"({"key":")" + kKey + good + tail, ""},
      {R"({"key":")" + std::string(64, 'b') + R"(","cmd":"x","args":"{}","href":"")" + tail,
       "wrong invoke key"},
      {R"({"key":")" + kKey + R"(a","cmd":"x","args":"{}","href":"")" + tail, "wrong invoke key"},
      {R"({"key":"","cmd":"x","args":"{}","href":"")" + tail, "wrong invoke key"},
      {R"({"cmd":"x","args":"{}","href":"")" + tail, "no invoke key"},
      {R"({"key":")" + kKey + R"(","cmd":"x","args":{},"href":"")" + tail,
       "cmd, args and href must be strings"},
      {R"({"key":")" + kKey + R"(","cmd":1,"args":"{}","href":"")" + tail,
       "cmd, args and href must be strings"},
      {"[1]", "no invoke key"},
      // The document token and the call number go back into a script: only their exact shape.
      {R"({"key":")" + kKey + good + "}", "doc must be 32 hexadecimal digits"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + std::string(31, 'c') + R"(","call":7})",
       "doc must be 32 hexadecimal digits"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + std::string(31, 'c') + R"(\"","call":7})",
       "doc must be 32 hexadecimal digits"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + std::string(32, 'C') + R"(","call":7})",
       "doc must be 32 hexadecimal digits"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + doc + R"("})",
       "call must be a positive integer"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + doc + R"(","call":0})",
       "call must be a positive integer"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + doc + R"(","call":-3})",
       "call must be a positive integer"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + doc + R"(","call":1.5})",
       "call must be a positive integer"},
      {R"({"key":")" + kKey + good + R"(,"doc":")" + doc + R"(","call":"7"})",
       "call must be a positive integer"},
  };
  for (const Case& c : cases) {
    auto r = read_relay_message(c.text, kKey);
    if (c.error.empty()) {
      // r.error() is evaluated only when the assertion fails; on an accepted message it must not
      // be called.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->cmd, "search");
      EXPECT_EQ(r->args, "{}");
      EXPECT_EQ(r->href, "kovrin://localhost/");
      EXPECT_EQ(r->doc, doc);
      EXPECT_EQ(r->call, 7u);
    } else {
      // ASSERT rather than EXPECT: it leaves the test before error() is read from a result that
      // has none.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // Only the start is compared, since the rest is the JSON reader's own wording.
  EXPECT_TRUE(read_relay_message("{", kKey).error().starts_with("not JSON: "));
}

TEST(RelayScript, CarriesTheKeyAndAnswersOnlyItsOwnWindow) {
  std::string key = make_invoke_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, make_invoke_key());
  std::string relay = relay_script(key);
  EXPECT_NE(relay.find("\"" + key + "\""), std::string::npos);
  // Matches the condition letter by letter, so even a change of spacing in the relay's source
  // fails here.
  EXPECT_NE(relay.find("!e.isTrusted || e.source !== window"), std::string::npos);
  EXPECT_NE(relay.find("window.webkit.messageHandlers[\"kovrinIpc\"]"), std::string::npos);
}

// The payload's \" turns into \\\" because the backslash and the quote are each escaped, while the
// slash of </script> stays as it is.
TEST(EventDelivery, QuotesNameAndPayloadAsStrings) {
  EXPECT_EQ(event_delivery_script("a://b", R"({"t":"</script>\"x"})"),
            R"(__kovrinDeliver("a://b","{\"t\":\"</script>\\\"x\"}"))");
}

TEST(EventNames, LettersDigitsAndFourMarks) {
  // Together these names use all four marks: the first has the colon, slash and hyphen, "a_b" the
  // underscore.
  for (std::string_view ok : {"library://scan-result", "import-web-result", "a_b", "Z9"})
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (std::string_view bad : {"", "a b", "a\"b", "a.b", "事件", "a;alert(1)"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

// Dereferences without a check, so it may be given only valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(EmitRequest, WindowsOtherThanMainSendOnlyTheirOwnImportResult) {
  struct Case {
    std::string window;
    std::string args;
    bool to;
    std::string error;    // empty: accepted
    std::string payload;  // the payload that goes out
  };
  // The main window's cases cover both forms of target and a missing payload, which comes out as
  // null. For the import windows, a bare "import-web-" passes as a label but "import-web" does
  // not, and naming a target is refused even with the permitted event.
  const Case cases[] = {
      {"main", R"({"event":"page-said","payload":[1]})", false, "", "[1]"},
      {"main", R"({"event":"x","target":"main","payload":null})", true, "", "null"},
      {"main", R"({"event":"x","target":{"label":"main"}})", true, "", "null"},
      {"main", R"({"event":"x"})", true, "emit_to 缺少目标窗口标签", ""},
      {"main", R"({"event":"bad name"})", false, "事件名无效：只能含字母、数字和 - / : _", ""},
      // The sender's real label replaces whatever the page claimed.
      {"import-web-k1",
       R"({"event":"import-web-result","payload":{"label":"import-web-k2","payload":{"t":1}}})",
       false, "", R"({"label":"import-web-k1","payload":{"t":1}})"},
      {"import-web-", R"({"event":"import-web-result","payload":{}})", false, "",
       R"({"label":"import-web-"})"},
      {"import-web-k1", R"({"event":"library://scan-result","payload":{}})", false,
       "窗口 import-web-k1 不能发送事件 library://scan-result", ""},
      {"import-web-k1", R"({"event":"import-web-result","target":"main","payload":{}})", true,
       "窗口 import-web-k1 不能发送事件 import-web-result", ""},
      {"import-web-k1", R"({"event":"import-web-result","payload":"x"})", false,
       "import-web-result 的内容必须是对象", ""},
      {"import-web", R"({"event":"import-web-result","payload":{}})", false,
       "窗口 import-web 不能发送事件 import-web-result", ""},
  };
  for (const Case& c : cases) {
    auto r = read_emit_request(c.window, parse(c.args), c.to);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.window << " " << c.args;
      EXPECT_EQ(r.error(), c.error);
      // A refused request has no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.window << " " << c.args << ": " << r.error();
    EXPECT_EQ(r->payload, parse(c.payload)) << c.args;
    // The target is filled for emit_to and stays empty for a plain emit.
    EXPECT_EQ(r->target.has_value(), c.to);
  }
}

// "main" subscribes twice to one event, so removing `a` must leave it listening and only removing
// `b` ends it. The subscription of "other" to the same event has to outlast both.
TEST(Listeners, PerViewAndEventUntilUnlistenedOrTheViewGoes) {
  ListenerTable t;
  std::uint64_t a = t.listen("main", "e");
  std::uint64_t b = t.listen("main", "e");
  std::uint64_t c = t.listen("other", "e");
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_FALSE(t.listens("main", "f"));
  EXPECT_FALSE(t.unlisten("main", "e", c));  // another view's id
  EXPECT_TRUE(t.unlisten("main", "e", a));
  EXPECT_FALSE(t.unlisten("main", "e", a));
  EXPECT_TRUE(t.listens("main", "e"));
  EXPECT_TRUE(t.unlisten("main", "e", b));
  EXPECT_FALSE(t.listens("main", "e"));
  EXPECT_TRUE(t.listens("other", "e"));
  t.clear_view("other");
  EXPECT_FALSE(t.listens("other", "e"));
}

TEST(ByteAnswers, FetchedOnceAndDroppedWhenStale) {
  ByteAnswers answers;
  // The length is given because the bytes begin with a zero, where a plain C string would end. It
  // also shows that binary content comes back whole.
  std::string path = answers.add(std::string("\0\1\2", 3));
  EXPECT_TRUE(path.starts_with(kBytesPath));
  // 24 random bytes, written as two digits each, make 48 characters.
  EXPECT_EQ(path.size(), kBytesPath.size() + 48);
  EXPECT_EQ(answers.take(path), std::string("\0\1\2", 3));
  EXPECT_EQ(answers.take(path), std::nullopt);
  // The bare prefix leaves an empty token, which matches no entry; the next path lacks the prefix
  // altogether.
  EXPECT_EQ(answers.take(std::string(kBytesPath)), std::nullopt);
  EXPECT_EQ(answers.take("/index.html"), std::nullopt);

  ByteAnswers short_lived(std::chrono::milliseconds(1));
  std::string old = short_lived.add("old");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This add is what drops "old", by then at least 5 ms old against a limit of 1 ms; without it,
  // take would still return "old". "fresh" is found however slowly the test runs, as no further
  // add follows.
  std::string fresh = short_lived.add("fresh");
  EXPECT_EQ(short_lived.take(old), std::nullopt);
  EXPECT_EQ(short_lived.take(fresh), "fresh");
}

TEST(Answers, NotFoundAndShellCommandNames) {
  EXPECT_EQ(command_not_found("x y"), json::Value("Command x y not found"));
  EXPECT_EQ(command_not_found("plugin:updater|check"),
            json::Value("Command plugin:updater|check not found"));
  EXPECT_TRUE(is_shell_command("plugin:event|emit"));
  // Without the colon it is an ordinary application command, though it starts with the same word.
  EXPECT_FALSE(is_shell_command("plugin_list"));
}

TEST(CommandArgs, RepeatedKeysAreRefusedAnywhere) {
  // The column is that of the repeated key's closing quote: in the first text the second "libPath"
  // fills columns 16 to 24. In the nested text the outer and the inner "query" do not clash; the
  // repeat is the second one inside, ending at column 29. The cut-off text is 15 characters long
  // and fails at its last.
  const struct {
    const char* text;
    const char* refusal;  // null: read
  } cases[] = {
      {R"({"libPath":"a","libPath":"b"})",
       "invalid args for command save_question: duplicate field `libPath` at line 1 column 24"},
      {R"({"query":{"query":"x","query":"y"}})",
       "invalid args for command save_question: duplicate field `query` at line 1 column 29"},
      {R"({"libPath":"a",)",
       "invalid args for command save_question: EOF while parsing a value at line 1 column 15"},
      {R"({"libPath":"a","id":"q","content":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    auto args = read_command_args("save_question", c.text);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(args) << args.error();
      // Compared with a JSON value, which shows that the arguments arrive parsed and not as text.
      EXPECT_EQ(*args->find("libPath"), json::Value("a"));
    } else {
      ASSERT_FALSE(args) << c.text;
      EXPECT_EQ(args.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace kovrin::shell
