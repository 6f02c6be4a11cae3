/*
 * Sends real calls through a Dispatcher holding only the drive-conflict rows, against a library on
 * disk that each test builds afresh. The fixture prepares the files and index, hands the state to
 * the dispatcher, and offers helpers to make a call and to compare its answer with the row. One
 * test runs every command and checks the answers and the resulting files; the other sends
 * unreadable arguments and checks that nothing was touched.
 */
#include "app/drive_conflicts/command_rows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/reply_check.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/index/storage.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::question_source;

// The rows through a dispatcher, on a library holding one copy of each kind and one deleted
// question: every answer must be what the row declares, so that the interface's generated
// types describe what it receives.
class DriveConflictRows : public testing::QuestionLibrary {
 protected:
  void SetUp() override {
    testing::QuestionLibrary::SetUp();
    put("q-1", question_source("q-1", "正本"));
    write_file(root / "items/q-1.q/source (冲突副本).kvq", question_source("q-1", "副本"));
    write_file(root / "items/q-1.q/assets/p.png", "mine");
    write_file(root / "items/q-1.q/assets/p (conflict).png", "theirs");
    // No items/q-2.q is created beside this copy, and the question inside carries the id q-3, not
    // the q-2 of its directory name.
    write_file(root / "items/q-2 (conflict).q/source.kvq", question_source("q-3"));
    scan();
    // The question is indexed while its file exists and the file is removed afterwards, with no
    // new scan. The index therefore still knows gone.kvq while the disk does not, which is what
    // makes it a recoverable deletion.
    const std::string gone = std::string(trim(question_source("q-gone", "删掉的")));
    write_file(root / "gone.kvq", gone);
    ASSERT_TRUE(reindex_file(index(), root / "gone.kvq", "gone.kvq", gone, std::vector{gone}));
    fs::remove(root / "gone.kvq");

    // The managed state has to be a shared_ptr, so the fixture's content is moved into a new one.
    // From here on the fixture's own `state` is moved from, and tests should reach the library
    // through the dispatcher or the files.
    auto shared = std::make_shared<SearchState>();
    **shared->lock() = std::move(**state.lock());
    auto states = std::make_shared<ManagedStates>();
    states->manage(shared);
    CommandRegistry registry;
    register_drive_conflict_commands(registry);
    auto made = Dispatcher::create(std::move(registry).take(), states, runtime);
    ASSERT_TRUE(made) << made.error();
    dispatcher = std::move(*made);
  }

  std::shared_ptr<test_support::RecordingResponder> call(const std::string& name,
                                                         const std::string& args) {
    auto r = std::make_shared<test_support::RecordingResponder>();
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(dispatcher->invoke_handler({name, json::parse(args).value(), r})) << name;
    EXPECT_TRUE(r->wait());
    return r;
  }

  // The answer conforms to the row: a value of its result type, or an error among its codes.
  void expect_declared(const std::string& name, const test_support::RecordingResponder& r) {
    const CommandEntry* row = dispatcher->find(name);
    ASSERT_NE(row, nullptr);
    // Calls the two mismatch functions itself, so the comparison happens even when
    // KOVRIN_CHECK_REPLIES is off.
    if (auto v = r.value()) {
      EXPECT_EQ(reply_mismatch(*v, row->result), std::nullopt) << name;
    } else {
      // No value can also mean no answer at all or a bytes answer; both stop here before the error
      // is dereferenced.
      ASSERT_TRUE(r.error()) << name;
      EXPECT_EQ(refusal_mismatch(*r.error(), row->codes, row->text_errors), std::nullopt)
          << name << ": " << json::to_text(*r.error()).value();
    }
  }

  // Order matters: members are destroyed from the last up, so the dispatcher goes before the
  // runtime it was given, and the runtime before its pool.
  BlockingPool blocking;
  AsyncRuntime runtime{1, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

// Quotes and escapes a question's source so that it can be spliced into a JSON text as a string
// value.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

TEST_F(DriveConflictRows, EveryAnswerIsWhatItsRowDeclares) {
  struct Case {
    std::string name, args;
    bool ok;
  };
  // All cases share one library and run in order. The refused calls come before the ones that
  // change the same items: `keep` "x" must leave the asset copy in place for the later "theirs",
  // and the directory copy must survive two refusals to be discarded at the end. The merged text
  // for q-1 is refused with a source whose id is q-9.
  const Case cases[] = {
      {"list_conflicts", "{}", true},
      {"get_conflict", R"({"id":"items/q-1.q/source (冲突副本).kvq"})", true},
      {"get_conflict", R"({"id":"../x"})", false},
      {"list_recoverable_deletions", "{}", true},
      {"resolve_dir_conflict", R"({"id":"items/q-2 (conflict).q","keep":"copy"})", false},
      {"resolve_dir_conflict", R"({"id":"items/q-2 (conflict).q","keep":"both"})", false},
      {"resolve_asset_conflict", R"({"id":"items/q-1.q/assets/p (conflict).png","keep":"x"})",
       false},
      {"resolve_conflict",
       R"({"id":"items/q-1.q/source (冲突副本).kvq","mergedText":)" +
           json_text(question_source("q-9")) + "}",
       false},
      {"restore_from_backup", R"({"id":"gone.kvq"})", true},
      {"dismiss_deletion", R"({"id":"gone.kvq","permanent":false})", true},
      {"resolve_asset_conflict", R"({"id":"items/q-1.q/assets/p (conflict).png","keep":"theirs"})",
       true},
      {"discard_conflict_copy", R"({"id":"items/q-2 (conflict).q"})", true},
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args);
    // A command that resolves with JSON null still has a value here, so this separates success
    // from refusal and not full from empty.
    EXPECT_EQ(r->value().has_value(), c.ok) << c.name << " " << c.args;
    expect_declared(c.name, *r);
  }
  // Keeping "theirs" put the copy's bytes under the original name, and the dismissal was recorded
  // as the id on a line of its own.
  EXPECT_EQ(read_file(root / "items/q-1.q/assets/p.png"), "theirs");
  EXPECT_EQ(read_file(root / ".index/deletions-dismissed"), "gone.kvq\n");
}

TEST_F(DriveConflictRows, ArgumentsThatDoNotReadAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string name, args, key;
  };
  // Every other argument in a case is well formed, so the key named in the error can only be the
  // intended one.
  const Case cases[] = {
      {"dismiss_deletion", R"({"id":"gone.kvq","permanent":"yes"})", "permanent"},
      {"dismiss_deletion", R"({"id":"gone.kvq"})", "permanent"},
      {"resolve_conflict", R"({"id":"items/q-1.q/source (冲突副本).kvq"})", "mergedText"},
      {"resolve_dir_conflict", R"({"keep":"copy"})", "id"},
      {"restore_from_backup", R"({"id":7})", "id"},
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r->error()) << c.name << " " << c.args;
    const std::string text = json::to_text(*r->error()).value();
    EXPECT_NE(text.find("invalid args `" + c.key + "` for command `" + c.name + "`"),
              std::string::npos)
        << text;
  }
  // SetUp leaves neither file behind, so finding one would mean that a dismissal or a restore had
  // run despite its bad arguments.
  EXPECT_FALSE(fs::exists(root / ".index/deletions-dismissed"));
  EXPECT_FALSE(fs::exists(root / "gone.kvq"));
}

}  // namespace
}  // namespace kovrin::app
