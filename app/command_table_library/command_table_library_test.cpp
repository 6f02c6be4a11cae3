#include "app/command_table_library/command_table_library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/command_table_library/command_states.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/contract_lines.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "app/event_auth/testing/recording_app.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/index/search_state.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/scan/scan_state.hpp"
#include "app/window_effects/window_effects.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::table_lines;
using namespace std::chrono_literals;
using test_support::RecordingResponder;

// Binary mode keeps line endings as they are in the file. A file that cannot be opened gives an
// empty string, which the row counts of the golden tests then expose.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CommandTableLibrary, DumpMatchesTheTranscribedTable) {
  const fs::path golden = fs::path(KOVRIN_SOURCE_DIR) / "app/command_table_library/testdata" /
                          "command_table_library.golden";
  test_support::expect_same_rows(dump_command_table(command_table_library()), read_text(golden),
                                 71);
}

using test_support::contract_lines;

std::vector<std::string> mismatches(const std::vector<std::string>& got,
                                    const std::vector<std::string>& want) {
  return test_support::contract_mismatches(got, want);
}

std::vector<std::string> golden_contract() {
  return table_lines(read_text(fs::path(KOVRIN_SOURCE_DIR) / "app/command_table_library/testdata" /
                               "command_table_library.contract.golden"));
}

// Every row, with its argument and result types, codes and events, as the table gives them;
// the rows the interface never calls are compared like the others.
// A row that declares a code its errors carry inside another error's detail also declares that
// error's code, the one its reply carries.
TEST(CommandTableLibrary, EveryCodeCarriedInADetailHasItsCarrierDeclared) {
  // Comparing with an empty list makes the failure message print the offending entries, which a
  // check for emptiness would not.
  EXPECT_EQ(test_support::undeclared_carriers(command_table_library()), std::vector<std::string>{});
}

TEST(CommandTableLibrary, ContractMatchesTheTranscribedTable) {
  const auto want = golden_contract();
  // Guards the golden file itself: 71 lines are required before the rows are compared.
  ASSERT_EQ(want.size(), 71u);
  for (const std::string& m : mismatches(contract_lines(command_table_library()), want)) {
    ADD_FAILURE() << m;
  }
}

// The comparison catches a row whose declaration lost a key.
TEST(CommandTableLibrary, ARowThatDropsAKeyFailsTheComparison) {
  auto table = command_table_library();
  // Works on this test's own copy of the table, so replacing a row does not reach the other tests.
  auto at = std::find_if(table.begin(), table.end(),
                         [](const CommandEntry& e) { return e.name == "restore_question"; });
  // The iterator is written through next, so a missing row must stop the test here.
  ASSERT_NE(at, table.end());
  // A copy of the declaration without `timestamp`.
  *at = command<Arg<"id", std::string>, Arg<"libPath", std::string>>(
      "restore_question", Runs::main_thread, [](std::string, std::string) {},
      Fails{"E-CMD-IO", "E-FILE-MISSINGID", "E-FILE-MULTI-Q", "E-FILE-LINT", "E-FILE-LOCKED",
            "E-FILE-DISKFULL", "E-FILE-WRITE", "E-CMD-LOCK"});
  const auto found = mismatches(contract_lines(table), golden_contract());
  // One altered row must give exactly one message. More would mean that a single change spills
  // over onto its neighbours.
  ASSERT_EQ(found.size(), 1u);
  // The tab right after libPath:string shows that the argument list ends there; a third argument
  // would continue it with a comma.
  EXPECT_NE(found[0].find("restore_question\tid:string,libPath:string\t"), std::string::npos)
      << found[0];
  // The plain dump has to notice the lost key as well. Here it is enough that some mismatch is
  // found.
  EXPECT_FALSE(mismatches(table_lines(dump_command_table(table)),
                          table_lines(read_text(fs::path(KOVRIN_SOURCE_DIR) /
                                                "app/command_table_library/testdata" /
                                                "command_table_library.golden")))
                   .empty());
}

// A row whose program service is not registered answers the dispatcher's text for the field
// `services`, whichever service it is, once its arguments and named states have been read.
TEST(CommandTableLibrary, ARowWithoutItsServiceAnswersTheStateNotManagedText) {
  ManagedStates states;  // the named states only
  // These are present so that a row gets past its named states; with one of them missing, the
  // answer would name that field instead of `services`.
  states.manage(std::make_shared<SearchState>());
  states.manage(std::make_shared<ScanGeneration>());
  states.manage(std::make_shared<InFlightScans>());
  states.manage(std::make_shared<RebuildInFlight>());
  states.manage(std::make_shared<PreviewRenderState>());
  states.manage(std::make_shared<PluginState>());
  states.manage(std::make_shared<NativeThemeState>());

  // Writes out a default template and parses it back, which gives the row an argument in the very
  // form its wire type has.
  const json::Value wire =
      json::parse(json::to_text(TemplateConfigWire{}, kTemplateConfigWireJson).value()).value();
  const json::Value plan = exam_plan_wire_value(ExamPlanWire{});
  // Arguments must be complete, since they are read before the service is looked up. The paths
  // need not exist, because the answer expected here comes before any handler touches the disk.
  // The transparent comparison allows a lookup by e.name without making a string first.
  const std::map<std::string, json::Value, std::less<>> args{
      {"dev_mode_set", json::Object{{"enabled", true}}},
      {"window_sync_theme", json::Object{{"dark", true}}},
      {"scan_library", json::Object{{"path", "/nowhere"}}},
      {"rebuild_index", json::Object{{"libPath", "/nowhere"}}},
      {"save_question_card_png", json::Object{{"pngBase64", ""}, {"suggestedName", "x"}}},
      {"list_exam_templates", json::Object{{"libraryRoot", "/nowhere"}}},
      {"load_exam_template", json::Object{{"libraryRoot", "/nowhere"}, {"id", "t"}}},
      {"save_exam_template",
       json::Object{{"libraryRoot", "/nowhere"}, {"id", "t"}, {"wire", wire}}},
      {"delete_exam_template", json::Object{{"libraryRoot", "/nowhere"}, {"id", "t"}}},
      {"render_exam_preview",
       json::Object{{"libraryRoot", "/nowhere"}, {"sessionId", "s"}, {"plan", plan}}},
      {"render_exam_pdf",
       json::Object{{"libraryRoot", "/nowhere"}, {"examId", "e"}, {"opts", json::Object{}}}},
      {"render_exam_pdf_from_source",
       json::Object{{"libraryRoot", "/nowhere"}, {"examId", "e"}, {"sourceTex", "x"}}},
      {"render_rich_block",
       json::Object{{"fragmentTex", "x"}, {"templateDir", "/t"}, {"cacheDir", "/c"}}},
      {"render_settings_get", json::Object{}},
      {"render_settings_set", json::Object{{"engine", "typst"}}},
  };
  std::set<std::string> checked;
  for (const CommandEntry& e : command_table_library()) {
    // Picks the rows by their declared parameters, not by a list of names, so a new row that uses
    // a service is covered without being added here.
    const bool uses_service = std::any_of(e.params.begin(), e.params.end(), [](const ParamInfo& p) {
      return p.kind == ParamKind::service;
    });
    if (!uses_service) continue;
    auto given = args.find(e.name);
    if (given == args.end()) {
      // Such a row fails the test but does not stop it, so the remaining rows are still checked.
      ADD_FAILURE() << e.name << " names a service but has no arguments here";
      continue;
    }
    auto r = std::make_shared<RecordingResponder>();
    // Runs the row directly, without a dispatcher or runtime. The answer is therefore expected by
    // the time run returns, and the count below is read without waiting.
    e.run(CommandCall{std::string(e.name), given->second, r}, states);
    ASSERT_EQ(r->count(), 1u) << e.name;
    EXPECT_EQ(r->error(), json::Value("state not managed for field `services` on command `" +
                                      std::string(e.name) +
                                      "`. You must call `.manage()` before using this command"))
        << e.name;
    checked.insert(std::string(e.name));
  }
  // Catches the opposite case: arguments listed for a row that no longer exists or no longer uses
  // a service. There are 15 entries, so 15 rows must have been checked.
  EXPECT_EQ(checked.size(), args.size());
}

// Gives each test fresh states and folders. Only the configuration folder and the recording app
// are handed over, so the other states are the fallbacks, and LoggingState is not registered.
class CommandTableDispatch : public ::testing::Test {
 protected:
  CommandTableDispatch() {
    CommandStateInputs inputs;
    inputs.config_dir = config.path();
    inputs.app = app;
    auto registered = register_command_states(*states, std::move(inputs));
    EXPECT_TRUE(registered) << registered.error();
    auto d = Dispatcher::create(command_table_library(), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  // Returns without waiting. The responder is shared with the call, so a reply that comes later
  // still has somewhere to go, and the caller must wait on it unless the command runs on the main
  // thread.
  std::shared_ptr<RecordingResponder> call(std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({std::move(name), std::move(args), r}));
    return r;
  }
  // A main-thread command: answered before invoke_handler returned.
  json::Value ok(std::string name, json::Value args) {
    // The name is copied and not moved, because the messages below still use it.
    auto r = call(name, std::move(args));
    // Reads the count straight away: 0 would mean the command did not answer on this thread, 2
    // that it answered twice.
    EXPECT_EQ(r->count(), 1u) << name;
    auto v = r->value();
    if (!v) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      // Gives a JSON null after recording the failure, so the calling test goes on to its own
      // checks.
      return nullptr;
    }
    return *v;
  }

  kovrin::testing::TempDir config;
  kovrin::testing::TempDir data;
  std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

// Puts the id into the header and the body. For q-beta the body holds the text 题 q-beta, which a
// later test looks for in the raw source.
std::string qsource(std::string_view id) {
  return testutil::question({"id: " + std::string(id), "type: 解答题", "subject: 数学"},
                            "\\begin{question}\n题 " + std::string(id) + "\n\\end{question}\n");
}

// SearchState is registered here but nothing has filled it, so the error must come from the
// handlers themselves and not from the dispatcher's missing-state text.
TEST_F(CommandTableDispatch, SearchBeforeAnyScanIsIndexNotLoaded) {
  for (auto [name, args] : std::vector<std::pair<std::string, json::Value>>{
           {"search", json::Object{{"query", json::Object{}}}},
           {"quality_matrix", json::Object{}},
           {"get_questions", json::Object{{"ids", json::Array{"a"}}}}}) {
    auto r = call(name, args);
    ASSERT_TRUE(r->error()) << name;
    EXPECT_EQ(*r->error()->find("code"), json::Value("E-CMD-IO")) << name;
    EXPECT_EQ(*r->error()->find("detail"), json::Value("题库尚未加载")) << name;
  }
}

// Follows one library from creation to search. Questions are written to disk before the scan, and
// the searches come after the scan result, because the index they read is filled by the scan.
TEST_F(CommandTableDispatch, CreateScanSearchAndFolders) {
  json::Value created = ok("create_library", json::Object{{"location", data.path().string()},
                                                          {"name", "代数"},
                                                          {"subject", "数学"},
                                                          {"stage", "高中"},
                                                          {"force", false}});
  ASSERT_TRUE(created.find("path") && created.find("path")->is_string());
  const fs::path lib = created.find("path")->as_string();
  EXPECT_EQ(*created.find("meta")->find("name"), json::Value("代数"));
  for (const char* id : {"q-alpha", "q-beta"}) {
    // Each question is a folder named after its id with the ending .q, holding one source file.
    testutil::write_file(lib / "items" / (std::string(id) + ".q") / "source.kvq", qsource(id));
  }

  // The reply is only the number of the request. The outcome arrives later as an event, and that
  // number ties the two together.
  json::Value request = ok("scan_library", json::Object{{"path", lib.string()}});
  ASSERT_TRUE(request.kind() == json::ValueKind::unsigned_integer ||
              request.kind() == json::ValueKind::integer);
  std::vector<test_support::Sent> results;
  // Polls the recorded events because the scan finishes on its own time. If the wait runs out,
  // `results` is still empty and the size check below reports it.
  kovrin::testing::wait_until([&] {
    results = app->events("library://scan-result");
    return !results.empty();
  });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].payload.find("requestId"), request);
  EXPECT_EQ(*results[0].payload.find("status"), json::Value("success"));
  // Counts the two questions written above.
  EXPECT_EQ(*results[0].payload.find("report")->find("count"), json::Value(2));

  // An empty query sets no condition, so both questions must come back.
  json::Value ids = ok("search", json::Object{{"query", json::Object{}}});
  ASSERT_TRUE(ids.is_array());
  std::set<std::string> found;
  for (const auto& v : ids.as_array()) found.insert(v.as_string());
  // Compared as sets, so the order of the hits is left open.
  EXPECT_EQ(found, (std::set<std::string>{"q-alpha", "q-beta"}));

  json::Value raws = ok("get_questions", json::Object{{"ids", json::Array{"q-beta"}}});
  ASSERT_TRUE(raws.is_array());
  ASSERT_EQ(raws.as_array().size(), 1u);
  EXPECT_EQ(*raws.as_array()[0].find("qid"), json::Value("q-beta"));
  EXPECT_NE(raws.as_array()[0].find("raw")->as_string().find("题 q-beta"), std::string::npos);

  json::Value tree = ok("folder_tree", json::Object{{"library", lib.string()}});
  ASSERT_TRUE(tree.find("folders"));
  EXPECT_EQ(*tree.find("folders"), json::Value(json::Array{}));
  // folder_create without parentId (and with null) makes top-level folders.
  ok("folder_create", json::Object{{"library", lib.string()}, {"name", "第一章"}});
  // The reply is the tree after the change, so this second one must show both folders, with 第二章
  // behind 第一章 at index 1.
  tree = ok("folder_create",
            json::Object{{"library", lib.string()}, {"parentId", nullptr}, {"name", "第二章"}});
  ASSERT_EQ(tree.find("folders")->as_array().size(), 2u);
  EXPECT_EQ(*tree.find("folders")->as_array()[1].find("name"), json::Value("第二章"));
}

TEST_F(CommandTableDispatch, SmallAnswers) {
  EXPECT_EQ(ok("render_concurrency_limit", json::Object{}), json::Value(3));
  json::Value nonce = ok("event_nonce", json::Object{});
  ASSERT_TRUE(nonce.is_string());
  // Checks the length only, since the nonce itself is not known in advance.
  EXPECT_EQ(nonce.as_string().size(), 64u);

  auto pdf = call("read_exam_pdf", json::Object{{"pdfPath", "/nowhere/paper.pdf"}});
  // This row answers with raw bytes when it succeeds, so the test makes sure there are none beside
  // the error.
  EXPECT_FALSE(pdf->bytes());
  ASSERT_TRUE(pdf->error());
  EXPECT_EQ(*pdf->error()->find("code"), json::Value("E-CMD-PARSE"));
  EXPECT_EQ(*pdf->error()->find("detail"), json::Value("该 PDF 尚未登记，请重新生成后预览"));

  // Without a logging pipeline its state is missing, and the dispatcher says so.
  auto logs = call("export_logs_bundle", json::Object{{"path", "/tmp/x.zip"}});
  // Shows the effect of leaving `logging` unset in the fixture: the row stays in the table and can
  // be called, but answers this text.
  EXPECT_EQ(logs->error(),
            json::Value("state not managed for field `state` on command `export_logs_bundle`. "
                        "You must call `.manage()` before using this command"));

  // save_question answers from the blocking pool, its argument error too.
  auto save = call("save_question", json::Object{{"id", "q-1"}, {"content", "x"}});
  ASSERT_TRUE(save->wait());
  EXPECT_EQ(save->error(), json::Value("invalid args `libPath` for command `save_question`: "
                                       "command save_question missing required key libPath"));
}

TEST_F(CommandTableDispatch, AsyncRowsAnswerThroughTheRuntime) {
  auto got = call("render_settings_get", json::Object{});
  ASSERT_TRUE(got->wait());
  // The configuration folder is new and holds no settings, so this is the default engine.
  EXPECT_EQ(got->value(), json::Value(json::Object{{"engine", "typst"}}));
  auto bad = call("render_settings_set", json::Object{{"engine", "pdflatex"}});
  ASSERT_TRUE(bad->wait());
  ASSERT_TRUE(bad->error());
  EXPECT_EQ(*bad->error()->find("code"), json::Value("E-CMD-PARSE"));
  // A refused engine must not leave a settings file behind.
  EXPECT_FALSE(fs::exists(config.path() / "render-settings.json"));
  auto dev = call("dev_mode_set", json::Object{{"enabled", true}});
  // The change has to be answered before the value is read back. Without this wait, the two calls
  // could overlap on the runtime and the second might still see the old setting.
  ASSERT_TRUE(dev->wait());
  EXPECT_EQ(dev->value(), json::Value(json::Object{{"enabled", true}}));
  auto now = call("dev_mode_get", json::Object{});
  ASSERT_TRUE(now->wait());
  EXPECT_EQ(now->value(), json::Value(json::Object{{"enabled", true}}));
}

// Accepts whatever it is told and keeps it in order, so a test can check both the values and the
// number of calls.
class RecordingWindow final : public ThemedWindow {
 public:
  std::expected<void, std::string> apply_backdrop(bool dark) override {
    backdrops.push_back(dark);
    return {};
  }
  std::expected<void, std::string> evaluate_script(std::string_view script) override {
    scripts.emplace_back(script);
    return {};
  }
  std::vector<bool> backdrops;
  std::vector<std::string> scripts;
};

TEST(CommandTableWindow, ThemeGoesToTheMainWindowOrIsOnlyRecorded) {
  RecordingWindow window;
  RecordingWindow* current = nullptr;
  auto states = std::make_shared<ManagedStates>();
  CommandStateInputs inputs;
  kovrin::testing::TempDir config;
  inputs.config_dir = config.path();
  // Captures `current` by reference, so each call sees what the pointer holds at that moment. The
  // same registration thus serves both the time before the window exists and the time after.
  inputs.main_window = [&]() -> ThemedWindow* { return current; };
  ASSERT_TRUE(register_command_states(*states, std::move(inputs)));
  BlockingPool blocking;
  AsyncRuntime runtime(1, blocking);
  auto d = Dispatcher::create(command_table_library(), states, runtime);
  ASSERT_TRUE(d);
  // The command is answered on this thread, so its null result can be read without waiting.
  auto sync = [&](bool dark) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE((*d)->invoke_handler({"window_sync_theme", json::Object{{"dark", dark}}, r}));
    EXPECT_EQ(r->value(), json::Value(nullptr));
  };
  sync(true);  // before the window exists
  // With no window to apply it to, the theme must still be kept in the state.
  EXPECT_EQ(current_theme(*states->get<NativeThemeState>()), NativeTheme::Dark);
  current = &window;
  sync(false);
  EXPECT_EQ(current_theme(*states->get<NativeThemeState>()), NativeTheme::Light);
  // Holds one entry: the dark theme set before the window appeared is not applied to it
  // afterwards, only the later call with false is.
  EXPECT_EQ(window.backdrops, std::vector<bool>{false});
  // The script likewise ran once, for the single call that found a window.
  EXPECT_EQ(window.scripts, std::vector<std::string>{std::string(kVibrancyScript)});
}

}  // namespace
}  // namespace kovrin::app
