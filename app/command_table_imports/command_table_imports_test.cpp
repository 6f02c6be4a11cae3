/*
 * Checks the imports command table at two levels. The first tests compare the rows themselves with
 * golden files and need no dispatcher. The rest join the library and imports tables in a real
 * dispatcher over one set of managed states, send named commands with JSON arguments, and read the
 * reply or error that a recording responder kept. Rows that answer in the call are read at once,
 * while rows that answer from a task must be waited for before the responder is read. Later
 * fixtures put loopback servers in place of the chat, web page and OCR services and go through the
 * same dispatcher path.
 */
#include "app/command_table_imports/command_table_imports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/command_table_library/command_states.hpp"
#include "app/command_table_library/command_table_library.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/reply_check.hpp"
#include "app/dispatch/testing/contract_lines.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "app/event_auth/testing/recording_app.hpp"
#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_review/testing/review_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_web/testing/web_peers.hpp"
#include "app/import_web/web_fetch.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/index/build.hpp"
#include "app/index/search_state.hpp"
#include "app/ocr_pipeline/testing/ocr_run_fixture.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::table_lines;
using namespace std::chrono_literals;
using test_support::RecordingResponder;

// The number 48 appears again in the contract test below, so a new command means changing both
// golden files and both numbers together.
TEST(CommandTableImports, DumpMatchesTheTranscribedTable) {
  const fs::path golden = fs::path(KOVRIN_SOURCE_DIR) /
                          "app/command_table_imports/testdata/command_table_imports.golden";
  test_support::expect_same_rows(dump_command_table(command_table_imports()),
                                 read_file_bytes(golden).value(), 48);
}

// Every row with its argument and result types, codes and events, as the table gives them.
// A row that declares a code its errors carry inside another error's detail also declares that
// error's code, the one its reply carries.
TEST(CommandTableImports, EveryCodeCarriedInADetailHasItsCarrierDeclared) {
  // The helper returns the offending entries and they are compared with an empty list, so a
  // failure prints which ones lack their carrier instead of only saying false.
  EXPECT_EQ(test_support::undeclared_carriers(command_table_imports()), std::vector<std::string>{});
}

TEST(CommandTableImports, ContractMatchesTheTranscribedTable) {
  const auto want = table_lines(
      read_file_bytes(fs::path(KOVRIN_SOURCE_DIR) /
                      "app/command_table_imports/testdata/command_table_imports.contract.golden")
          .value());
  // Asserted before the comparison, so a golden file that lost or gained lines stops the test here
  // with a plain count instead of a run of mismatches.
  ASSERT_EQ(want.size(), 48u);
  for (const std::string& m : test_support::contract_mismatches(
           test_support::contract_lines(command_table_imports()), want)) {
    // Each mismatch becomes its own non-fatal failure, so one run shows the whole difference
    // between table and golden file.
    ADD_FAILURE() << m;
  }
}

// The OCR import declares the codes its runner answers of its own: the exhausted AI-window
// budget, the unfinished coverage of the pages and the refused clock.
TEST(CommandTableImports, OcrImportDeclaresItsRunnerCodes) {
  for (std::string_view name : {"ocr_import", "ocr_import_batch"}) {
    // The table must be a named local: the row found next is an iterator into it and is read until
    // the end of this pass.
    const auto table = command_table_imports();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const CommandEntry& e) { return e.name == name; });
    // Fatal on purpose, because the loop below dereferences the row and a renamed command would
    // give the end iterator.
    ASSERT_NE(row, table.end()) << name;
    for (std::string_view code : {"E-CMD-OCR-AI-BUDGET", "E-CMD-OCR-COVERAGE", "E-CMD-OCR-CLOCK"}) {
      EXPECT_NE(std::find(row->codes.begin(), row->codes.end(), code), row->codes.end())
          << name << " " << code;
    }
  }
}

// Base of the dispatch tests: an imports and library dispatcher over temporary folders. The setup
// sits in the constructor, where the fatal ASSERT macros cannot be used, so its checks are
// EXPECTs. Tests use the config folder only through the registered states and pass the data folder
// to the commands as their library.
class CommandTableImportsDispatch : public ::testing::Test {
 protected:
  CommandTableImportsDispatch() {
    CommandStateInputs inputs;
    inputs.config_dir = config.path();
    // The recording app stands where the shell would be, so a test can read back the events a
    // command sends; the staging test does so for the import progress.
    inputs.app = app;
    EXPECT_TRUE(register_command_states(*states, std::move(inputs)));
    register_command_states_imports(*states);
    // Both tables in one dispatcher, as the programs build it: no name is in both.
    auto table = command_table_library();
    append_command_table_imports(table);
    // The dispatcher shares the states by pointer, so a state managed after this point is still
    // seen by later calls. The web import test relies on that: it calls once without the views,
    // registers them, and calls again on the same dispatcher.
    auto d = Dispatcher::create(std::move(table), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  // Sends one command and returns its responder without waiting, so the caller decides whether to
  // read it at once or wait. The expectation covers only the dispatcher taking the command;
  // refused arguments and handler failures still count as taken and arrive as the responder's
  // error.
  std::shared_ptr<RecordingResponder> call(std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({std::move(name), std::move(args), r}));
    return r;
  }
  // For rows that answer before invoke_handler returns: there is no wait here, so a count of one
  // proves the answer came in the call. A failure is recorded and JSON null is returned, which a
  // caller cannot tell from a command that succeeded with null except by the recorded failure.
  json::Value ok(std::string name, json::Value args) {
    auto r = call(name, std::move(args));
    EXPECT_EQ(r->count(), 1u) << name << " answers on the calling thread";
    auto v = r->value();
    if (!v) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return nullptr;
    }
    return *v;
  }

  // The answer of a row that answers from its task, once it has come.
  json::Value awaited(std::string name, json::Value args) {
    // The counterpart of ok for task rows. The value is read only after wait has returned, since
    // before that the responder may hold neither a value nor an error.
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r->wait()) << name << " never answered";
    auto v = r->value();
    if (!v) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return nullptr;
    }
    return *v;
  }

  kovrin::testing::TempDir config;
  kovrin::testing::TempDir data;
  std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  // The pool must be declared before the runtime, which is built on it. Members are destroyed in
  // reverse order, so the dispatcher goes first, then the runtime, then the pool, and only then
  // the states, the app and the temporary folders that running commands may use.
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(CommandTableImportsDispatch, MediaServerStatusIsNullWithoutAServer) {
  // The second call shows that stopping is not an error when nothing runs: both rows answer null
  // on freshly registered states.
  EXPECT_TRUE(ok("media_server_status", json::Object{}).is_null());
  EXPECT_TRUE(ok("stop_media_server", json::Object{}).is_null());
}

TEST_F(CommandTableImportsDispatch, ComposeThenLoadGivesThePlan) {
  const std::string root = data.path().string();
  auto plan = json::parse(R"({"documentKind":"handout","documentId":"h-1","title":"函数",)"
                          R"("subject":"数学","answerDisplay":"appendix","showSource":true,)"
                          R"("showDifficulty":false,"blocks":[{"kind":"cover"},)"
                          R"({"kind":"heading","text":"一、函数","level":1}]})")
                  .value();
  // Both calls must name the same root, because the load finds the plan through the file the
  // compose wrote. The path in the reply is relative to that root, here handouts/h-1.json.
  const json::Value saved =
      ok("compose_handout", json::Object{{"libraryRoot", json::Value(root)}, {"plan", plan}});
  EXPECT_EQ(saved.find("documentId")->as_string(), "h-1");
  EXPECT_EQ(saved.find("documentPath")->as_string(), "handouts/h-1.json");
  const json::Value loaded = ok("load_handout", json::Object{{"libraryRoot", json::Value(root)},
                                                             {"documentId", json::Value("h-1")}});
  // The loaded text is not quite the one sent: the cover block went in with only its kind and
  // comes back with an explicit null subtitle. The comparison is on text, so it also fixes the
  // order of the keys.
  EXPECT_EQ(json::to_text(loaded).value(),
            R"({"documentKind":"handout","documentId":"h-1","title":"函数","subject":"数学",)"
            R"("answerDisplay":"appendix","showSource":true,"showDifficulty":false,"blocks":[)"
            R"({"kind":"cover","subtitle":null},{"kind":"heading","text":"一、函数","level":1}]})");
}

TEST_F(CommandTableImportsDispatch, ImportHistoryReadsTheLibrarysLog) {
  // Two events are written straight to the log, without any import, so the row is tested as a
  // reader only. The order matters: the staged event comes second and is expected first in the
  // reply, newest first.
  emit_import_event(data.path(), "import.completed", "word", 1, "q-1");
  emit_import_event(data.path(), "import.staged", "word", 2, "");
  const json::Value all =
      ok("import_history", json::Object{{"libPath", json::Value(data.path().string())}});
  ASSERT_EQ(all.as_array().size(), 2u);
  EXPECT_EQ(all.as_array()[0].find("event")->as_string(), "import.staged");
  // A limit of zero means no entries; it is not read as no limit, since the same log just gave
  // two.
  const json::Value none =
      ok("import_history", json::Object{{"libPath", json::Value(data.path().string())},
                                        {"limit", json::Value(std::uint64_t{0})}});
  EXPECT_TRUE(none.as_array().empty());
  // A refused argument comes back as a bare string, not as an object with code and detail, which
  // is why this error is read with as_string and not with find.
  auto missing = call("import_history", json::Object{});
  ASSERT_TRUE(missing->error());
  EXPECT_EQ(missing->error()->as_string(),
            "invalid args `libPath` for command `import_history`: command import_history missing "
            "required key libPath");
}

TEST_F(CommandTableImportsDispatch, BatchRowsAnswerInTheCall) {
  const json::Value lib(data.path().string());
  EXPECT_EQ(
      json::to_text(ok("import_batch_list_unfinished", json::Object{{"libPath", lib}})).value(),
      "[]");
  // Dismissing is forgiving: batch b was never created, yet the row answers null. The recovery
  // preview of the same batch is strict and refuses it, with the code repeated at the start of the
  // detail.
  EXPECT_TRUE(
      ok("import_batch_dismiss", json::Object{{"libPath", lib}, {"batchId", json::Value("b")}})
          .is_null());
  auto refused = call("import_batch_recovery_preview",
                      json::Object{{"libPath", lib}, {"batchId", json::Value("b")}});
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->find("code")->as_string(), "E-CMD-OCR-RECOVERY");
  EXPECT_EQ(refused->error()->find("detail")->as_string(), "E-CMD-OCR-RECOVERY: 未找到导入批次 b");
  auto missing = call("import_batch_dismiss", json::Object{{"libPath", lib}});
  ASSERT_TRUE(missing->error());
  EXPECT_EQ(missing->error()->as_string(),
            "invalid args `batchId` for command `import_batch_dismiss`: command "
            "import_batch_dismiss missing required key batchId");
}

TEST_F(CommandTableImportsDispatch, ImportPackRepliesFromItsTaskWithTheResultOrTheImportsText) {
  const fs::path pack = data.path() / "empty.kvpack";
  // The smallest pack that imports: a zip holding only a manifest that announces zero questions.
  // With nothing to import, the reply must be its four lists, each of them empty.
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('manifest.json', '{\"schema\":\"1\",\"source_library_name\":\"a\","
      "\"exported_at\":\"t\",\"app_version\":\"1\",\"question_count\":0,\"question_ids\":[]}')\n";
  const fs::path script_file = data.path() / "make.py";
  // The script is written to a file and run with the pack's path as its argument, so the test
  // needs a python3 on the search path. The single quotes keep a space in the temporary path from
  // splitting an argument.
  ASSERT_TRUE(write_file_atomic(script_file, script));
  ASSERT_EQ(std::system(("python3 '" + script_file.string() + "' '" + pack.string() + "'").c_str()),
            0);
  const fs::path lib = data.path() / "lib";
  fs::create_directories(lib);
  const json::Value reply =
      awaited("import_pack", json::Object{{"libPath", json::Value(lib.string())},
                                          {"packPath", json::Value(pack.string())}});
  EXPECT_EQ(json::to_text(reply).value_or("?"),
            R"({"imported":[],"skipped_duplicate":[],"reassigned":[],"failed":[]})");

  auto refused =
      call("import_pack", json::Object{{"libPath", json::Value(lib.string())},
                                       {"packPath", json::Value("/nonexistent.kvpack")}});
  ASSERT_TRUE(refused->wait());
  // Checked after the wait to show that a failing task answers once and does not follow its error
  // with a second reply.
  ASSERT_EQ(refused->count(), 1u);
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->find("code")->as_string(), "E-CMD-IO");
  // Only the start of the detail is compared, because the operating system's own error text
  // follows it. The outer code is E-CMD-IO while E-CMD-IMPORT-PACK sits inside the detail, the
  // pairing that the carrier test above watches over.
  EXPECT_TRUE(refused->error()->find("detail")->as_string().starts_with(
      "E-CMD-IMPORT-PACK: 打开 /nonexistent.kvpack 失败："));
}

TEST_F(CommandTableImportsDispatch, AsyncRowsAnswerFromTheirTask) {
  auto r =
      call("scan_media_integrity", json::Object{{"library", json::Value(data.path().string())}});
  ASSERT_TRUE(r->wait());
  auto v = r->value();
  // The text after the assertion is evaluated only when it fails, so the error is dereferenced
  // only when there is no value. This works because the wait has already shown that an answer
  // came; many tests below use the same form.
  ASSERT_TRUE(v) << json::to_text(*r->error()).value_or("?");
  EXPECT_EQ(v->find("broken")->as_uint(), 0u);
}

TEST_F(CommandTableImportsDispatch, OcrSettingsRowsReadTheirArgumentsAndAnswerInTheCall) {
  const json::Value lib(data.path().string());
  // The catalogue as typed from its table, byte for byte and in key order.
  const std::string presets =
      read_file_bytes(fs::path(KOVRIN_SOURCE_DIR) / "app/ocr_settings/testdata/presets.json")
          .value();
  EXPECT_EQ(json::to_text(ok("ocr_list_presets", json::Object{})).value(), presets);

  // A library that has never been configured reads as a null provider, not as an error.
  EXPECT_EQ(json::to_text(ok("ocr_settings_get", json::Object{{"libPath", lib}})).value(),
            R"({"active_provider":null})");
  const json::Value local = json::parse(R"({"kind":"custom","name":"本地MinerU"})").value();
  // The custom provider is accepted by name although none has been added to this library yet, so
  // setting the active provider does not look it up in the custom list. The setter answers with
  // the stored settings, and the following get confirms that they were written.
  EXPECT_EQ(json::to_text(ok("ocr_settings_set_active_provider",
                             json::Object{{"libPath", lib}, {"provider", local}}))
                .value(),
            R"({"active_provider":{"kind":"custom","name":"本地MinerU"}})");
  EXPECT_EQ(json::to_text(ok("ocr_settings_get", json::Object{{"libPath", lib}})).value(),
            R"({"active_provider":{"kind":"custom","name":"本地MinerU"}})");

  // The config is read by its own reader, object or array form; the given ident is replaced.
  const json::Value config = json::parse(R"({"name":"  My OCR ","ident":"whatever",)"
                                         R"("base_url":" http://127.0.0.1:9000// ",)"
                                         R"("api_format":"mineru_compatible"})")
                                 .value();
  // Tracing the first config: the name loses its outer spaces and becomes My OCR, the ident is
  // derived from it in lower case with a hyphen for the space, giving custom:my-ocr in place of
  // the sent one, and the address loses both its outer spaces and its two trailing slashes.
  EXPECT_EQ(
      json::to_text(ok("ocr_custom_upsert", json::Object{{"libPath", lib}, {"config", config}}))
          .value(),
      R"({"name":"My OCR","ident":"custom:my-ocr","base_url":"http://127.0.0.1:9000",)"
      R"("api_format":"mineru_compatible"})");
  const json::Value second =
      json::parse(R"(["Custom 1","x","https://ocr.example.cn/","mathpix"])").value();
  // In array form the fields are taken by position: name, ident, base_url, api_format. The sent
  // ident x is replaced just as in the object form, and one trailing slash is dropped from the
  // address.
  EXPECT_EQ(
      json::to_text(ok("ocr_custom_upsert", json::Object{{"libPath", lib}, {"config", second}}))
          .value(),
      R"({"name":"Custom 1","ident":"custom:custom-1","base_url":"https://ocr.example.cn",)"
      R"("api_format":"mathpix"})");
  // The list keeps the order in which the providers were added, and holds the normalised values,
  // not the ones sent.
  EXPECT_EQ(json::to_text(ok("ocr_custom_list", json::Object{{"libPath", lib}})).value(),
            R"([{"name":"My OCR","ident":"custom:my-ocr","base_url":"http://127.0.0.1:9000",)"
            R"("api_format":"mineru_compatible"},{"name":"Custom 1","ident":"custom:custom-1",)"
            R"("base_url":"https://ocr.example.cn","api_format":"mathpix"}])");

  // Handler failures come back as the application error, E-CMD-IO with the text as detail.
  const json::Value clash =
      json::parse(R"(["my ocr","","http://127.0.0.1:9001","mathpix"])").value();
  // The clash lies in the derived ident: my ocr and My OCR both give custom:my-ocr. The other name
  // and address do not turn this into an update; the row refuses it and names the provider that
  // holds the ident.
  auto refused = call("ocr_custom_upsert", json::Object{{"libPath", lib}, {"config", clash}});
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->find("code")->as_string(), "E-CMD-IO");
  EXPECT_EQ(refused->error()->find("detail")->as_string(),
            "OCR custom provider ident=custom:my-ocr 已被 `My OCR` 使用");
  // Deleting an ident that is not in the list is an error, unlike dismissing an unknown import
  // batch, which succeeds.
  auto unknown = call("ocr_custom_delete",
                      json::Object{{"libPath", lib}, {"ident", json::Value("custom:none")}});
  ASSERT_TRUE(unknown->error());
  EXPECT_EQ(unknown->error()->find("detail")->as_string(),
            "未找到 ident=custom:none 的 OCR custom provider");

  // Malformed arguments are refused by the readers before a handler runs (the key rows never
  // reach the credential store here).
  struct Refusal {
    std::string command;
    json::Object args;
    // Only the start is compared, up to the colon: it names the argument and the command, and the
    // reader's own explanation follows it.
    std::string prefix;
  };
  // The first three fields have the form that the clashing config above got past the reader with,
  // so the api_format in the last place is what gets this one refused.
  const json::Value retired =
      json::parse(R"(["A","","http://127.0.0.1","aliyun_duguang"])").value();
  // ocr_key_set appears twice to cover both of its arguments: first a null provider beside a good
  // key, then a good provider with the key left out. In the last entry the provider is a bare
  // string where the reader wants an object with a kind.
  const Refusal refusals[] = {
      {"ocr_key_set",
       {{"provider", json::Value(nullptr)}, {"key", json::Value("k")}},
       "invalid args `provider` for command `ocr_key_set`: "},
      {"ocr_key_get_masked",
       {{"provider", json::parse(R"({"kind":"aliyun_duguang"})").value()}},
       "invalid args `provider` for command `ocr_key_get_masked`: "},
      {"ocr_key_clear", {}, "invalid args `provider` for command `ocr_key_clear`: "},
      {"ocr_key_set",
       {{"provider", json::parse(R"({"kind":"mathpix"})").value()}},
       "invalid args `key` for command `ocr_key_set`: "},
      {"ocr_custom_upsert",
       {{"libPath", lib}, {"config", retired}},
       "invalid args `config` for command `ocr_custom_upsert`: "},
      {"ocr_settings_set_active_provider",
       {{"libPath", lib}, {"provider", json::Value("mathpix")}},
       "invalid args `provider` for command `ocr_settings_set_active_provider`: "},
  };
  for (const Refusal& r : refusals) {
    auto answer = call(r.command, r.args);
    ASSERT_TRUE(answer->error()) << r.command;
    // A handler's failure would be an object with a code, so being a string already shows that the
    // refusal came from an argument reader. It is asserted first because as_string is called next.
    ASSERT_TRUE(answer->error()->is_string()) << r.command;
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test that does not scan the rest of the text.
    EXPECT_EQ(answer->error()->as_string().rfind(r.prefix, 0), 0u) << answer->error()->as_string();
  }
  // Nothing refused was written.
  EXPECT_EQ(json::to_text(ok("ocr_settings_get", json::Object{{"libPath", lib}})).value(),
            R"({"active_provider":{"kind":"custom","name":"本地MinerU"}})");
  // Still the two providers added above: neither the clashing config nor the one with the refused
  // api_format left an entry.
  EXPECT_EQ(ok("ocr_custom_list", json::Object{{"libPath", lib}}).as_array().size(), 2u);
}

TEST_F(CommandTableImportsDispatch, ExcelImportRowsPreviewAndStageFromTheirTasks) {
  const fs::path workbook =
      fs::path(KOVRIN_SOURCE_DIR) / "app/import_xlsx/testdata/lo_questions.xlsx";
  // The preview takes only the path of the workbook and no library, so it has nowhere to stage
  // questions. Its guess gives one role per column in column order, nine for this sheet.
  const json::Value preview =
      awaited("import_excel_preview", json::Object{{"path", json::Value(workbook.string())}});
  const auto& sheets = preview.find("sheets")->as_array();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(json::to_text(*sheets[0].find("guessed")).value(),
            R"(["stem","choice-a","choice-b","choice-c","choice-d","answer","solution",)"
            R"("subject","difficulty"])");

  const json::Value lib(data.path().string());
  // Only the first column gets a role, which shows that a mapping may cover fewer columns than the
  // sheet has; the guess above is a proposal and need not be sent back.
  const json::Value mapping = json::parse(R"({"sheet":"questions","roles":["stem"]})").value();
  const json::Value staged =
      awaited("import_excel_commit", json::Object{{"libPath", lib},
                                                  {"path", json::Value(workbook.string())},
                                                  {"mapping", mapping}});
  EXPECT_EQ(staged.as_array().size(), 3u);
  // One commit writes one line to the history, not one per question: three candidates were staged
  // and the log holds a single entry.
  EXPECT_EQ(ok("import_history", json::Object{{"libPath", lib}}).as_array().size(), 1u);

  // A mapping without roles is the argument error, before anything is recorded.
  auto refused = call("import_excel_commit",
                      json::Object{{"libPath", lib},
                                   {"path", json::Value(workbook.string())},
                                   {"mapping", json::parse(R"({"sheet":"questions"})").value()}});
  // The excel row is waited for even when its arguments are refused, since the test does not
  // depend on whether that refusal comes in the call or from the task.
  ASSERT_TRUE(refused->wait());
  ASSERT_TRUE(refused->error());
  ASSERT_TRUE(refused->error()->is_string());
  EXPECT_TRUE(refused->error()->as_string().starts_with(
      "invalid args `mapping` for command `import_excel_commit`: "))
      << refused->error()->as_string();
  // A refused commit is the application error, after one "import.failed" line.
  auto failed = call("import_excel_commit",
                     json::Object{{"libPath", lib},
                                  {"path", json::Value(workbook.string())},
                                  {"mapping", json::parse(R"({"sheet":"x","roles":[]})").value()}});
  // This mapping has the right shape, so it passes the reader and fails in the commit itself: the
  // sheet x is not the questions sheet and no roles are given.
  ASSERT_TRUE(failed->wait());
  ASSERT_TRUE(failed->error());
  EXPECT_EQ(failed->error()->find("code")->as_string(), "E-CMD-IMPORT-EXCEL_MAP");
  const json::Value history = ok("import_history", json::Object{{"libPath", lib}});
  // Two entries: the successful commit and the failed one. The mapping without roles in between
  // added none, and the newest entry comes first, so index 0 is the failure.
  ASSERT_EQ(history.as_array().size(), 2u);
  EXPECT_EQ(history.as_array()[0].find("event")->as_string(), "import.failed");
}

TEST_F(CommandTableImportsDispatch, StagingRowsStageTextsAndFilesAndListWhatIsPending) {
  const json::Value lib(data.path().string());
  // Sends a command and waits for it, but leaves the outcome open, so the caller can expect either
  // a value or an error.
  auto finished = [&](std::string name, json::Object args) {
    auto r = call(std::move(name), std::move(args));
    EXPECT_TRUE(r->wait());
    return r;
  };
  // A pasted text: one placeholder candidate, saved.
  auto one = finished("import_stage_text", {{"libPath", lib},
                                            {"fileName", json::Value("new-question.tex")},
                                            {"content", json::Value("一段话\n")},
                                            {"intent", json::Value("manual_save")}});
  ASSERT_TRUE(one->value()) << json::to_text(*one->error()).value_or("?");
  ASSERT_EQ(one->value()->as_array().size(), 1u);
  // The id is generated while staging, so it is kept here to find the same candidate again in the
  // pending list at the end.
  const std::string id = one->value()->as_array()[0].find("item_id")->as_string();
  // Its progress went to the shell's window, the registered event sender.
  const auto progress = app->events("import://progress");
  // Asserted before the loop, because a loop over no events would pass without having checked
  // anything.
  ASSERT_FALSE(progress.empty());
  for (const auto& sent : progress) {
    EXPECT_EQ(*sent.payload.find("sourceType"), json::Value("text"));
    EXPECT_EQ(*sent.payload.find("intent"), json::Value("manual_save"));
  }

  // Texts in both element forms; the reply names the staged candidates and the failures.
  auto texts = finished(
      "import_stage_texts",
      {{"libPath", lib},
       {"files", json::parse(R"([{"fileName":"a.txt","content":"甲"},["b.txt","乙"]])").value()}});
  // The two files were given in different forms, a.txt as an object with named keys and b.txt as
  // an array of name and content, and each yields one candidate.
  ASSERT_TRUE(texts->value()) << json::to_text(*texts->error()).value_or("?");
  ASSERT_EQ(texts->value()->find("candidates")->as_array().size(), 2u);
  EXPECT_TRUE(texts->value()->find("failures")->as_array().empty());
  // The array form takes exactly two elements. With three the reader refuses the argument as a
  // whole instead of ignoring the surplus one.
  auto bad_files =
      finished("import_stage_texts",
               {{"libPath", lib}, {"files", json::parse(R"([["a","b","c"]])").value()}});
  ASSERT_TRUE(bad_files->error());
  EXPECT_EQ(bad_files->error()->as_string().rfind(
                "invalid args `files` for command `import_stage_texts`: ", 0),
            0u);

  // Files: none gives two empty lists; only failures give E-CMD-IO.
  auto none = finished("import_stage_files", {{"libPath", lib}, {"paths", json::Array{}}});
  ASSERT_TRUE(none->value());
  EXPECT_EQ(json::to_text(*none->value()).value(), R"({"candidates":[],"failures":[]})");
  // The test never creates this file, and the error speaks of its type and not of its absence, so
  // the extension alone decides. The detail is the path, a full-width colon and the reason, whose
  // text ends with the path again.
  const std::string pdf = (data.path() / "x.pdf").string();
  // The AI arguments are mixed on purpose: a provider beside a null model gets past the reader,
  // and the row goes on to fail on the file itself.
  auto failed = finished("import_stage_files",
                         {{"libPath", lib},
                          {"paths", json::Array{json::Value(pdf)}},
                          {"aiProvider", json::parse(R"({"kind":"deep_seek"})").value()},
                          {"aiModel", json::Value(nullptr)}});
  ASSERT_TRUE(failed->error());
  EXPECT_EQ(failed->error()->find("code")->as_string(), "E-CMD-IO");
  EXPECT_EQ(failed->error()->find("detail")->as_string(),
            pdf + "：E-CMD-IMPORT-PARSE: 仅支持 .txt/.md/.tex/.kvq 文本文件，收到：" + pdf);

  // Every staged candidate is pending.
  auto pending = finished("import_list_pending", {{"libPath", lib}});
  ASSERT_TRUE(pending->value());
  // Copied into a local first, so that the reference taken next points into a value this scope
  // owns and not into whatever value() returned.
  const json::Value pending_list = *pending->value();
  const auto& listed = pending_list.as_array();
  // One candidate from the pasted text and two from the pair of files. The malformed file list and
  // the refused PDF left nothing behind.
  ASSERT_EQ(listed.size(), 3u);
  std::set<std::string> ids;
  for (const auto& c : listed) ids.insert(c.find("item_id")->as_string());
  EXPECT_TRUE(ids.contains(id));
}

// The inbox rows answer from the blocking pool, never in the call, with the same replies and
// errors: a library whose index is not the loaded one is not loaded.
TEST_F(CommandTableImportsDispatch, InboxRowsAnswerFromTheBlockingPool) {
  const std::string lib = data.path().string();
  struct Case {
    const char* name;
    json::Value args;
    const char* detail;
  };
  // No index is loaded in this test, so the first three rows stop at that check, the batch row
  // even with an empty id list. The retry row fails on the form of the id foo instead, so for such
  // an id that complaint is the one the caller sees.
  const Case cases[] = {
      {"inbox_list", json::Object{{"libPath", lib}}, "题库尚未加载"},
      {"inbox_complete_review",
       json::Object{{"libPath", lib}, {"questionId", "q-1"}, {"editedTex", "x"}}, "题库尚未加载"},
      {"inbox_batch_approve_for_review", json::Object{{"libPath", lib}, {"itemIds", json::Array{}}},
       "题库尚未加载"},
      {"inbox_retry", json::Object{{"libPath", lib}, {"itemId", "foo"}},
       "E-CMD-OCR-RETRY: 未知收件箱条目 id：foo"},
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r->wait()) << c.name;
    ASSERT_TRUE(r->error()) << c.name;
    // The four cases share the outer code, so the detail is what tells them apart; it is compared
    // in full.
    EXPECT_EQ(*r->error()->find("code"), json::Value("E-CMD-IO")) << c.name;
    EXPECT_EQ(*r->error()->find("detail"), json::Value(c.detail)) << c.name;
  }
}

// ---- the Word, web and window-estimate rows ----

// The Word documents of the Word import's own tests, made once for this program.
const fs::path& word_docs() {
  // The folder must be declared before the flag, since the script run for the flag writes into it.
  // Both are function-local statics: the script runs at the first call only, and the folder lives
  // until the program ends, so the returned reference stays valid across tests.
  static const kovrin::testing::TempDir dir;
  static const bool made = [] {
    const std::string cmd = std::string("/usr/bin/python3 ") + KOVRIN_SOURCE_DIR +
                            "/app/import_word/testdata/make_word_docs.py " + dir.path().string();
    return std::system(cmd.c_str()) == 0;
  }();
  // Checked on each call and not just on the first, so if the script failed, each test that uses
  // the documents reports it instead of only the one that happened to run first.
  EXPECT_TRUE(made);
  return dir.path();
}

// Looks for a flag by its code in a candidate's JSON. A missing flags key, a value that is not an
// array and entries without a text code all count as not found, so the result can be used directly
// in an expectation.
bool has_flag(const json::Value& candidate, std::string_view code) {
  const json::Value* flags = candidate.find("flags");
  if (flags == nullptr || !flags->is_array()) return false;
  for (const auto& f : flags->as_array())
    if (const json::Value* c = f.find("code"); c && c->is_string() && c->as_string() == code)
      return true;
  return false;
}

// The staging rows against the loopback fake chat server, with consent on.
class ImportRowsDispatch : public CommandTableImportsDispatch {
 protected:
  void SetUp() override {
    testing::set_consent(true);
    // Both spellings are set because HTTP clients differ in which one they read, and an existing
    // value is overwritten. Without this, a proxy configured on the machine would be asked for the
    // loopback addresses and the fake servers would not be reached.
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
  }
  void TearDown() override {
    // The address override outlives the fixture object, so it is withdrawn here; otherwise a later
    // test would be pointed at a server that has already stopped.
    set_cloud_base_address_for_test(ProviderKind::deep_seek, std::nullopt);
  }
  // Points the provider at a fake server, which the test must keep alive for as long as commands
  // may call it. The fatal check returns only from this helper and not from the test that called
  // it.
  void serve(const testing::FakeOpenAiServer& server) {
    ASSERT_TRUE(server.up());
    set_cloud_base_address_for_test(ProviderKind::deep_seek, server.url());
  }
  std::shared_ptr<RecordingResponder> finished(std::string name, json::Object args) {
    auto r = call(std::move(name), std::move(args));
    EXPECT_TRUE(r->wait());
    return r;
  }
  // The data folder serves as the library without having been created as one; the staging rows
  // tested here work on a bare folder.
  json::Value lib() const { return json::Value(data.path().string()); }
  static json::Value deep_seek() { return json::parse(R"({"kind":"deep_seek"})").value(); }
};

TEST_F(ImportRowsDispatch, WordRowStagesThroughTheRealStagingSteps) {
  // One scripted reply with two questions is enough: the test expects exactly two candidates, so
  // the document must reach the model in a single request.
  testing::FakeOpenAiServer server({{testing::questions_reply(2)}});
  serve(server);
  const std::string plain = (word_docs() / "plain.docx").string();
  auto r = finished("import_word_extract", {{"libPath", lib()},
                                            {"path", json::Value(plain)},
                                            {"aiProvider", deep_seek()},
                                            {"aiModel", json::Value("deepseek-chat")},
                                            {"aiApiKey", json::Value("sk-test")}});
  ASSERT_TRUE(r->value()) << json::to_text(*r->error()).value_or("?");
  const json::Value staged = *r->value();
  ASSERT_EQ(staged.as_array().size(), 2u);
  for (const auto& c : staged.as_array()) {
    // The suffix tells the two ways of importing apart: word-ai when the model split the text,
    // plain word when it was imported without AI as in the next test.
    EXPECT_EQ(c.find("source_type")->as_string(), "word-ai");
    // The embedding gate ran (no index is loaded, so it says it could not compare).
    EXPECT_TRUE(has_flag(c, "SEMANTIC_DEDUP_UNAVAILABLE")) << json::to_text(c).value_or("?");
  }
  // The log holds one line for the whole import, with the source type and the number of
  // candidates.
  EXPECT_EQ(testing::import_log(data.path()), std::vector<std::string>{"import.staged word-ai 2"});
}

TEST_F(ImportRowsDispatch, WordRowWithoutAModelImportsWithoutAiAndChecksItsArguments) {
  const std::string shown = (word_docs() / "shown_unused.docx").string();
  // A provider with a null model, or none at all: no AI, not an argument error.
  for (json::Value provider : {deep_seek(), json::Value(nullptr)}) {
    // The model is sent as null in both rounds. What differs is the provider: the first round
    // sends one, the second leaves the key out altogether, since a null provider in this loop only
    // marks that it is not to be added.
    json::Object args{{"libPath", lib()}, {"path", json::Value(shown)}, {"aiModel", nullptr}};
    if (!provider.is_null()) args.emplace_back("aiProvider", std::move(provider));
    auto r = finished("import_word_extract", std::move(args));
    ASSERT_TRUE(r->value()) << json::to_text(*r->error()).value_or("?");
    // No fake server is set up for this test, so the single candidate has to come from reading the
    // document itself.
    ASSERT_EQ(r->value()->as_array().size(), 1u);
    EXPECT_EQ(r->value()->as_array()[0].find("source_type")->as_string(), "word");
  }
  auto missing = finished("import_word_extract", {{"libPath", lib()}});
  ASSERT_TRUE(missing->error());
  EXPECT_EQ(missing->error()->as_string(),
            "invalid args `path` for command `import_word_extract`: command import_word_extract "
            "missing required key path");
  // A file in the old binary format gets past the argument reader, since its path is valid text,
  // and fails in parsing, so the error is an object with a code and not a string.
  auto legacy = finished("import_word_extract",
                         {{"libPath", lib()},
                          {"path", json::Value(std::string(KOVRIN_SOURCE_DIR) +
                                               "/app/import_docs/testdata/legacy.doc")}});
  ASSERT_TRUE(legacy->error());
  EXPECT_EQ(legacy->error()->find("code")->as_string(), "E-CMD-IMPORT-WORD_PARSE");
}

TEST_F(ImportRowsDispatch, EstimateRowAnswersInTheCallWithARowPerFileThatNeedsAi) {
  const fs::path text = data.path() / "甲.txt";
  ASSERT_TRUE(write_file_atomic(text, "一段没有题目环境的话\n"));
  // Five files are sent and two rows are expected. The text without a question environment and
  // plain.docx need AI. The PDF that is never created, the document that imports without AI and
  // the one without a document part give no row, and none of them makes the call fail.
  const json::Array paths{json::Value(text.string()),
                          json::Value((word_docs() / "plain.docx").string()),
                          json::Value((data.path() / "x.pdf").string()),
                          json::Value((word_docs() / "shown_unused.docx").string()),
                          json::Value((word_docs() / "no_document.docx").string())};
  const json::Value rows = ok("import_estimate_windows", json::Object{{"paths", paths}});
  // The rows keep the order of the paths and show the bare file name, not the whole path.
  EXPECT_EQ(json::to_text(rows).value_or("?"),
            R"([{"file":"甲.txt","window_count":1,"estimated_tokens":4000},)"
            R"({"file":"plain.docx","window_count":1,"estimated_tokens":4000}])");
  // The same text file as above, now with a provider and a model: the window count stays at 1
  // while the estimate moves from 4000 to 4096 tokens, so the model has a say in the estimate.
  const json::Value mimo =
      ok("import_estimate_windows",
         json::Object{{"paths", json::Array{json::Value(text.string())}},
                      {"aiProvider", json::parse(R"({"kind":"custom","name":"m"})").value()},
                      {"aiModel", json::Value("xiaomi/mimo-v2.5")}});
  EXPECT_EQ(json::to_text(mimo).value_or("?"),
            R"([{"file":"甲.txt","window_count":1,"estimated_tokens":4096}])");
  EXPECT_TRUE(
      ok("import_estimate_windows", json::Object{{"paths", json::Array{}}}).as_array().empty());
}

// A staged candidate of the data folder's library.
CandidateQuestion stage_reworked(const fs::path& root, std::string id, std::string source_type,
                                 std::string tex = "1. 甲题的题干\n") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = std::move(tex);
  c.confidence = 0.9;
  c.source_type = std::move(source_type);
  c.source_ref = "fixture";
  c.status = "pending";
  c.created_at = "2026-01-01T00:00:00Z";
  // Fixed and different from the creation time, so a test can tell whether a command refreshed the
  // update time: any rewrite with the current clock would no longer match.
  c.updated_at = "2026-01-02T00:00:00Z";
  EXPECT_TRUE(save_candidate(root, c));
  return c;
}

TEST_F(ImportRowsDispatch, RegionRowReadsBothFormsAndRefusesWhatIsNotInsideThePage) {
  // Two candidates that differ in source type: the first may carry a region, the second must be
  // refused even for a region that is valid in itself.
  stage_reworked(data.path(), "ocr-1", "ocr");
  stage_reworked(data.path(), "text-1", "text-ai");
  struct Case {
    std::string id, region, stored, refusal;  // refusal: the detail, or "args" for the reader's
  };
  // The object form ignores the unknown key extra, and whole numbers are stored as 0.0 and 1.0. At
  // the right edge 0.5 + 0.5 = 1 is still inside the page, while 0.5 + 0.5000001 is not. A width
  // of 0.009 is too narrow and a negative y is outside. An array must have exactly four numbers
  // and the object must have its height, or the reader refuses the argument before the handler
  // looks at the candidate.
  const std::vector<Case> cases = {
      {"ocr-1", R"({"x":0.5,"y":0,"width":0.5,"height":1,"extra":7})",
       R"({"x":0.5,"y":0.0,"width":0.5,"height":1.0})", ""},
      {"ocr-1", "[0.1,0.2,0.3,0.4]", R"({"x":0.1,"y":0.2,"width":0.3,"height":0.4})", ""},
      {"ocr-1", R"({"x":0,"y":0,"width":0.009,"height":1})", "",
       "E-CMD-OCR-REGION: OCR 区域坐标非法"},
      {"ocr-1", R"({"x":0.5,"y":0,"width":0.5000001,"height":1})", "",
       "E-CMD-OCR-REGION: OCR 区域坐标非法"},
      {"ocr-1", R"({"x":0,"y":-0.1,"width":0.5,"height":0.5})", "",
       "E-CMD-OCR-REGION: OCR 区域坐标非法"},
      {"text-1", "[0.1,0.2,0.3,0.4]", "", "E-CMD-OCR-REGION: 只有 OCR 候选可以保存识别区域"},
      {"ocr-1", "[0.1,0.2,0.3]", "", "args"},
      {"ocr-1", "[0.1,0.2,0.3,0.4,0.5]", "", "args"},
      {"ocr-1", R"({"x":0,"y":0,"width":0.5})", "", "args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.region);
    // Read anew for each case, because the accepted cases before it changed the file. It is the
    // file of ocr-1 even when the case names text-1, so a refusal is also shown not to touch a
    // neighbour.
    const std::string before = read_file_bytes(candidate_json_path(data.path(), "ocr-1")).value();
    auto r = finished("import_update_ocr_region", {{"libPath", lib()},
                                                   {"itemId", json::Value(c.id)},
                                                   {"region", json::parse(c.region).value()}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(r->value()) << json::to_text(*r->error()).value_or("?");
      EXPECT_EQ(json::to_text(*r->value()->find("ocr_region")).value(), c.stored);
      // Only the region changed.
      EXPECT_EQ(r->value()->find("updated_at")->as_string(), "2026-01-02T00:00:00Z");
      // Loaded again from the folder, so the region is shown to be saved and not merely present in
      // the reply.
      EXPECT_EQ(load_candidate(data.path(), c.id).value().ocr_region.has_value(), true);
      continue;
    }
    ASSERT_TRUE(r->error());
    // The two refusals differ in form: the reader's is a string naming the argument, the handler's
    // an object with code and detail.
    if (c.refusal == "args") {
      EXPECT_TRUE(r->error()->as_string().starts_with("invalid args `region`"))
          << r->error()->as_string();
    } else {
      EXPECT_EQ(r->error()->find("code")->as_string(), "E-CMD-IO");
      EXPECT_EQ(r->error()->find("detail")->as_string(), c.refusal);
    }
    EXPECT_EQ(read_file_bytes(candidate_json_path(data.path(), "ocr-1")).value(), before);
  }
}

TEST_F(ImportRowsDispatch, ReprocessRowRefusesOtherActionsAndCandidatesNotFromOcr) {
  stage_reworked(data.path(), "text-1", "text-ai");
  // The same candidate in both cases, only the action changes. The lower-case spelling is a known
  // action and fails on the candidate's source type, while the capital letter makes the action
  // itself invalid. So names are matched by case, and the action is judged before the candidate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"resplit", "E-CMD-OCR-UNIMPLEMENTED: 只有 OCR 候选支持这个操作"},
      {"Resplit", "E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法"},
  };
  for (const auto& [action, detail] : cases) {
    SCOPED_TRACE(action);
    auto r = finished("import_ocr_reprocess", {{"libPath", lib()},
                                               {"itemId", json::Value("text-1")},
                                               {"action", json::Value(action)},
                                               {"aiProvider", deep_seek()},
                                               {"aiModel", json::Value("deepseek-chat")}});
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->find("code")->as_string(), "E-CMD-IO");
    EXPECT_EQ(r->error()->find("detail")->as_string(), detail);
  }
  // A re-split replaces the candidate it works on, so a refused one must leave the old candidate
  // where it was.
  EXPECT_TRUE(load_candidate(data.path(), "text-1"));
}

TEST_F(ImportRowsDispatch, ResplitStructureAndSemanticRowsRunTheirBodies) {
  stage_reworked(data.path(), "old-1", "text-ai", "1. 甲\n2. 乙\n");
  // The replies are consumed in order, one per request: two questions for the re-split, one for
  // the structuring, and a list of findings for the semantic check. Changing the order of the
  // calls below would hand a step the wrong kind of reply.
  testing::FakeOpenAiServer server(
      {{testing::questions_reply(2)},
       {testing::questions_reply(1)},
       {R"([{"code":"STEM_INCOMPLETE","reason":"缺条件","severity":"warn"}])"}});
  serve(server);
  const json::Object ai{{"aiProvider", deep_seek()},
                        {"aiModel", json::Value("deepseek-chat")},
                        {"aiApiKey", json::Value("sk-test")}};
  // Appends the three AI arguments to a command's own. The object is a sequence of key and value
  // pairs, so the keys must not be in the given arguments already.
  auto with = [&](json::Object args) {
    for (const auto& kv : ai) args.push_back(kv);
    return args;
  };

  auto resplit =
      finished("import_resplit", with({{"libPath", lib()}, {"itemId", json::Value("old-1")}}));
  ASSERT_TRUE(resplit->value()) << json::to_text(*resplit->error()).value_or("?");
  ASSERT_EQ(resplit->value()->as_array().size(), 2u);
  // The source candidate is gone once its two successors have been staged.
  EXPECT_FALSE(load_candidate(data.path(), "old-1"));

  auto structured =
      finished("import_structure", with({{"libPath", lib()}, {"content", json::Value("1. 丙\n")}}));
  ASSERT_TRUE(structured->value()) << json::to_text(*structured->error()).value_or("?");
  ASSERT_EQ(structured->value()->as_array().size(), 1u);
  // The semantic check below works on this candidate, so its generated id is carried over.
  const std::string id = structured->value()->as_array()[0].find("item_id")->as_string();
  EXPECT_EQ(load_candidate(data.path(), id).value().source_ref, "ai-text-input");

  auto checked =
      finished("import_check_semantic", with({{"libPath", lib()}, {"itemId", json::Value(id)}}));
  ASSERT_TRUE(checked->value()) << json::to_text(*checked->error()).value_or("?");
  EXPECT_TRUE(has_flag(*checked->value(), "STEM_INCOMPLETE"));
  // The finding is saved with the candidate as well as returned. It is expected at the back of the
  // list, because the check adds to the flags that staging left there.
  EXPECT_EQ(load_candidate(data.path(), id).value().flags.back().code, "STEM_INCOMPLETE");
  // Two candidates from the re-split and one from the structuring. The original was removed, and
  // the check changed a candidate without adding one.
  EXPECT_EQ(list_pending_candidates(data.path()).value().size(), 3u);

  // The AI arguments are required.
  auto missing = finished("import_resplit", {{"libPath", lib()}, {"itemId", json::Value(id)}});
  // With the three AI arguments left out, the first one to be reported is the provider. This
  // differs from the Word row, which takes missing AI arguments as an import without AI.
  ASSERT_TRUE(missing->error());
  EXPECT_TRUE(missing->error()->as_string().starts_with("invalid args `aiProvider`"))
      << missing->error()->as_string();
}

// The review, re-working and batch rows that answer with records, each called once on one
// library with every kind of entry in its reply: every answer must be the record its row
// declares (the dispatcher's own check compares too when KOVRIN_CHECK_REPLIES is on).
TEST_F(ImportRowsDispatch, ReviewAndBatchRowsAnswerTheRecordsTheirRowsDeclare) {
  // The command comes from the library table, which works here because both tables sit in one
  // dispatcher. The location is the parent folder; the library's own root is the path in the reply
  // and is used from here on.
  const json::Value made = ok("create_library", json::Object{{"location", data.path().string()},
                                                             {"name", "导入"},
                                                             {"subject", "数学"},
                                                             {"stage", "高中"},
                                                             {"force", false}});
  const fs::path root = made.find("path")->as_string();
  const json::Value lib(root.string());
  // The inbox rows refuse a library whose index is not the loaded one, so the index is built here
  // and placed in the shared search state by hand.
  auto built = build_index(root);
  ASSERT_TRUE(built) << built.error();
  **states->get<SearchState>()->lock() = std::move(built->index);

  using testing::question_source;
  using testing::staged_candidate;
  // Makes an OCR candidate with its place in a job. For q = 2 the id in its record is job1:0:2,
  // made of the job, the zero and the question number.
  auto ocr_candidate = [](std::string id, std::uint32_t q) {
    CandidateQuestion c = staged_candidate(id, question_source("pending", "题" + id), "ocr", 0.95);
    c.ocr = OcrCandidateMeta{"job1", 0, q, "job1:0:" + std::to_string(q), {}};
    c.ocr_region = OcrRegion{0.1, 0.2, 0.3, 0.4};
    return c;
  };
  // Each candidate has its own part in the steps: w-1 is edited and approved alone, o-1 and w-2 go
  // through the batch approval, and o-2 is split again. Using one twice would make a later step
  // miss it.
  for (const CandidateQuestion& c :
       {staged_candidate("w-1", question_source("w-1", "甲"), "word-ai"),
        staged_candidate("w-2", question_source("w-2", "乙"), "word-ai"), ocr_candidate("o-1", 1),
        ocr_candidate("o-2", 2)}) {
    ASSERT_TRUE(save_candidate(root, c));
  }
  // Serves two steps: staging refuses it by its extension, which fills the failures, and the
  // recovery preview can offer it because the file exists at an absolute path.
  const fs::path pdf = data.path() / "scan.pdf";
  ASSERT_TRUE(write_file_atomic(pdf, "%PDF-1.4\n"));
  const fs::path text = data.path() / "a.txt";
  ASSERT_TRUE(write_file_atomic(text, "一段话\n"));
  // An unfinished OCR batch: one file that could be read again and one that cannot.
  ASSERT_TRUE(ok("import_batch_list_unfinished", json::Object{{"libPath", lib}}).is_array());
  // The inserts need the batch database and its tables to exist already, so they come after the
  // list call above. The tool printing nothing is the sign that they succeeded. The second file
  // has a relative path, which makes it the one that cannot be read again.
  EXPECT_EQ(test_support::sqlite_cli(
                root / ".index/import-batches.sqlite3",
                "INSERT INTO import_batches VALUES ('b1','ocr',2,'processing',5,6,NULL);"
                "INSERT INTO import_batch_files VALUES ('b1',0,'" +
                    pdf.string() +
                    "','failed','x',NULL,1,1);"
                    "INSERT INTO import_batch_files VALUES ('b1',1,'rel.pdf','pending',NULL,NULL,"
                    "1,1);"),
            "");
  // A single reply suffices, because the re-split is the only step below that is given AI
  // arguments.
  testing::FakeOpenAiServer server({{testing::questions_reply(2)}});
  serve(server);
  const json::Object ai{{"aiProvider", deep_seek()},
                        {"aiModel", json::Value("deepseek-chat")},
                        {"aiApiKey", json::Value("sk-test")}};
  auto with_ai = [&](json::Object args) {
    for (const auto& kv : ai) args.push_back(kv);
    return args;
  };

  // In order: each row's reply shows the parts of its record the step before made.
  struct Step {
    std::string row;
    json::Object args;
    // An empty path stands for the reply itself, which is how the rows that answer with a plain
    // list are checked.
    std::vector<std::string> filled;  // paths of the reply that must not be null or empty
  };
  // The batch approval is meant to succeed for the OCR candidate o-1 and fail for the Word
  // candidate w-2, so both lists of its record are filled. The inbox is listed straight after it
  // and before o-2 is replaced, so it still shows the approved question, the failure and the
  // waiting OCR candidate.
  const std::vector<Step> steps = {
      {"import_update_pending",
       {{"libPath", lib}, {"itemId", "w-1"}, {"tex", question_source("w-1", "甲改")}},
       {"tex"}},
      {"import_approve",
       {{"libPath", lib}, {"itemId", "w-1"}, {"reassignId", false}, {"markReview", false}},
       {"qid", "file"}},
      {"inbox_batch_approve_for_review",
       {{"libPath", lib}, {"itemIds", json::Array{"o-1", "w-2"}}},
       {"succeeded", "failed"}},
      {"inbox_list", {{"libPath", lib}}, {""}},
      {"import_ocr_reprocess",
       with_ai({{"libPath", lib}, {"itemId", "o-2"}, {"action", "resplit"}}),
       {"candidates"}},
      {"import_stage_files",
       {{"libPath", lib}, {"paths", json::Array{text.string(), pdf.string()}}},
       {"candidates", "failures"}},
      {"import_batch_list_unfinished", {{"libPath", lib}}, {""}},
      {"import_batch_recovery_preview",
       {{"libPath", lib}, {"batchId", "b1"}},
       {"recoverablePaths", "skippedFiles"}},
  };
  // Kept for the whole test as the source of the declared result types, apart from the table that
  // was moved into the dispatcher.
  const std::vector<CommandEntry> table = command_table_imports();
  // The return type is spelled out because the two return statements have different types, a
  // description pointer and nullptr, from which none could be deduced.
  auto declared = [&](const std::string& name) -> const json::TypeDesc* {
    for (const CommandEntry& e : table)
      if (e.name == name) return e.result;
    return nullptr;
  };
  std::map<std::string, json::Value> replies;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.row);
    const json::TypeDesc* type = declared(step.row);
    // Without a declared type there would be nothing to compare the reply with, so a row that
    // lacks one fails here under its own message.
    ASSERT_NE(type, nullptr) << "the row declares its result";
    auto r = finished(step.row, step.args);
    ASSERT_TRUE(r->value()) << json::to_text(*r->error()).value_or("?");
    const json::Value reply = *r->value();
    // The comparison returns a description of the first disagreement or nothing, so a failure
    // prints what differs from the declared record.
    EXPECT_EQ(reply_mismatch(reply, type), std::nullopt) << json::to_text(reply).value_or("?");
    for (const std::string& key : step.filled) {
      const json::Value* part = key.empty() ? &reply : reply.find(key);
      ASSERT_NE(part, nullptr) << key;
      // Matching the type is not enough: a null or an empty list could match while its element
      // type was never exercised. This makes sure that the named parts really hold something.
      EXPECT_FALSE(part->is_null() || (part->is_array() && part->as_array().empty()) ||
                   (part->is_string() && part->as_string().empty()))
          << key << " in " << json::to_text(reply).value_or("?");
    }
    replies[step.row] = reply;
  }

  // The inbox shows the library row of the approved OCR question, the failed word candidate
  // with its error and the OCR candidate with its record.
  std::set<std::string> kinds;
  // One inbox row can add more than one kind, since the three keys are tested independently. The
  // set only records that each kind occurred somewhere in the list.
  for (const auto& row : replies["inbox_list"].as_array()) {
    if (!row.find("question_id")->is_null()) kinds.insert("library");
    if (!row.find("error")->is_null()) kinds.insert("error");
    if (!row.find("candidate")->is_null()) kinds.insert("candidate");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"library", "error", "candidate"}));

  // Completing the review of the question the batch approval wrote answers its record too.
  const std::string qid = replies["inbox_batch_approve_for_review"]
                              .find("succeeded")
                              ->as_array()[0]
                              .find("qid")
                              ->as_string();
  // The stored text is sent back unchanged as the edited one, so the row completes the review of a
  // question whose content needs no repair.
  const std::string stored = read_file_bytes(root / testing::item_path(qid)).value();
  auto done = finished("inbox_complete_review",
                       {{"libPath", lib}, {"questionId", qid}, {"editedTex", stored}});
  ASSERT_TRUE(done->value()) << json::to_text(*done->error()).value_or("?");
  EXPECT_EQ(reply_mismatch(*done->value(), declared("inbox_complete_review")), std::nullopt);
  EXPECT_EQ(*done->value()->find("qid"), json::Value(qid));
}

// A view that answers with the text the test chose once the test lets it, as the real script
// would; it remembers the thread that opened it.
class HeldViews : public WebExtractionHost {
 public:
  // Text and future are to be set before the host is registered, since a task may read them from
  // another thread as soon as a command can find the host.
  std::string text;
  std::shared_future<void> go;
  // Atomic because the task's thread counts while the test's thread reads.
  std::atomic<int> opened{0};
  std::thread::id opener;

  std::string_view extraction_script() const override { return ""; }
  // Keeps a single listener, so one extraction at a time is served; the fixed id is enough for
  // that, and unlisten ignores it.
  std::uint64_t listen_results(ResultListener l) override {
    listener_ = std::move(l);
    return 1;
  }
  void unlisten_results(std::uint64_t) override { listener_ = nullptr; }
  // Plays a whole page visit inside one call. It blocks its thread until the test releases it,
  // then delivers the result to the listener before returning, with the label both as the argument
  // and inside the event.
  std::expected<void, std::string> open_view(const WebViewRequest& r) override {
    ++opened;
    // Written before the wait. The test reads it only after the command's reply has arrived, so
    // the two accesses do not overlap.
    opener = std::this_thread::get_id();
    go.wait();
    json::Value event = json::Object{
        {"label", r.label},
        {"payload", json::Object{{"text", text}, {"images", json::Array{}}, {"title", "t"}}}};
    listener_(r.label, *json::to_text(event));
    return {};
  }
  void close_view(const std::string&) override {}

 private:
  ResultListener listener_;
};

TEST_F(ImportRowsDispatch, WebRowWaitsOffTheCallAndStagesThroughTheRegisteredViews) {
  // The page's host name, pages.test, uses a name ending reserved for testing, so the row can
  // reach the loopback page only through the client installed here.
  internal::install_web_import_client_for_test(
      build_public_http_client_for_test(30, false, false, testing::test_policy()));
  testing::TestServer pages("127.0.0.1");
  pages->Get("/q.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<article>1. 甲\n2. 乙</article>", "text/html");
  });
  const std::string url = "http://pages.test:" + std::to_string(pages.port) + "/q.html";

  // Without the shell's views the row cannot run.
  auto unregistered = finished("import_web_fetch", {{"libPath", lib()}, {"url", json::Value(url)}});
  ASSERT_TRUE(unregistered->error());
  EXPECT_EQ(unregistered->error()->as_string(),
            "state not managed for field `services` on command `import_web_fetch`. You must call "
            "`.manage()` before using this command");
  // No request reached the page, so a missing state is reported before the import starts any work.
  EXPECT_EQ(pages.hits.load(), 0);

  auto views = std::make_shared<HeldViews>();
  views->text = "1. 甲\n2. 乙";
  // Holds the view back until the test has looked at the open call. If an assertion ends the test
  // early, destroying the unset promise also makes the future ready, so the view is not left
  // waiting.
  std::promise<void> release;
  views->go = release.get_future().share();
  // Cast to the interface, because states are found by their type: registered as HeldViews, it
  // would not be what the row asks for.
  ASSERT_TRUE(states->manage(std::shared_ptr<WebExtractionHost>(views)));
  testing::FakeOpenAiServer server({{testing::questions_reply(2)}});
  serve(server);

  auto r = call("import_web_fetch", json::Object{{"libPath", lib()},
                                                 {"url", json::Value(url)},
                                                 {"aiProvider", deep_seek()},
                                                 {"aiModel", json::Value("deepseek-chat")},
                                                 {"aiApiKey", json::Value("sk-test")}});
  // The call returned while the view still holds its result.
  EXPECT_EQ(r->count(), 0u);
  // From here on the view can deliver its text. Anything that has to be observed while the command
  // is still pending must come before this line.
  release.set_value();
  ASSERT_TRUE(r->wait());
  ASSERT_TRUE(r->value()) << json::to_text(*r->error()).value_or("?");
  EXPECT_EQ(views->opened.load(), 1);
  // The view ran on another thread than the caller's, which is what allows it to block without
  // holding up the call.
  EXPECT_NE(views->opener, std::this_thread::get_id());
  const json::Value staged = *r->value();
  ASSERT_EQ(staged.as_array().size(), 2u);
  for (const auto& c : staged.as_array()) {
    EXPECT_EQ(c.find("source_type")->as_string(), "web-ai");
    // The candidates name the page's address as their source, not the label of the view that read
    // it.
    EXPECT_EQ(c.find("source_ref")->as_string(), url);
    EXPECT_TRUE(has_flag(c, "SEMANTIC_DEDUP_UNAVAILABLE")) << json::to_text(c).value_or("?");
  }

  // An address that is not http(s) fails before any view opens.
  auto refused =
      finished("import_web_fetch", {{"libPath", lib()}, {"url", json::Value("ftp://x")}});
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->find("code")->as_string(), "E-CMD-IMPORT-WEB_FETCH");
  // Still the one view from the successful import, so the address was refused before the host was
  // asked.
  EXPECT_EQ(views->opened.load(), 1);
}

TEST_F(ImportRowsDispatch, OcrImportRowsReadTheirInputOnThePoolAndRefuseAnEmptyBatch) {
  // A fragment of JSON text without braces, spliced into the inputs below, which add their own
  // file key, the comma and the closing brace.
  const std::string common =
      R"("libPath":")" + data.path().string() +
      R"(","ocrProvider":{"kind":"mineru_saas"},"aiProvider":{"kind":"deep_seek"},)"
      R"("aiModel":"deepseek-chat")";
  // A null AI provider is refused by the argument reader, before the runner starts.
  auto null_ai =
      finished("ocr_import",
               {{"input", json::parse(R"({"filePath":"/a.pdf","libPath":"/l","ocrProvider":)"
                                      R"({"kind":"mineru_saas"},"aiProvider":null,"aiModel":"m"})")
                              .value()}});
  ASSERT_TRUE(null_ai->error());
  // The phrase is searched for anywhere in the error's text, since the reader wraps it in its own
  // words about the input.
  EXPECT_NE(json::to_text(*null_ai->error()).value_or("").find("adjacently tagged enum Provider"),
            std::string::npos)
      << json::to_text(*null_ai->error()).value_or("?");
  // A file that does not exist: the runner's own failure, answered from the blocking pool.
  auto missing = finished(
      "ocr_import", {{"input", json::parse(R"({"filePath":")" + (data.path() / "无.pdf").string() +
                                           R"(",)" + common + "}")
                                   .value()}});
  ASSERT_TRUE(missing->error());
  // The input itself is well formed, so the failure has the OCR code and not the form of an
  // argument error.
  EXPECT_EQ(missing->error()->find("code")->as_string(), "E-CMD-OCR-FAILED");
  // An empty batch would stay "processing" for ever: refused before a batch row exists.
  auto empty = finished("ocr_import_batch",
                        {{"input", json::parse(R"({"filePaths":[],)" + common + "}").value()}});
  ASSERT_TRUE(empty->error());
  EXPECT_EQ(empty->error()->find("code")->as_string(), "E-CMD-IO");
  EXPECT_EQ(empty->error()->find("detail")->as_string(),
            "批量 OCR 导入至少需要一个文件，filePaths 为空");
  // The batch database is created on demand, so its absence proves that no batch was recorded. It
  // also shows that the single import that failed just before left no batch behind.
  EXPECT_FALSE(std::filesystem::exists(data.path() / ".index" / "import-batches.sqlite3"));
}

// The OCR import rows through both tables against the loopback MinerU and chat fakes, with the
// states the programs register: each answers its summary from the blocking pool, and the
// dispatcher's reply check compares it with the row's declared result.
class OcrRowsDispatch : public testing::OcrRunAgainstFakes {
 protected:
  void SetUp() override {
    // The fakes must be up before the dispatcher is built on top of them. This class repeats the
    // wiring of CommandTableImportsDispatch because its base is already the OCR fixture. In SetUp
    // the fatal checks are allowed, and one that fails keeps the test body from running without a
    // dispatcher.
    OcrRunAgainstFakes::SetUp();
    CommandStateInputs inputs;
    inputs.config_dir = config.path();
    inputs.app = app;
    ASSERT_TRUE(register_command_states(*states, std::move(inputs)));
    register_command_states_imports(*states);
    auto table = command_table_library();
    append_command_table_imports(table);
    auto d = Dispatcher::create(std::move(table), states, runtime);
    ASSERT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }
  json::Value finished(std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({name, std::move(args), r}));
    // An OCR run goes through several requests to the fakes, so it is given up to 120 seconds.
    // When no answer comes, the null returned below makes the caller's is_object assertion end the
    // test.
    EXPECT_TRUE(r->wait(std::chrono::seconds(120))) << name;
    if (!r->value()) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return nullptr;
    }
    return *r->value();
  }
  // The input's keys beside the files.
  json::Object common() const {
    return {{"libPath", json::Value(root_.string())},
            {"ocrProvider", json::parse(R"({"kind":"custom","name":"本机"})").value()},
            {"ocrApiKey", json::Value("tok")},
            {"aiProvider", json::parse(R"({"kind":"deep_seek"})").value()},
            {"aiModel", json::Value("deepseek-chat")},
            {"aiApiKey", json::Value("sk-test")}};
  }

  kovrin::testing::TempDir config;
  std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  // Same order rule as in the first dispatch fixture: the pool before the runtime that uses it,
  // and the dispatcher last so that it is destroyed first.
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(OcrRowsDispatch, ImportRowsAnswerTheirSummaries) {
  kovrin::testing::TempDir home;
  // Outside the prepared keyring session the test only starts its own re-run and returns; the
  // steps below are executed in that re-run, where in_rerun is true. The temporary home is created
  // first because the session is given its path.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());
  document("row", testing::exercise_pages(2, "B"));
  chat(testing::echo_script(0));

  // The row takes one argument named input that holds the whole record, so the file key is added
  // to the common keys before the object is wrapped.
  json::Object one = common();
  one.emplace_back("filePath", json::Value(input_.file_path));
  const json::Value single = finished("ocr_import", json::Object{{"input", std::move(one)}});
  // Fatal, because the helper returns null after a failure and the lines below look up keys in the
  // object.
  ASSERT_TRUE(single.is_object());
  EXPECT_EQ(single.find("candidates")->as_array().size(), 2u);
  EXPECT_EQ(json::to_text(*single.find("contentPageIndices")).value(), "[0,1,2]");

  json::Object two = common();
  // The second path does not exist. In the single row a missing file is an error of the whole
  // command, but in a batch it must not spoil the reply or the file beside it.
  two.emplace_back("filePaths", json::Array{json::Value(input_.file_path),
                                            json::Value((dir_.path() / "缺失.pdf").string())});
  const json::Value batch = finished("ocr_import_batch", json::Object{{"input", std::move(two)}});
  ASSERT_TRUE(batch.is_object());
  const json::Array& files = batch.find("files")->as_array();
  ASSERT_EQ(files.size(), 2u);
  // The files are reported in the order they were given. The finished one carries a null error,
  // the missing one a text, and the batch as a whole still answers with a value.
  EXPECT_EQ(files[0].find("status")->as_string(), "done");
  EXPECT_TRUE(files[0].find("error")->is_null());
  EXPECT_EQ(files[1].find("status")->as_string(), "failed");
  EXPECT_TRUE(files[1].find("error")->is_string());
}

}  // namespace
}  // namespace kovrin::app
