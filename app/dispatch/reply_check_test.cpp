/*
 * Feeds reply_mismatch and refusal_mismatch tables of JSON texts and compares each answer with the
 * exact message expected, then repeats the main outcomes through a real Dispatcher. The
 * descriptors at the top are handmade contracts that both the direct and the dispatched reply test
 * use. In the dispatched tests a handler's answer passes through the check to a
 * RecordingResponder, which must be waited on before it is read. Those two tests skip themselves
 * unless the check is switched on; the direct ones run either way.
 */
#include "app/dispatch/reply_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/command_entry.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// Two ways of being absent are covered: `note` may be missing because its type is optional, and
// `warm` because of the trailing true. Only `note` may also be null, so a null `warm` would not
// conform.
constexpr json::FieldDesc kItemFields[] = {
    shape_field("qid", contract_type<std::string>),
    shape_field("score", contract_type<std::uint32_t>),
    shape_field("note", contract_type<std::optional<std::string>>),
    shape_field("warm", contract_type<bool>, true),
};
constexpr json::TypeDesc kItem = shape("CheckItem", kItemFields);
// `inner` holds the address of kItem, which a constexpr object can store only because kItem has
// static storage. Moving these descriptors into a function as plain locals would not compile.
constexpr json::TypeDesc kItems = {
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kItem};
// `extra` may be missing, and when present its json type lets any content through, so nothing
// below "$.extra" is compared.
constexpr json::FieldDesc kReplyFields[] = {
    shape_field("items", &kItems),
    shape_field("extra", contract_type<json::Value>, true),
};
constexpr json::TypeDesc kReply = shape("CheckReply", kReplyFields);

// A null payload type means the variant is written as a bare string, "idle". One with a payload
// type is written as an object with a single key, {"failed":"…"}, and the bare form "failed" is
// refused.
constexpr json::VariantDesc kStateVariants[] = {{"idle", {}, nullptr},
                                                {"failed", {}, contract_type<std::string>}};
// `variant_count` is given by hand beside the array, so it has to change whenever a variant is
// added to or removed from kStateVariants.
constexpr json::TypeDesc kState = {.kind = json::Kind::enumeration,
                                   .name = "CheckState",
                                   .variants = kStateVariants,
                                   .variant_count = 2};

struct Case {
  const char* json;
  const json::TypeDesc* type;
  const char* mismatch;  // null when the value conforms
};

// The score cases walk the u32 limits: 4294967296 is 2^32, one above the largest value, and -1 is
// one below the smallest. Both are integers, so the message speaks of range, while 1.5 and "3" are
// reported as the wrong kind. A missing key is reported at the object that lacks it
// ("$.items[0]"), a wrong value at its own path ("$.items[0].qid").
TEST(ReplyMismatch, NamesThePathOfTheFirstDifference) {
  const Case cases[] = {
      {R"({"items":[{"qid":"q1","score":3,"note":null}]})", &kReply, nullptr},
      {R"({"items":[],"extra":{"any":[1,"x"]}})", &kReply, nullptr},
      {R"({"items":[{"qid":"q1","score":3,"note":"n","warm":true}]})", &kReply, nullptr},
      // A key the row may leave out is still checked when present.
      {R"({"items":[{"qid":"q1","score":3,"note":null,"warm":1}]})", &kReply,
       "$.items[0].warm: 应为布尔值，实为整数"},
      {R"({"items":[{"qid":"q1","score":"3","note":null}]})", &kReply,
       "$.items[0].score: 应为整数，实为字符串"},
      {R"({"items":[{"qid":"q1","score":-1,"note":null}]})", &kReply,
       "$.items[0].score: 超出 u32 的范围"},
      {R"({"items":[{"qid":"q1","score":4294967296,"note":null}]})", &kReply,
       "$.items[0].score: 超出 u32 的范围"},
      {R"({"items":[{"qid":"q1","score":1.5,"note":null}]})", &kReply,
       "$.items[0].score: 应为整数，实为小数"},
      // An optional value may be null or absent; a required one may be neither.
      {R"({"items":[{"qid":"q1","score":3}]})", &kReply, nullptr},
      {R"({"items":[{"score":3,"note":null}]})", &kReply,
       "$.items[0]: 缺少键 \"qid\"（CheckItem）"},
      {R"({"items":[{"qid":null,"score":3}]})", &kReply, "$.items[0].qid: 应为字符串，实为null"},
      {R"({"items":[],"count":2})", &kReply, "$: 多出未声明的键 \"count\"（CheckReply）"},
      {R"({"items":{}})", &kReply, "$.items: 应为数组，实为对象"},
      {R"([])", &kReply, "$: 应为CheckReply，实为数组"},
      {R"("idle")", &kState, nullptr},
      {R"({"failed":"磁盘已满"})", &kState, nullptr},
      {R"("failed")", &kState, "$: CheckState 的取值 \"failed\" 应带内容"},
      {R"("busy")", &kState, "$: CheckState 没有名为 \"busy\" 的取值"},
      {R"({"failed":3})", &kState, "$.failed: 应为字符串，实为整数"},
      // An undeclared result takes anything.
      {R"({"whatever":[1]})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    // Stops at a case whose JSON does not parse, since the next line dereferences the result.
    ASSERT_TRUE(value) << c.json;
    const auto got = reply_mismatch(*value, c.type);
    // Null needs its own branch because building a std::string from a null pointer is undefined.
    if (c.mismatch == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.json;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.mismatch)) << c.json;
    }
  }
}

TEST(ReplyMismatch, TheDispatcherRefusesAnAnswerThatBreaksItsDeclaration) {
  // ctest runs every test with the check on; run by hand without it there is nothing to see.
  if (!reply_checks_enabled()) GTEST_SKIP() << "KOVRIN_CHECK_REPLIES is not 1";
  // The runtime is built on the pool, so the pool is declared first and, locals being destroyed in
  // reverse, goes last.
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  std::vector<CommandEntry> table;
  // The handler returns a raw json::Value, so the compiler cannot hold it to kReply and a wrong
  // answer can be produced on purpose. {"qid":7} breaks the contract twice, by the type of `qid`
  // and by the missing `score`, yet only the first is named.
  table.push_back(command<Arg<"good", bool>>(
      "answer_items", Runs::main_thread,
      [](bool good) { return *json::parse(good ? R"({"items":[]})" : R"({"items":[{"qid":7}]})"); },
      Returns{&kReply}));
  auto dispatcher = Dispatcher::create(std::move(table), nullptr, runtime);
  ASSERT_TRUE(dispatcher);
  for (bool good : {true, false}) {
    auto r = std::make_shared<test_support::RecordingResponder>();
    (*dispatcher)->invoke_handler({"answer_items", json::Object{{"good", good}}, r});
    // Until an answer is recorded, value() and error() both return nothing, so the comparisons
    // below depend on this wait.
    ASSERT_TRUE(r->wait());
    if (good) {
      EXPECT_EQ(r->value(), json::parse(R"({"items":[]})").value());
    } else {
      // The drifting answer arrives as a rejection: a fixed prefix with the command's name,
      // followed by the text reply_mismatch gives.
      EXPECT_EQ(r->error(), json::Value("命令 answer_items 的回答与其声明的结果类型不符："
                                        "$.items[0].qid: 应为字符串，实为整数"));
    }
  }
}

// Error answers against a row's declared codes, whether or not the check is on.
TEST(RefusalMismatch, CodesOutsideTheDeclarationAndUndeclaredTextsAreNamed) {
  const std::vector<std::string_view> codes = {"E-CMD-IO", "E-FILE-LOCKED"};
  // `text_allowed` is true in the E-CMD-LOCK and "[1]" cases to show that it admits JSON strings
  // only; it excuses neither an undeclared code nor a value of another kind. The same plain text
  // appears with both settings, refused and then accepted.
  const struct {
    const char* json;
    bool text_allowed;
    const char* mismatch;  // null when the error may be answered
  } cases[] = {
      {R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,)"
       R"("detail":"x"})",
       false, nullptr},
      {R"({"kind":"fileEvent","event":"locked","path":"","code":"E-FILE-LOCKED",)"
       R"("severity":"error","detail":"x"})",
       false, nullptr},
      {R"({"kind":"command","code":"E-CMD-LOCK","messageKey":"errors.cmd.lock","context":null,)"
       R"("detail":"x"})",
       true, "错误码 E-CMD-LOCK 不在其声明的错误码中"},
      {R"({"kind":"external","provider":"ai","status":null,"code":"E-EXT-AI-401",)"
       R"("messageKey":"errors.ai.ext_ai_401","retryable":false,"detail":"x"})",
       false, "错误码 E-EXT-AI-401 不在其声明的错误码中"},
      {R"("没有未决的崩溃报告")", false, "以纯文本而非应用错误拒绝：\"没有未决的崩溃报告\""},
      {R"("没有未决的崩溃报告")", true, nullptr},
      {R"({"kind":"panic","message":"boom","location":null,"backtrace":null})", false, nullptr},
      {R"({"kind":"lint","rule":"V-ID","file":"a","line":1,"messageKey":"k","severity":"error"})",
       false, nullptr},
      {R"({"kind":"command","code":7})", false, "错误码应为字符串，实为整数"},
      {"[1]", true, "错误应为应用错误，实为数组"},
  };
  for (const auto& c : cases) {
    const auto error = json::parse(c.json);
    ASSERT_TRUE(error) << c.json;
    const auto got = refusal_mismatch(*error, codes, c.text_allowed);
    if (c.mismatch == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.json;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.mismatch)) << c.json;
    }
  }
}

// With the check on, a handler's refusal with a code its row does not declare and its refusal
// in plain text are refused like a drifting answer; declared codes, declared texts, the
// dispatcher's own argument errors and panics go through as they are.
TEST(RefusalMismatch, TheDispatcherRefusesUndeclaredCodesAndPlainTexts) {
  if (!reply_checks_enabled()) GTEST_SKIP() << "KOVRIN_CHECK_REPLIES is not 1";
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  // The handlers capture these two by reference, so they must outlive the dispatcher; being
  // declared before it, they do.
  const AppError lock = command_error("E-CMD-LOCK", "errors.cmd.lock", "锁");
  const AppError io = command_error("E-CMD-IO", "errors.cmd.io", "读失败");
  std::vector<CommandEntry> table;
  // One row, steered by `which`, yields a declared code, an undeclared code or an exception. Its
  // Fails list names E-CMD-IO alone, so `lock` is the drift.
  table.push_back(command<Arg<"which", std::string>>(
      "answer_fails", Runs::main_thread,
      [&](std::string which) -> std::expected<bool, AppError> {
        if (which == "declared") return std::unexpected(io);
        if (which == "undeclared") return std::unexpected(lock);
        if (which == "panic") throw std::runtime_error("boom");
        return true;
      },
      Fails{"E-CMD-IO"}));
  table.push_back(command<>(
      "answer_text", Runs::main_thread,
      []() -> std::expected<bool, std::string> { return std::unexpected(std::string("读失败")); }));
  table.push_back(command<>(
      "answer_text_declared", Runs::main_thread,
      []() -> std::expected<bool, std::string> { return std::unexpected(std::string("读失败")); },
      FailsAsText{}));
  // Runs the undeclared code through the async_blocking path too, so that the check is seen to
  // cover more than handlers on the main thread.
  table.push_back(command<>(
      "answer_async", Runs::async_blocking,
      [&]() -> std::expected<bool, AppError> { return std::unexpected(lock); }, Fails{"E-CMD-IO"}));
  auto dispatcher = Dispatcher::create(std::move(table), nullptr, runtime);
  ASSERT_TRUE(dispatcher);
  // The case without `which` fails while arguments are read, before the handler. Its plain text
  // comes through unchanged although answer_fails declares no text errors.
  const struct {
    const char* name;
    json::Value args;
    json::Value error;
  } cases[] = {
      {"answer_fails", json::Object{{"which", "declared"}}, serialize_app_error(io)},
      {"answer_fails", json::Object{{"which", "undeclared"}},
       json::Value("命令 answer_fails 的错误与其声明的错误不符：错误码 E-CMD-LOCK "
                   "不在其声明的错误码中")},
      {"answer_fails", json::Object{},
       json::Value("invalid args `which` for command `answer_fails`: command answer_fails "
                   "missing required key which")},
      {"answer_text", json::Object{},
       json::Value(
           "命令 answer_text 的错误与其声明的错误不符：以纯文本而非应用错误拒绝：\"读失败\"")},
      {"answer_text_declared", json::Object{}, json::Value("读失败")},
      {"answer_async", json::Object{},
       json::Value("命令 answer_async 的错误与其声明的错误不符：错误码 E-CMD-LOCK "
                   "不在其声明的错误码中")},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<test_support::RecordingResponder>();
    ASSERT_TRUE((*dispatcher)->invoke_handler({c.name, c.args, r}));
    ASSERT_TRUE(r->wait()) << c.name;
    EXPECT_EQ(r->error(), c.error) << c.name << " " << json::to_text(c.args).value_or("?");
    // wait() returns at the first answer, so the count shows whether a second had been recorded by
    // now.
    EXPECT_EQ(r->count(), 1u) << c.name;
  }
  // The panic stands apart from the table because only its `kind` is compared, not the whole error
  // object.
  auto r = std::make_shared<test_support::RecordingResponder>();
  ASSERT_TRUE((*dispatcher)->invoke_handler({"answer_fails", json::Object{{"which", "panic"}}, r}));
  ASSERT_TRUE(r->wait());
  ASSERT_TRUE(r->error() && r->error()->find("kind"));
  // error() returns a copy, and find points into it, so the result is used within the same
  // expression.
  EXPECT_EQ(*r->error()->find("kind"), json::Value("panic"));
}

}  // namespace
}  // namespace kovrin::app
