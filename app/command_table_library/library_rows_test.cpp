// The diagnostics, library, folder, statistics and toolchain rows of the library table, each
// called once through a dispatcher built from the real table on a small library, with every
// state they need. Each answer is compared with the result its row declares (also when the
// reply check of the test environment is off), so a serialiser and its declaration cannot
// drift apart; where an answer is a list it must hold an element, so that the element's
// declaration is compared too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table_library/command_states.hpp"
#include "app/command_table_library/command_table_library.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/reply_check.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/event_auth/testing/recording_app.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/logging/logging.hpp"
#include "app/panic/crash_report.hpp"
#include "app/panic/crash_reporting.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "app/telemetry/state.hpp"
#include "base/json/writer.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::RecordingResponder;

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A question of subject 数学 with the given extra META lines.
std::string question(const std::string& id, const std::vector<std::string>& extra) {
  std::vector<std::string> meta{"id: " + id, "type: 解答题", "subject: 数学", "chapter: 函数"};
  meta.insert(meta.end(), extra.begin(), extra.end());
  return testutil::question(meta, "\\begin{question}\n题 " + id + "\n\\end{question}\n");
}

class LibraryRowsDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log export reads the application folder (for the device fingerprint) from here.
    appdata_.emplace("APPDATA", (home.path() / "appdata").string());

    logging_ = std::make_shared<logging::LoggingState>();
    logging_->log_dir = home.path() / "logs";
    logging_->recent = std::make_shared<logging::LogRing>();
    logging_->recent->push({"2025-03-07T08:00:00.000Z", "info", "t", "打开题库", "{}"});

    TelemetryServices services;
    services.credentials = &credentials_;
    services.fingerprint_hash = [](const fs::path&) -> std::expected<std::string, std::string> {
      return "f";
    };
    services.print_error = [](std::string_view) {};
    auto telemetry = open_telemetry_state(config.path(), std::nullopt, std::move(services));
    ASSERT_TRUE(telemetry) << telemetry.error();
    telemetry_ = std::shared_ptr<TelemetryState>(std::move(*telemetry));
    {
      auto h = telemetry_->history.lock();
      ASSERT_TRUE(h);
      ASSERT_TRUE(insert_telemetry_history(**h, 1700000000, "app.start", R"({"os":"linux"})"));
    }

    // A report left by an earlier run, waiting for the user's decision.
    PendingCrashReport report{.message = "boom",
                              .location = "main.cpp:3",
                              .backtrace_lines = {"frame"},
                              .app_version = "kovrin-local@0.0.0",
                              .timestamp_ms = 5};
    kovrin::testing::write_file(crash.path() / "pending-crash.json",
                                serialize_pending_crash(report));
    internal::reset_crash_reporting_for_test(crash.path(), {.store = &credentials_});

    CommandStateInputs inputs;
    inputs.config_dir = config.path();
    inputs.app = app;
    inputs.logging = logging_;
    inputs.telemetry = telemetry_;
    auto registered = register_command_states(*states, std::move(inputs));
    ASSERT_TRUE(registered) << registered.error();
    auto d = Dispatcher::create(command_table_library(), states, runtime);
    ASSERT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  void TearDown() override {
    // The crash state is the process's: leave it as a fresh process has it.
    internal::reset_crash_reporting_for_test(empty_crash.path(), {.store = &credentials_});
  }

  // Calls row `name` (waiting for the answer of one that runs off the caller's thread) and gives
  // its answer after checking it against the row's declared result; null (with a failure) when
  // it was refused or departs from it.
  json::Value ok(const std::string& name, json::Value args) {
    const CommandEntry* entry = dispatcher->find(name);
    if (entry == nullptr) {
      ADD_FAILURE() << name << " is not in the table";
      return nullptr;
    }
    EXPECT_NE(entry->result, nullptr) << name << " declares no result type";
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({name, std::move(args), r}));
    if (entry->runs != Runs::main_thread) {
      EXPECT_TRUE(r->wait()) << name;
    }
    EXPECT_EQ(r->count(), 1u) << name;
    auto v = r->value();
    if (!v) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return nullptr;
    }
    EXPECT_EQ(reply_mismatch(*v, entry->result), std::nullopt) << name;
    return *v;
  }

  // Scans `lib` and waits for the scan's result.
  void scan(const fs::path& lib) {
    auto r = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(
        dispatcher->invoke_handler({"scan_library", json::Object{{"path", lib.string()}}, r}));
    std::vector<test_support::Sent> results;
    kovrin::testing::wait_until([&] {
      results = app->events("library://scan-result");
      return !results.empty();
    });
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(*results[0].payload.find("status"), json::Value("success"));
  }

  kovrin::testing::TempDir home;
  kovrin::testing::TempDir config;
  kovrin::testing::TempDir crash;
  kovrin::testing::TempDir empty_crash;
  kovrin::testing::TempDir data;
  std::optional<ScopedEnv> appdata_;
  kovrin::testing::FakeCredentialStore credentials_;
  std::shared_ptr<logging::LoggingState> logging_;
  std::shared_ptr<TelemetryState> telemetry_;
  std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

std::size_t length(const json::Value& v) { return v.is_array() ? v.as_array().size() : 0; }

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const json::Value* found = v.is_object() ? v.find(key) : nullptr;
  return found ? *found : kNull;
}

// The first folder of a tree answer whose name is `name`, searched depth first.
std::string folder_id(const json::Value& tree, std::string_view name) {
  std::function<std::string(const json::Value&)> find = [&](const json::Value& list) {
    if (!list.is_array()) return std::string();
    for (const json::Value& f : list.as_array()) {
      if (at(f, "name") == json::Value(std::string(name))) return at(f, "id").as_string();
      if (auto below = find(at(f, "children")); !below.empty()) return below;
    }
    return std::string();
  };
  return find(at(tree, "folders"));
}

TEST_F(LibraryRowsDispatch, EveryRowAnswersWhatItDeclares) {
  // Diagnostics.
  json::Value bundle =
      ok("export_logs_bundle", json::Object{{"path", (home.path() / "logs.zip").string()}});
  EXPECT_EQ(at(bundle, "entry_count"), json::Value(1));
  EXPECT_EQ(length(ok("telemetry_view_history", json::Object{{"limit", 10}})), 1u);
  json::Value cleared = ok("telemetry_clear_cloud", json::Object{});
  EXPECT_TRUE(at(cleared, "cloud_error").is_string());  // no deletion service is configured
  json::Value consent = ok("crash_consent_state", json::Object{});
  EXPECT_EQ(at(at(consent, "pendingCrash"), "message"), json::Value("boom"));

  // The library and its descriptor.
  json::Value created = ok("create_library", json::Object{{"location", data.path().string()},
                                                          {"name", "代数"},
                                                          {"subject", "数学"},
                                                          {"stage", "高中"},
                                                          {"force", false}});
  ASSERT_TRUE(at(created, "path").is_string());
  const fs::path lib = at(created, "path").as_string();
  json::Value listed =
      ok("list_libraries", json::Object{{"paths", json::Array{lib.string(), "/nowhere/at/all"}}});
  ASSERT_EQ(length(listed), 2u);
  EXPECT_TRUE(at(listed.as_array()[0], "meta").is_object());
  EXPECT_TRUE(at(listed.as_array()[1], "error").is_string());
  EXPECT_EQ(at(ok("read_library", json::Object{{"path", lib.string()}}), "name"),
            json::Value("代数"));
  EXPECT_EQ(
      at(ok("update_library_meta", json::Object{{"path", lib.string()}, {"name", "几何"}}), "name"),
      json::Value("几何"));

  // Questions with statistics: one with every figure, one without attempts or a date.
  testutil::write_file(
      lib / "items" / "q-a.q" / "source.kvq",
      question("q-a", {"tags: [基础]", "source: 期中", "points: [导数, 极值]", "p_value: 0.6",
                       "discrimination: 0.3", "attempts: 40", "last_assessed: 2025-01-02"}));
  testutil::write_file(lib / "items" / "q-b.q" / "source.kvq",
                       question("q-b", {"points: [导数]", "p_value: 0.2"}));
  ASSERT_NO_FATAL_FAILURE(scan(lib));

  // Saving and restoring.
  json::Value saved =
      ok("save_question", json::Object{{"id", "q-b"},
                                       {"content", question("q-b", {"points: [导数]"})},
                                       {"libPath", lib.string()}});
  EXPECT_TRUE(at(saved, "backupPath").is_string());
  json::Value stamps =
      ok("list_question_revisions", json::Object{{"id", "q-b"}, {"libPath", lib.string()}});
  ASSERT_GE(length(stamps), 1u);
  ok("restore_question",
     json::Object{{"id", "q-b"}, {"timestamp", stamps.as_array()[0]}, {"libPath", lib.string()}});
  EXPECT_GE(length(ok("lint_text", json::Object{{"text", "没有 META 的文字"}})), 1u);

  // Folders: every change answers the whole tree.
  const std::string root = lib.string();
  ok("folder_tree", json::Object{{"library", root}});
  json::Value tree =
      ok("folder_create", json::Object{{"library", root}, {"parentId", nullptr}, {"name", "一"}});
  const std::string one = folder_id(tree, "一");
  ASSERT_FALSE(one.empty());
  tree = ok("folder_create", json::Object{{"library", root}, {"parentId", one}, {"name", "二"}});
  const std::string two = folder_id(tree, "二");
  ASSERT_FALSE(two.empty());
  ok("folder_rename", json::Object{{"library", root}, {"id", two}, {"name", "三"}});
  ok("folder_add_question", json::Object{{"library", root}, {"folderId", two}, {"qid", "q-a"}});
  ok("folder_remove_question", json::Object{{"library", root}, {"folderId", two}, {"qid", "q-a"}});
  ok("folder_set_question_folders",
     json::Object{{"library", root}, {"qid", "q-b"}, {"folderIds", json::Array{one, two}}});
  ok("folder_move", json::Object{{"library", root}, {"id", two}, {"newParentId", nullptr}});
  tree = ok("folder_delete", json::Object{{"library", root}, {"id", one}});
  // The moved folder outlives its old parent (the scan's chapter folder stays beside it).
  EXPECT_EQ(folder_id(tree, "一"), "");
  EXPECT_EQ(folder_id(tree, "三"), two);

  // Search figures and statistics.
  EXPECT_GE(length(ok("subjects", json::Object{})), 1u);
  json::Value facets = ok("facets", json::Object{{"excludeIds", json::Array{}}});
  EXPECT_GE(length(at(facets, "chapters")), 1u);
  EXPECT_GE(length(at(facets, "tags")), 1u);
  EXPECT_GE(length(at(facets, "sources")), 1u);
  EXPECT_GE(length(at(facets, "points")), 1u);
  json::Value accuracy = ok("accuracy_distribution", json::Object{{"subject", "数学"}});
  EXPECT_EQ(length(at(accuracy, "buckets")), 10u);
  const json::Value scope{json::Object{{"subject", "数学"}, {"chapter", "函数"}}};
  EXPECT_GE(length(ok("knowledge_point_aggregation", scope)), 2u);
  EXPECT_GE(length(ok("knowledge_point_trend", scope)), 1u);
  EXPECT_GE(length(ok("quality_matrix", json::Object{})), 1u);

  // The interface call log and the toolchain.
  {
    auto db = open_interface_log_db(lib);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        insert_interface_log(*db, kLogSourceMcpStdio, "本机", "search", "{}", "2 条", 12, "ok"));
  }
  EXPECT_EQ(length(ok("interface_log_recent", json::Object{{"libPath", root}, {"limit", 5}})), 1u);
  json::Value tools = ok("check_toolchain", json::Object{});
  EXPECT_TRUE(at(tools, "detail").is_object());
}

}  // namespace
}  // namespace kovrin::app
