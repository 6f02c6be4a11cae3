#include "app/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <ios>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/panic.hpp"
#include "base/testing/thread_switches.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using test_support::RecordingResponder;
using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> calls{0};
};
struct Unregistered {};

template <class T>
using St = State<"state", T, "Counter">;

// A small table with the shapes of the real one; every handler counts its calls.
std::vector<CommandEntry> fake_table(std::shared_ptr<std::atomic<int>> runs) {
  std::vector<CommandEntry> t;
  t.push_back(
      command<Arg<"level", std::string>, Arg<"message", std::string>, Opt<"fields", json::Value>>(
          "log", Runs::main_thread,
          [runs](std::string level, std::string message, std::optional<json::Value> fields) {
            ++*runs;
            return json::Value(json::Object{{"level", level},
                                            {"message", message},
                                            {"fields", fields ? *fields : json::Value("absent")}});
          }));
  t.push_back(
      command<Arg<"query", json::Value>>("search", Runs::main_thread, [runs](json::Value q) {
        ++*runs;
        return q;
      }));
  t.push_back(command<>("facets", Runs::main_thread, [runs] {
    ++*runs;
    return std::string("facets");
  }));
  t.push_back(command<Arg<"provider", std::string>>("ocr_settings_set_active_provider",
                                                    Runs::main_thread, [runs](std::string) {
                                                      ++*runs;
                                                      return true;
                                                    }));
  t.push_back(
      command<Arg<"id", std::string>, Arg<"content", std::string>, Arg<"libPath", std::string>,
              St<Counter>>("save_question", Runs::main_thread,
                           [runs](std::string, std::string, std::string, Counter& c) {
                             ++*runs;
                             ++c.calls;
                           }));
  t.push_back(command<Arg<"libraryRoot", std::string>, Arg<"pdfPath", std::string>,
                      Opt<"texPath", std::string>, Arg<"destinationPath", std::string>>(
      "export_exam_bundle", Runs::main_thread,
      [runs](std::string, std::string, std::optional<std::string> tex,
             std::string) -> std::expected<json::Value, AppError> {
        ++*runs;
        if (!tex) return json::Value("no tex");
        return json::Value(*tex);
      }));
  t.push_back(command<St<Counter>>("quality_matrix", Runs::main_thread, [runs](Counter& c) {
    ++*runs;
    return c.calls.load();
  }));
  t.push_back(command<State<"gen", Unregistered, "Unregistered">>(
      "scan_library", Runs::main_thread, [runs](Unregistered&) { ++*runs; }));
  t.push_back(command<Arg<"limit", std::uint32_t>>(
      "fail_app", Runs::main_thread,
      [runs](std::uint32_t) -> std::expected<void, AppError> {
        ++*runs;
        return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", "题库尚未加载"));
      },
      Fails{"E-CMD-IO"}));
  t.push_back(command<>(
      "fail_text", Runs::main_thread,
      [runs]() -> std::expected<bool, std::string> {
        ++*runs;
        return std::unexpected(std::string("没有未决的崩溃报告"));
      },
      FailsAsText{}));
  t.push_back(command<>("pdf_bytes", Runs::main_thread, [runs] {
    ++*runs;
    return RawBytes{std::string("%PDF\0x", 6)};
  }));
  t.push_back(command<>("throws", Runs::main_thread, [runs]() -> json::Value {
    ++*runs;
    throw std::runtime_error("boom");
  }));
  // What a handler's body throws (here the stream error of reading a folder as a file).
  for (const auto& [name, runs_as] : {std::pair{"async_throws", Runs::async_task},
                                      std::pair{"blocking_throws", Runs::async_blocking}})
    t.push_back(command<>(name, runs_as, [runs]() -> std::expected<json::Value, AppError> {
      ++*runs;
      throw std::ios_base::failure(
          "basic_filebuf::underflow error reading the file: Is a directory");
    }));
  t.push_back(
      command<Arg<"engine", std::string>>("async_one", Runs::async_task, [runs](std::string e) {
        ++*runs;
        return e;
      }));
  t.push_back(command<Arg<"engine", std::string>>("blocking_one", Runs::async_blocking,
                                                  [runs](std::string e) {
                                                    ++*runs;
                                                    return e;
                                                  }));
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto states = std::make_shared<ManagedStates>();
    states->manage(counter);
    auto d = Dispatcher::create(fake_table(runs), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  // Invokes `name` with the JSON text `args`; the responder and whether the name was taken.
  std::pair<bool, std::shared_ptr<RecordingResponder>> call(std::string name,
                                                            std::string_view args = "{}") {
    auto r = std::make_shared<RecordingResponder>();
    bool taken = dispatcher->invoke_handler({std::move(name), json::parse(args).value(), r});
    return {taken, r};
  }

  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::unique_ptr<Dispatcher> dispatcher;
};

// An exception out of an asynchronous command's body is that call's answer, once, as the panic
// error; the panic hook hears of it and the runtime goes on with the next call.
TEST_F(DispatcherTest, AnAsynchronousBodyThatThrowsIsAnsweredWithItsPanic) {
  std::mutex mu;
  std::vector<std::string> heard;
  set_panic_hook([&](const PanicInfo& p) {
    std::lock_guard lock(mu);
    heard.push_back(p.message);
  });
  struct Restore {
    ~Restore() { set_panic_hook({}); }
  } restore;
  for (const char* name : {"async_throws", "blocking_throws"}) {
    auto [taken, r] = call(name);
    ASSERT_TRUE(taken) << name;
    ASSERT_TRUE(r->wait()) << name;
    std::this_thread::sleep_for(50ms);  // a second answer would have come by now
    EXPECT_EQ(r->count(), 1u) << name;
    ASSERT_TRUE(r->error()) << name;
    EXPECT_EQ(*r->error()->find("kind"), json::Value("panic")) << name;
    EXPECT_TRUE(r->error()->find("message")->as_string().starts_with(
        "basic_filebuf::underflow error reading the file: Is a directory"))
        << r->error()->find("message")->as_string();
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(heard.size(), 2u);
    for (const std::string& m : heard)
      EXPECT_TRUE(m.starts_with("basic_filebuf::underflow error reading the file")) << m;
  }
  auto [taken, after] = call("async_one", R"({"engine":"typst"})");
  ASSERT_TRUE(after->wait());
  EXPECT_EQ(after->value(), json::Value("typst"));
}

TEST_F(DispatcherTest, NamesMatchExactlyAndOnlyFrom3To32Bytes) {
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"log", true},
      {"search", true},
      {"facets", true},
      {"ocr_settings_set_active_provider", true},    // 32 bytes
      {"ocr_settings_set_active_providerx", false},  // 33 bytes
      {"Log", false},
      {"Search", false},
      {"search ", false},
      {" search", false},
      {"", false},
      {"lo", false},
      {"searcg", false},
      {"facetsfacetsfacetsfacetsfacetsfacetsfacets", false},
  };
  for (const auto& c : cases) {
    auto [taken, r] = call(c.name, R"({"level":"info","message":"m","query":1,"provider":"x"})");
    EXPECT_EQ(taken, c.taken) << '"' << c.name << '"';
    // An unknown name is handed back unanswered; the shell answers it.
    EXPECT_EQ(r->count(), c.taken ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(*runs, 4);
}

TEST_F(DispatcherTest, MissingRequiredKeyIsAnsweredAndTheHandlerDoesNotRun) {
  auto [taken, r] = call("save_question", R"({"id":"q-1","content":"x"})");
  EXPECT_TRUE(taken);
  EXPECT_EQ(r->error(), json::Value("invalid args `libPath` for command `save_question`: command "
                                    "save_question missing required key libPath"));
  EXPECT_EQ(*runs, 0);
  EXPECT_EQ(counter->calls, 0);
}

TEST_F(DispatcherTest, ArgumentsReadInOrderFirstFailureWins) {
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({})",
       "invalid args `id` for command `save_question`: command save_question missing "
       "required key id"},
      {R"([1,2,3])",
       "invalid args `id` for command `save_question`: command save_question "
       "missing required key id"},
      {R"({"id":5,"libPath":"/x"})",
       "invalid args `id` for command `save_question`: invalid type: integer `5`, expected a "
       "string"},
      {R"({"id":"a","content":null,"libPath":"/x"})",
       "invalid args `content` for command `save_question`: invalid type: null, expected a "
       "string"},
      {R"({"ID":"a","Content":"b","libpath":"/x"})",
       "invalid args `id` for command `save_question`: command save_question missing required "
       "key id"},
  };
  for (const auto& c : cases) {
    auto [taken, r] = call("save_question", c.args);
    EXPECT_EQ(r->error(), json::Value(c.error)) << c.args;
  }
  EXPECT_EQ(*runs, 0);
}

TEST_F(DispatcherTest, OptionalNullIsAbsentAndExtraKeysAreIgnored) {
  const struct {
    std::string args;
    json::Value want;
  } cases[] = {
      {R"({"libraryRoot":"/l","pdfPath":"p","destinationPath":"d"})", "no tex"},
      {R"({"libraryRoot":"/l","pdfPath":"p","texPath":null,"destinationPath":"d"})", "no tex"},
      {R"({"libraryRoot":"/l","pdfPath":"p","texPath":"t","destinationPath":"d","x":[1],
           "state":"ignored"})",
       "t"},
  };
  for (const auto& c : cases) {
    auto [taken, r] = call("export_exam_bundle", c.args);
    EXPECT_EQ(r->value(), c.want) << c.args;
  }
  // A wrong type for an optional key is still an error.
  auto [taken, r] = call("export_exam_bundle",
                         R"({"libraryRoot":"/l","pdfPath":"p","texPath":3,"destinationPath":"d"})");
  EXPECT_EQ(r->error(), json::Value("invalid args `texPath` for command `export_exam_bundle`: "
                                    "invalid type: integer `3`, expected a string"));
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsTakeAnyValue) {
  for (const char* args : {"{}", R"({"a":1})", "null", "[]", "7"}) {
    auto [taken, r] = call("quality_matrix", args);
    EXPECT_EQ(r->value(), json::Value(0)) << args;
  }
  // A state's name sent as a key changes nothing.
  auto [taken, r] = call("quality_matrix", R"({"state":{"calls":9}})");
  EXPECT_EQ(r->value(), json::Value(0));
}

TEST_F(DispatcherTest, RawBodyAndMissingStateAreAnsweredWithTheirTexts) {
  auto r = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(dispatcher->invoke_handler({"search", RawBody{"abc"}, r}));
  EXPECT_EQ(r->error(), json::Value("invalid args `query` for command `search`: command search "
                                    "expected a value for key query but the IPC call used a "
                                    "bytes payload"));
  // A command without JSON arguments reads no body.
  auto q = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(dispatcher->invoke_handler({"quality_matrix", RawBody{"abc"}, q}));
  EXPECT_EQ(q->value(), json::Value(0));

  auto [taken, s] = call("scan_library");
  EXPECT_EQ(s->error(), json::Value("state not managed for field `gen` on command `scan_library`. "
                                    "You must call `.manage()` before using this command"));
  EXPECT_EQ(*runs, 1);
}

TEST_F(DispatcherTest, AnswersByKindOfResult) {
  auto [t1, app] = call("fail_app", R"({"limit":1})");
  ASSERT_TRUE(app->error());
  EXPECT_EQ(*app->error(),
            serialize_app_error(command_error("E-CMD-IO", "errors.cmd.io", "题库尚未加载")));
  auto [t2, text] = call("fail_text");
  EXPECT_EQ(text->error(), json::Value("没有未决的崩溃报告"));
  auto [t3, bytes] = call("pdf_bytes");
  EXPECT_EQ(bytes->bytes(), std::string("%PDF\0x", 6));
  auto [t4, none] = call("save_question", R"({"id":"a","content":"b","libPath":"/l"})");
  EXPECT_EQ(none->value(), json::Value(nullptr));
  EXPECT_EQ(counter->calls, 1);
  auto [t5, flag] = call("ocr_settings_set_active_provider", R"({"provider":"x"})");
  EXPECT_EQ(flag->value(), json::Value(true));
  auto [t6, thrown] = call("throws");
  ASSERT_TRUE(thrown->error());
  ASSERT_NE(thrown->error()->find("kind"), nullptr);
  EXPECT_EQ(*thrown->error()->find("kind"), json::Value("panic"));
  EXPECT_EQ(*thrown->error()->find("message"), json::Value("boom"));
  // A negative number for an unsigned argument is the reader's error.
  auto [t7, neg] = call("fail_app", R"({"limit":-1})");
  EXPECT_EQ(neg->error(), json::Value("invalid args `limit` for command `fail_app`: invalid "
                                      "value: integer `-1`, expected u32"));
  for (const auto& r : {app, text, bytes, none, flag, thrown, neg}) EXPECT_EQ(r->count(), 1u);
}

TEST(DispatcherQueues, AsyncArgumentErrorsArriveAfterTheCallReturned) {
  // Blocking rows go straight to the pool, so the pool is held as well as both workers: one
  // thread, busy, so that nothing the dispatcher queues can run before it returns.
  BlockingPool pool(std::chrono::seconds(10), 1);
  AsyncRuntime runtime{2, pool};
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto states = std::make_shared<ManagedStates>();
  states->manage(std::make_shared<Counter>());
  auto dispatcher = Dispatcher::create(fake_table(runs), states, runtime);
  ASSERT_TRUE(dispatcher) << dispatcher.error();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Let go on every way out, so that a failed check cannot leave the pool waiting for ever.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(runtime.spawn([gate, &holding] {
      ++holding;
      gate.wait();
    }));
  pool.post([gate, &holding] {
    ++holding;
    gate.wait();
  });
  while (holding.load() < 3) std::this_thread::yield();

  const auto call = [&](std::string name, std::string_view args) {
    auto r = std::make_shared<RecordingResponder>();
    const bool taken =
        (*dispatcher)->invoke_handler({std::move(name), json::parse(args).value(), r});
    return std::pair{taken, r};
  };
  auto [taken, missing] = call("async_one", "{}");
  auto [taken2, good] = call("blocking_one", R"({"engine":"typst"})");
  EXPECT_TRUE(taken);
  EXPECT_TRUE(taken2);
  EXPECT_EQ(missing->count(), 0u);
  EXPECT_EQ(good->count(), 0u);
  let_go.now();
  ASSERT_TRUE(missing->wait());
  ASSERT_TRUE(good->wait());
  EXPECT_EQ(missing->error(), json::Value("invalid args `engine` for command `async_one`: "
                                          "command async_one missing required key engine"));
  EXPECT_EQ(good->value(), json::Value("typst"));
  EXPECT_EQ(*runs, 1);
}

TEST(DispatcherCreate, RefusesBadTables) {
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  auto row = [](std::string_view name) { return command<>(name, Runs::main_thread, [] {}); };
  const struct {
    std::vector<std::string_view> names;
    std::string error;
  } cases[] = {
      {{"log", "log"}, "命令重复：log"},
      {{"lo"}, "非法命令名：lo"},
      {{"Log"}, "非法命令名：Log"},
      {{"ocr_settings_set_active_providerx"}, "非法命令名：ocr_settings_set_active_providerx"},
  };
  for (const auto& c : cases) {
    std::vector<CommandEntry> t;
    for (auto n : c.names) t.push_back(row(n));
    auto d = Dispatcher::create(std::move(t), nullptr, runtime);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.error);
  }
}

TEST(DispatcherCreate, FindsEveryNameOfAManyNamedTable) {
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  std::vector<std::string> names;
  for (int len = 3; len <= 32; ++len) {
    for (char c : {'a', 'm', 'z'}) names.push_back(std::string(static_cast<std::size_t>(len), c));
  }
  std::vector<CommandEntry> t;
  for (const auto& n : names) t.push_back(command<>(n, Runs::main_thread, [] {}));
  auto d = Dispatcher::create(std::move(t), nullptr, runtime);
  ASSERT_TRUE(d);
  for (const auto& n : names) {
    const CommandEntry* e = (*d)->find(n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->name, n);
    EXPECT_EQ((*d)->find(n.substr(1) + "b"), nullptr) << n;
  }
}

TEST(CommandTableDump, ShowsRunsKeysOptionalsAndStates) {
  std::vector<CommandEntry> t;
  t.push_back(command<Arg<"id", std::string>, Opt<"limit", std::uint64_t>,
                      State<"state", Counter, "SearchState">, Service<Counter>>(
      "one", Runs::async_blocking,
      [](std::string, std::optional<std::uint64_t>, Counter&, Counter&) {}));
  t.push_back(command<>("two", Runs::main_thread, [] {}));
  EXPECT_EQ(dump_command_table(t),
            "one\tasync+blocking\tid,limit?\tstate:SearchState\n"
            "two\tmain\t-\t-\n");
}

struct Pair {
  std::string name;
  std::uint32_t count = 0;
};
constexpr json::FieldDesc kPairFields[] = {
    json::field<&Pair::name>("name"),
    json::field<&Pair::count>("count", {.has_default = true}),
};
constexpr auto kPairJson = json::record<Pair>("Pair", kPairFields);
// Another descriptor under the same name with another shape.
constexpr json::FieldDesc kOtherPairFields[] = {shape_field("name", contract_type<bool>)};
constexpr json::TypeDesc kOtherPair = shape("Pair", kOtherPairFields);

}  // namespace

template <>
struct ContractType<Pair> {
  static constexpr const json::TypeDesc* desc = &kPairJson.desc;
};
template <>
struct ArgReader<Pair> {
  static std::expected<Pair, std::string> read(const json::Value& v) {
    auto p = json::from_args(v, kPairJson);
    if (!p) return std::unexpected(p.error().text());
    return std::move(*p);
  }
};

namespace {

std::string contract_text(const std::vector<CommandEntry>& t) {
  auto c = command_contract(t);
  if (!c) return "error: " + c.error();
  return json::to_text(*c).value_or("?");
}

// The arguments' and results' types, codes and events; the dispatcher's behaviour is the
// table dump's and the tests' above.
TEST(CommandContract, TypesOfArgumentsResultsCodesAndEvents) {
  std::vector<CommandEntry> t;
  t.push_back(command<Arg<"ids", std::vector<std::string>>, Opt<"pair", Pair>,
                      State<"state", Counter, "SearchState">>(
      "one", Runs::main_thread,
      [](std::vector<std::string>, std::optional<Pair>, Counter&) { return json::Value(); },
      Returns{contract_type<std::vector<Pair>>}, Fails{"E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"x://done", contract_type<std::uint64_t>}}}));
  t.push_back(command<>("two", Runs::main_thread, [] {}));
  t.push_back(command<>("three", Runs::main_thread,
                        []() -> std::expected<RawBytes, AppError> { return RawBytes{}; }));
  t.push_back(command<>("four", Runs::main_thread, [] { return json::Value(1); }));
  t.push_back(command<>("six", Runs::main_thread,
                        []() -> std::expected<std::string, AppError> { return "x"; }));
  t.push_back(command<>(
      "five", Runs::main_thread, [] { return json::Value(1); },
      Returns{contract_type<std::int32_t>}));
  EXPECT_EQ(
      contract_text(t),
      R"({"commands":[)"
      R"({"name":"one","runs":"main","args":[{"key":"ids","optional":false,"type":{"kind":"list","of":{"kind":"string"}}},)"
      R"({"key":"pair","optional":true,"type":{"kind":"ref","name":"Pair"}}],)"
      R"("resultForm":"json","result":{"kind":"list","of":{"kind":"ref","name":"Pair"}},)"
      R"("codes":["E-CMD-IO","E-CMD-LOCK"],"events":["x://done"]},)"
      R"({"name":"two","runs":"main","args":[],"resultForm":"null","result":null,"codes":[],"events":[]},)"
      R"({"name":"three","runs":"main","args":[],"resultForm":"bytes","result":null,"codes":[],"events":[]},)"
      R"({"name":"four","runs":"main","args":[],"resultForm":"json","result":{"kind":"unknown"},"codes":[],"events":[]},)"
      R"({"name":"six","runs":"main","args":[],"resultForm":"json","result":{"kind":"string"},"codes":[],"events":[]},)"
      R"({"name":"five","runs":"main","args":[],"resultForm":"json","result":{"kind":"integer","name":"i32"},"codes":[],"events":[]}],)"
      R"("types":{"Pair":{"kind":"record","fields":[{"key":"name","type":{"kind":"string"},"optional":false},)"
      R"({"key":"count","type":{"kind":"integer","name":"u32"},"optional":true}]}},)"
      R"("events":{"x://done":{"kind":"integer","name":"u64"}}})");
}

TEST(CommandContract, RefusesOneNameWithTwoShapesAndOneEventWithTwoPayloads) {
  std::vector<CommandEntry> names;
  names.push_back(command<Arg<"p", Pair>>("one", Runs::main_thread, [](Pair) {}));
  names.push_back(command<>(
      "two", Runs::main_thread, [] { return json::Value(1); }, Returns{&kOtherPair}));
  EXPECT_EQ(contract_text(names), "error: 类型 Pair 有两个不同的描述");

  std::vector<CommandEntry> events;
  events.push_back(command<>(
      "one", Runs::main_thread, [] {}, Emits{{{"x://done", contract_type<bool>}}}));
  events.push_back(command<>(
      "two", Runs::main_thread, [] {}, Emits{{{"x://done", contract_type<std::string>}}}));
  EXPECT_EQ(contract_text(events), "error: 事件 x://done 的内容类型前后不一：two");
}

// A code a declaration may list is one of the application error table's.
static_assert(is_table_error_code("E-CMD-IO"));
static_assert(is_table_error_code("E-CMD-FOLDERS-SET"));
static_assert(!is_table_error_code("E-CMD-NOPE"));

// Runs `n` jobs on `pool` that wait for each other, so that the pool must run them all at once on
// threads of their own; true once every one has ended.
bool run_together(BlockingPool& pool, int n) {
  std::atomic<int> arrived{0};
  std::promise<void> all;
  std::shared_future<void> everyone = all.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < n; ++i) {
    auto task = std::make_shared<std::packaged_task<void()>>([&, n] {
      if (++arrived == n) all.set_value();
      everyone.wait();
    });
    done.push_back(task->get_future());
    pool.post([task] { (*task)(); });
  }
  for (auto& f : done)
    if (f.wait_for(20s) != std::future_status::ready) return false;
  return true;
}

TEST(BlockingPool, GrowsSoThatWorkWaitingOnWorkFinishes) {
  BlockingPool pool(50ms);
  constexpr int kJobs = 24;  // more than any fixed pool of the past
  ASSERT_TRUE(run_together(pool, kJobs));
  // Idle threads end after their idle time.
  kovrin::testing::wait_until([&] { return pool.thread_count() == 0; });
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ThreadsStopAtTheCeilingAndFurtherJobsWaitForOne) {
  constexpr std::size_t kCeiling = 4;
  BlockingPool pool(50ms, kCeiling);
  EXPECT_EQ(pool.ceiling(), kCeiling);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::unique_lock hold(mu);
        cv.wait(hold, [&] { return released; });
      }
      --running;
      ++finished;
    });
    EXPECT_LE(pool.thread_count(), kCeiling) << i;
  }
  // The ceiling's worth runs; the rest waits in the queue.
  for (int i = 0; i < 500 && running.load() < static_cast<int>(kCeiling); ++i)
    std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), static_cast<int>(kCeiling));
  EXPECT_EQ(pool.thread_count(), kCeiling);
  {
    std::lock_guard hold(mu);
    released = true;
  }
  cv.notify_all();
  for (int i = 0; i < 2000 && finished.load() < kJobs; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_EQ(most.load(), static_cast<int>(kCeiling));
  // The default is the runtime's: 512.
  EXPECT_EQ(BlockingPool().ceiling(), 512u);
  EXPECT_EQ(kBlockingPoolCeiling, 512u);
}

TEST(BlockingPool, ShutdownWaitsForRunningWorkThenRunsLateJobsInline) {
  BlockingPool pool;
  std::atomic<bool> finished{false};
  std::promise<void> started;
  pool.post([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  started.get_future().wait();
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.thread_count(), 0u);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  pool.post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
}

// Runs a job through post_home (or post, without a home) and waits for it: for a home, until its
// hand-off has told of the thread it ran on, as a server hands on its reply.
std::thread::id run_and_wait(BlockingPool& pool, const std::shared_ptr<BlockingPool::Home>& home) {
  std::promise<std::thread::id> ran;
  if (home) {
    pool.post_home(home, [&]() -> std::function<void()> {
      const auto on = std::this_thread::get_id();
      return [&ran, on] { ran.set_value(on); };
    });
  } else {
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
  }
  auto on = ran.get_future();
  EXPECT_EQ(on.wait_for(20s), std::future_status::ready);
  return on.get();
}

TEST(BlockingPool, AHomesJobsInSeriesRunOnOneThreadAmongIdleOthers) {
  BlockingPool pool(20s);
  // Idle threads that plain jobs may take.
  ASSERT_TRUE(run_together(pool, 6));
  const auto home = BlockingPool::make_home();
  std::set<std::thread::id> home_threads;
  for (int i = 0; i < 12; ++i) {
    home_threads.insert(run_and_wait(pool, home));
    // A plain job between the calls (as the recording of a call is) may take any thread.
    (void)run_and_wait(pool, nullptr);
  }
  EXPECT_EQ(home_threads.size(), 1u);
  EXPECT_EQ(home_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(pool.thread_count(), 7u);
}

TEST(BlockingPool, TheHomeIsFreeOnceItsJobHasEndedAndBeforeItsHandOffRuns) {
  BlockingPool pool(20s);
  const auto home = BlockingPool::make_home();
  std::promise<std::pair<std::thread::id, std::thread::id>> ran;
  pool.post_home(home, [&]() -> std::function<void()> {
    const auto first = std::this_thread::get_id();
    // The hand-off posts the next job at once, as a client answering the reply would: the home
    // takes it and runs it right after the hand-off.
    return [&, first] {
      pool.post_home(home, [&, first]() -> std::function<void()> {
        ran.set_value({first, std::this_thread::get_id()});
        return nullptr;
      });
    };
  });
  auto on = ran.get_future();
  ASSERT_EQ(on.wait_for(20s), std::future_status::ready);
  const auto [first, second] = on.get();
  EXPECT_EQ(first, second);
}

TEST(BlockingPool, AJobOverlappingTheHomesRunsAtOnceElsewhere) {
  BlockingPool pool;
  const auto home = BlockingPool::make_home();
  std::promise<void> second_ran;
  std::future<void> released = second_ran.get_future();
  std::promise<std::pair<std::thread::id, bool>> first;
  pool.post_home(home, [&]() -> std::function<void()> {
    // Waits for the second job, which only runs if it does not wait for this one.
    const bool saw = released.wait_for(20s) == std::future_status::ready;
    first.set_value({std::this_thread::get_id(), saw});
    return nullptr;
  });
  std::promise<std::thread::id> second;
  pool.post_home(home, [&]() -> std::function<void()> {
    second.set_value(std::this_thread::get_id());
    second_ran.set_value();
    return nullptr;
  });
  auto a = first.get_future();
  auto b = second.get_future();
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  const auto [first_on, saw_second] = a.get();
  EXPECT_TRUE(saw_second);
  EXPECT_NE(first_on, b.get());
}

TEST(BlockingPool, AHomesThreadCountsAgainstTheCeilingAndServesTheQueue) {
  BlockingPool pool(20s, 1);
  const auto home = BlockingPool::make_home();
  const auto home_thread = run_and_wait(pool, home);
  // The only thread the ceiling allows is the home's, idle: plain jobs and a second home's
  // jobs run there rather than wait.
  EXPECT_EQ(run_and_wait(pool, nullptr), home_thread);
  EXPECT_EQ(run_and_wait(pool, BlockingPool::make_home()), home_thread);
  EXPECT_EQ(pool.thread_count(), 1u);
  // Busy with a job of its own, the home's thread still takes what queued meanwhile.
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<int> finished{0};
  pool.post_home(home, [&]() -> std::function<void()> {
    going.wait();
    return [&] { ++finished; };
  });
  pool.post_home(home, [&]() -> std::function<void()> {
    ++finished;
    return nullptr;
  });
  pool.post([&] { ++finished; });
  EXPECT_EQ(pool.thread_count(), 1u);
  go.set_value();
  for (int i = 0; i < 2000 && finished.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 3);
}

TEST(BlockingPool, AJobWakesOnlyTheThreadThatTakesIt) {
  // Every thread of the pool is an idle home's, and the pool is at its ceiling.
  constexpr int kHomes = 6;
  constexpr int kJobs = 60;
  BlockingPool pool(20s, kHomes);
  std::vector<std::shared_ptr<BlockingPool::Home>> homes;
  std::set<pid_t> threads;
  for (int i = 0; i < kHomes; ++i) {
    homes.push_back(BlockingPool::make_home());
    std::promise<pid_t> tid;
    pool.post_home(homes.back(), [&]() -> std::function<void()> {
      const pid_t on = testing::this_thread_tid();
      return [&tid, on] { tid.set_value(on); };
    });
    threads.insert(tid.get_future().get());
  }
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(kHomes));
  ASSERT_EQ(pool.thread_count(), static_cast<std::size_t>(kHomes));
  // Jobs in series, each waited for: the thread that takes one blocks again about once per job
  // (on a loaded machine, a wait for the pool's mutex now and then adds one); a wake-up of every
  // idle home makes it once per job and home, twice the bound below.
  const struct {
    const char* what;
    std::shared_ptr<BlockingPool::Home> home;
  } cases[] = {{"jobs of one home", homes.front()}, {"plain jobs at the ceiling", nullptr}};
  for (const auto& c : cases) {
    const auto before = testing::voluntary_switches_of_threads();
    for (int i = 0; i < kJobs; ++i) (void)run_and_wait(pool, c.home);
    long woken = 0;
    for (const pid_t tid : threads) woken += testing::voluntary_switches(tid) - before.at(tid);
    // No lower bound: when the caller, woken by a job's answer, preempts the pool's thread on
    // its processor and posts the next job before that thread looks again, the thread finds
    // the job waiting and never blocks, so a run can take no switch at all.
    EXPECT_LE(woken, kHomes / 2 * kJobs) << c.what;
  }
  // The count above is of the pool's threads: one of them that sleeps is seen switching.
  std::promise<long> slept;
  pool.post_home(homes.front(), [&]() -> std::function<void()> {
    const pid_t on = testing::this_thread_tid();
    const long at_start = testing::voluntary_switches(on);
    std::this_thread::sleep_for(2ms);
    const long switched = testing::voluntary_switches(on) - at_start;
    EXPECT_EQ(threads.count(on), 1u);
    return [&slept, switched] { slept.set_value(switched); };
  });
  EXPECT_GT(slept.get_future().get(), 0);
}

TEST(SerialJobs, RunInTheirOrderOneAtATimeOnOneThreadOfThePool) {
  BlockingPool pool(20s);
  const SerialJobs serial;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> ran_on;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  constexpr int kJobs = 50;
  for (int i = 0; i < kJobs; ++i) {
    serial.post(pool, [&, i] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // The first holds the others up: they wait behind it rather than take threads of their own.
      if (i == 0) going.wait();
      {
        std::lock_guard hold(mu);
        order.push_back(i);
        ran_on.insert(std::this_thread::get_id());
      }
      --running;
    });
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  go.set_value();
  // A job that fails ends itself only: the one after it still runs.
  serial.post(pool, [] { throw std::runtime_error("a failing job"); });
  std::promise<void> last;
  serial.post(pool, [&] { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard hold(mu);
  std::vector<int> expected(kJobs);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, ShutdownWaitsForAHomesRunningJobAndDroppingTheHomeJoinsNothing) {
  BlockingPool pool;
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    auto home = BlockingPool::make_home();
    pool.post_home(home, [&]() -> std::function<void()> {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      return [&] { finished = true; };
    });
    started.get_future().wait();
  }  // the home is dropped while its job runs
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.thread_count(), 0u);
  // Closed, the pool runs a home's job on the caller's thread.
  EXPECT_EQ(run_and_wait(pool, BlockingPool::make_home()), std::this_thread::get_id());
}

// A step of a thread's way out that comes after the pool has counted it as gone: a destructor of
// thread-specific data under a key made after the one the standard library uses for work at a
// thread's exit (key destructors run in the order of the keys).
std::atomic<int> g_threads_out{0};
void leave_slowly(void*) {
  std::this_thread::sleep_for(50ms);  // a slow way out, so that returning early shows
  ++g_threads_out;
}

TEST(BlockingPool, ShutdownReturnsOnlyOnceEveryThreadHasExited) {
  // The standard library's own exit work is set up first, so that its key comes before ours.
  std::thread([] {
    std::mutex m;
    std::condition_variable cv;
    std::notify_all_at_thread_exit(cv, std::unique_lock(m));
  }).join();
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, leave_slowly), 0);
  g_threads_out = 0;
  constexpr int kThreads = 4;
  {
    BlockingPool pool;
    // Jobs that wait for each other, so that each runs on a thread of its own (a home's too).
    std::latch all_running(kThreads);
    auto job = [&] {
      pthread_setspecific(key, &g_threads_out);
      all_running.arrive_and_wait();
    };
    for (int i = 0; i < kThreads - 1; ++i) pool.post(job);
    pool.post_home(BlockingPool::make_home(), [&]() -> std::function<void()> {
      job();
      return nullptr;
    });
    all_running.wait();
    pool.shutdown();
    EXPECT_EQ(g_threads_out.load(), kThreads);
  }
  pthread_key_delete(key);
}

// A blocking row is handed to the blocking pool by the call itself: it runs and answers while
// every worker of the runtime is kept busy by an asynchronous row.
TEST(DispatcherBlockingRows, RunWhileEveryWorkerIsBusy) {
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<CommandEntry> t;
  t.push_back(command<>("async_wait", Runs::async_task, [released] { released.wait(); }));
  t.push_back(command<>("blocking_one", Runs::async_blocking, [] { return 1; }));
  auto d = Dispatcher::create(std::move(t), std::make_shared<ManagedStates>(), runtime);
  ASSERT_TRUE(d) << d.error();
  auto waiting = std::make_shared<RecordingResponder>();
  ASSERT_TRUE((*d)->invoke_handler({"async_wait", json::Value(json::Object{}), waiting}));
  auto blocking_answer = std::make_shared<RecordingResponder>();
  ASSERT_TRUE((*d)->invoke_handler({"blocking_one", json::Value(json::Object{}), blocking_answer}));
  EXPECT_TRUE(blocking_answer->wait(5s)) << "the blocking row waited for a worker";
  EXPECT_EQ(waiting->count(), 0u);
  release.set_value();
  EXPECT_TRUE(waiting->wait());
  EXPECT_EQ(blocking_answer->value(), json::Value(1));
}

// A blocking job never runs on the thread that hands it over (for a command, the window's): where
// the pool runs it there itself (here a pool shut down, which runs late jobs on the caller), a
// worker takes it. After the runtime's shutdown it is refused and never runs.
TEST(AsyncRuntime, ABlockingJobRunsOffTheCallersThreadAndNotAfterShutdown) {
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  auto ran_on = [&] {
    std::promise<std::thread::id> where;
    EXPECT_TRUE(runtime.spawn_blocking([&] { where.set_value(std::this_thread::get_id()); }));
    return where.get_future().get();
  };
  EXPECT_NE(ran_on(), std::this_thread::get_id());
  blocking.shutdown();
  EXPECT_NE(ran_on(), std::this_thread::get_id());
  runtime.shutdown();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(runtime.spawn_blocking([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(AsyncRuntime, ShutdownFinishesQueuedTasksAndRefusesNewOnes) {
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    }));
  }
  runtime.spawn_blocking([&] {
    std::this_thread::sleep_for(50ms);
    ++done;
  });
  runtime.shutdown();
  EXPECT_EQ(done, 6);
  EXPECT_FALSE(runtime.spawn([&] { ++done; }));
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace kovrin::app
