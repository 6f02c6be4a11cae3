// The exam, template, handout and media rows called once each through the real dispatcher on
// one small library, in the order the editor uses them: every call must answer with a value
// (run under the reply check, each value is also held against the row's declared result).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/command_table_imports/command_table_imports.hpp"
#include "app/command_table_library/command_states.hpp"
#include "app/command_table_library/command_table_library.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/event_auth/testing/recording_app.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingResponder;

// The rows this test calls; each must declare what it answers.
const std::set<std::string> kRows = {
    "compose_exam",
    "save_exam_draft",
    "load_exam_draft",
    "list_exam_drafts",
    "list_exam_archives",
    "list_exam_templates",
    "load_exam_template",
    "save_exam_template",
    "render_exam_preview",
    "render_exam_pdf",
    "render_exam_pdf_from_source",
    "export_exam_bundle",
    "compose_handout",
    "load_handout",
    "render_handout_pdf",
    "ingest_media",
    "ensure_media_db",
    "scan_media_integrity",
    "start_media_server",
    "stop_media_server",
    "media_server_status",
};

// Starts from the library table and lets the second module append its rows to the same vector. A
// dispatcher built on this needs the states of both modules, which is why the fixture registers
// both sets.
std::vector<CommandEntry> both_tables() {
  auto table = command_table_library();
  append_command_table_imports(table);
  return table;
}

// A row passes with a described result type or with a result form of null, which says outright
// that there is no value to describe.
TEST(ExamAndMediaRows, EachDeclaresItsResult) {
  std::set<std::string> seen;
  for (const CommandEntry& e : both_tables()) {
    // The combined table also holds rows this test does not call; they are skipped here and not
    // judged.
    if (!kRows.contains(std::string(e.name))) continue;
    seen.insert(std::string(e.name));
    EXPECT_TRUE(e.result != nullptr || e.result_form == ResultForm::null)
        << e.name << " answers a value of unknown type";
  }
  // The loop alone would pass over a name in kRows that no table has. Comparing the sets turns
  // such a renamed or dropped row into a failure.
  EXPECT_EQ(seen, kRows);
}

// Members are built in the order declared, before the constructor body uses them, and destroyed in
// reverse. The dispatcher therefore goes before the runtime, the runtime before the pool it refers
// to, and the two temporary folders last.
class ExamAndMediaRowsDispatch : public ::testing::Test {
 protected:
  ExamAndMediaRowsDispatch() {
    CommandStateInputs inputs;
    inputs.config_dir = config.path();
    inputs.app = app;
    // Taken from the source tree, so the test does not depend on the folder it is started from.
    inputs.exam_zh_dir = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
    // The result is false when no telemetry state could be opened; the other states are registered
    // even then.
    EXPECT_TRUE(register_command_states(*states, std::move(inputs)));
    register_command_states_imports(*states);
    auto d = Dispatcher::create(both_tables(), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  kovrin::testing::TempDir config;
  kovrin::testing::TempDir data;
  std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  // Holds on to the pool given here, so `blocking` has to stay declared above it.
  AsyncRuntime runtime{2, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(ExamAndMediaRowsDispatch, EveryRowAnswersAValue) {
  render_testing::RenderLibrary lib(data.path() / "lib");
  lib.add_question("q-1", "已知 $x=1$，求 $x+1$。");
  lib.add_question("q-2", "计算 $2+3$。");
  const json::Value root(lib.root().string());
  // Both plans name only questions added above. They carry different exam ids, and each is used
  // for one kind of record: draft-1 is saved as a draft, exam-1 is composed.
  const json::Value plan =
      exam_plan_wire_value(lib.plan("exam-1", {{"一、解答题", {{"q-1", 5}, {"q-2", 7}}}}));
  json::Value draft_plan = exam_plan_wire_value(lib.plan("draft-1", {{"一", {{"q-1", 3}}}}));
  const fs::path media = data.path() / "figure.png";
  // Only the eight-byte PNG signature is genuine and plain text follows it, so ingest_media has to
  // give its value for a file that cannot be decoded as a picture.
  kovrin::testing::write_file(media, "\x89PNG\r\n\x1a\nnot really an image");
  // The example block points at q-1 in the library, and the id h-1 is what the load and render
  // steps ask for later.
  const json::Value handout =
      json::parse(
          R"({"documentKind":"handout","documentId":"h-1","title":"函数",)"
          R"("subject":"数学","answerDisplay":"appendix","showSource":true,)"
          R"("showDifficulty":false,"blocks":[{"kind":"cover"},)"
          R"({"kind":"heading","text":"一、函数","level":1},{"kind":"example","qid":"q-1"}]})")
          .value();

  std::map<std::string, json::Value> got;
  // Copies one field out of an earlier reply, or gives a default value when the field is absent.
  // Indexing `got` inserts an empty entry for a row not called yet, so a step that supplies a
  // field must stand before the step that reads it.
  const auto from = [&](const std::string& row, const std::string& key) {
    const json::Value* v = got[row].find(key);
    return v != nullptr ? *v : json::Value();
  };
  using Args = std::function<json::Value()>;
  // Wraps arguments known in advance in a callable, so they can share one list with arguments that
  // depend on earlier replies.
  const auto fixed = [](json::Value v) -> Args { return [v] { return v; }; };
  // A vector keeps the written order, which matters: drafts are saved before they are loaded,
  // exams composed before they are rendered, and the media server is asked for its status between
  // start and stop. The lambdas run when the loop reaches their step, not while the list is built
  // and `got` is still empty.
  const std::vector<std::pair<std::string, Args>> steps = {
      {"save_exam_draft", fixed(json::Object{{"libraryRoot", root}, {"plan", draft_plan}})},
      {"load_exam_draft",
       [&] {
         // Uses the id from the save reply instead of repeating draft-1, so the step follows
         // whatever id the save answered with.
         return json::Object{{"libraryRoot", root}, {"draftId", from("save_exam_draft", "examId")}};
       }},
      {"list_exam_drafts", fixed(json::Object{{"libraryRoot", root}})},
      {"compose_exam", fixed(json::Object{{"libraryRoot", root}, {"plan", plan}})},
      {"list_exam_archives", fixed(json::Object{{"libraryRoot", root}})},
      {"save_exam_template",
       fixed(json::Object{{"libraryRoot", root},
                          {"id", "my-layout"},
                          {"wire", json::Object{{"name", "我的版式"},
                                                {"paper", "a3"},
                                                {"sealline", true},
                                                {"scenario", "workbook"},
                                                {"defaultVariant", "teacher"},
                                                {"titlePreset", "compact"}}},
                          {"createOnly", true}})},
      {"list_exam_templates", fixed(json::Object{{"libraryRoot", root}})},
      {"load_exam_template", fixed(json::Object{{"libraryRoot", root}, {"id", "my-layout"}})},
      {"render_exam_preview",
       fixed(json::Object{{"libraryRoot", root}, {"sessionId", "s-1"}, {"plan", plan}})},
      {"render_exam_pdf",
       [&] {
         // Needs the reply of compose_exam; the empty options object leaves each option to the
         // row.
         return json::Object{{"libraryRoot", root},
                             {"examId", from("compose_exam", "examId")},
                             {"opts", json::Object{}}};
       }},
      {"render_exam_pdf_from_source",
       [&] {
         // Feeds back the source the previous render returned. If that reply has no string under
         // texSource, a minimal document takes its place, so the row has something to render in
         // both cases.
         return json::Object{{"libraryRoot", root},
                             {"examId", from("compose_exam", "examId")},
                             {"sourceTex", from("render_exam_pdf", "texSource").is_string()
                                               ? from("render_exam_pdf", "texSource")
                                               : json::Value("\\documentclass{article}\n"
                                                             "\\begin{document}题\\end{document}\n")}};
       }},
      {"export_exam_bundle",
       [&] {
         // Bundles the PDF made by render_exam_pdf. The missing TeX path is sent as an explicit
         // null, and the archive is written inside the temporary data folder.
         return json::Object{{"libraryRoot", root},
                             {"pdfPath", from("render_exam_pdf", "pdfPath")},
                             {"texPath", nullptr},
                             {"destinationPath", (data.path() / "bundle.zip").string()}};
       }},
      {"compose_handout", fixed(json::Object{{"libraryRoot", root}, {"plan", handout}})},
      {"load_handout", fixed(json::Object{{"libraryRoot", root}, {"documentId", "h-1"}})},
      {"render_handout_pdf", fixed(json::Object{{"libraryRoot", root}, {"documentId", "h-1"}})},
      {"ingest_media", fixed(json::Object{{"library", root},
                                          {"questionId", "q-1"},
                                          {"sourcePath", media.string()},
                                          {"logicalName", "figure.png"}})},
      {"ensure_media_db", fixed(json::Object{{"library", root}})},
      {"scan_media_integrity", fixed(json::Object{{"library", root}})},
      {"start_media_server", fixed(json::Object{{"library", root}})},
      {"media_server_status", fixed(json::Object{})},
      {"stop_media_server", fixed(json::Object{})},
  };

  std::set<std::string> called;
  for (const auto& [name, args] : steps) {
    auto r = std::make_shared<RecordingResponder>();
    // ASSERT ends the whole test at the first failing step, because later steps would otherwise
    // build their arguments from a reply that never came.
    ASSERT_TRUE(dispatcher->invoke_handler({name, args(), r})) << name;
    // Rows may answer from another thread after invoke_handler has returned, so the reply is
    // awaited before it is read.
    ASSERT_TRUE(r->wait(std::chrono::seconds(120))) << name << " did not answer";
    auto v = r->value();
    ASSERT_TRUE(v) << name << " failed: "
                   << (r->error() ? json::to_text(*r->error()).value_or("?") : "no value");
    // Has to be stored before the next round, whose args() may read it.
    got[name] = *v;
    called.insert(name);
  }
  // Fails both for a row in kRows without a step and for a step whose name is not in kRows.
  EXPECT_EQ(called, kRows);

  // The replies hang together: the loaded draft is the saved one, the status is the running
  // server, and the stored handout loads back as composed.
  EXPECT_EQ(from("load_exam_draft", "examId"), from("save_exam_draft", "examId"));
  ASSERT_TRUE(got["list_exam_drafts"].is_array());
  // One draft was saved before this list was taken, and the same holds below for the one composed
  // exam.
  EXPECT_EQ(got["list_exam_drafts"].as_array().size(), 1u);
  ASSERT_TRUE(got["list_exam_archives"].is_array());
  EXPECT_EQ(got["list_exam_archives"].as_array().size(), 1u);
  EXPECT_EQ(from("load_exam_template", "scenario"), json::Value("workbook"));
  // Compares the whole values: with nothing between the two calls, the status must repeat exactly
  // what starting the server answered.
  EXPECT_EQ(got["media_server_status"], got["start_media_server"]);
  EXPECT_TRUE(got["stop_media_server"].is_null());
  EXPECT_EQ(from("load_handout", "documentId"), json::Value("h-1"));
  EXPECT_EQ(from("ingest_media", "logicalName"), json::Value("figure.png"));
}

}  // namespace
}  // namespace kovrin::app
