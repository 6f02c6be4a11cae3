// The save command with the plug-ins of the plug-in state on "question.beforeSave": run through
// the command's own row, with C plug-ins built for WASI.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/index/storage.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "app/plugin/plugin_instances.hpp"
#include "app/plugin/testing/plugin_fixtures.hpp"
#include "app/save/command_rows.hpp"
#include "app/save/save.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::c_test_plugin;
using testing::install_test_plugin;
using testing::read_file;
using testing::write_file;

// Builds the whole file text, so one call gives what a save sends and another what the file must
// hold after it; a test then compares complete files rather than fragments.
std::string question(std::string_view id, std::string_view body) {
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) +
         "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n" +
         std::string(body) + "\n\\end{question}\n";
}

// Relative to the library root. The same string is the path on disk and the key in the index, and
// the two must agree for a save to find the file.
std::string key_of(std::string_view id) { return "items/" + std::string(id) + ".q/source.kvq"; }

class SaveWithPlugins : public ::testing::Test {
 protected:
  // The order matters: the file is written before it is indexed, and the filled index is moved
  // into the search state last, because a save finds the question's file through that loaded
  // index.
  void SetUp() override {
    fs::create_directories(dir.path() / "lib");
    auto made = create_library_at((dir.path() / "lib").string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    lib = made->path;
    const std::string text = question("q-1", "旧题干");
    write_file(fs::path(lib) / key_of("q-1"), text);
    auto index = open_library_index(lib);
    ASSERT_TRUE(index.has_value()) << index.error();
    std::vector<std::string> texts;
    push_if_question_source(text, texts);
    ASSERT_TRUE(reindex_file(*index, fs::path(lib) / key_of("q-1"), key_of("q-1"), text, texts));
    **search->lock() = std::move(*index);
    plugins->plugins_dir = dir.path() / "plugins";
    plugins->dev_mode = true;
    // Both states are handed over as shared pointers, so a test can still install plug-ins or turn
    // dev_mode off afterwards and the command sees the change.
    states.manage(search);
    states.manage(plugins);
  }

  // The save_question row, run as the dispatcher runs it; its one answer.
  std::shared_ptr<test_support::RecordingResponder> save(const std::string& content) {
    CommandRegistry registry;
    register_save_commands(registry);
    auto rows = registry.entries();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [](const CommandEntry& e) { return e.name == "save_question"; });
    auto r = std::make_shared<test_support::RecordingResponder>();
    // An ASSERT cannot be used here, since it needs a function returning void. The failure is
    // recorded and the unanswered responder goes back to the caller.
    if (row == rows.end()) {
      ADD_FAILURE() << "no save_question row";
      return r;
    }
    row->run(CommandCall{"save_question",
                         json::Object{{"id", "q-1"}, {"content", content}, {"libPath", lib}}, r},
             states);
    // Blocks until the answer is there, so a caller that times save() measures the hooks as well.
    EXPECT_TRUE(r->wait());
    return r;
  }

  std::string stored() const { return read_file(fs::path(lib) / key_of("q-1")); }

  // Joins code and detail as "code: detail". A member that is missing or not a string shows as
  // "?", so a malformed error fails a comparison instead of crashing the test.
  static std::string error_text(const test_support::RecordingResponder& r) {
    auto e = r.error();
    if (!e) return "(no error)";
    const json::Value* code = e->find("code");
    const json::Value* detail = e->find("detail");
    return (code && code->is_string() ? code->as_string() : "?") + ": " +
           (detail && detail->is_string() ? detail->as_string() : "?");
  }

  // Declared first and therefore destroyed last, after the index and the plug-in state that work
  // on paths below it.
  kovrin::testing::TempDir dir;
  std::string lib;
  std::shared_ptr<SearchState> search = std::make_shared<SearchState>();
  std::shared_ptr<PluginState> plugins = std::make_shared<PluginState>();
  ManagedStates states;
};

TEST_F(SaveWithPlugins, TwoPluginsRewriteTheSourceInIdOrderAndTheSecondOneIsStored) {
  std::string why;
  const fs::path a = c_test_plugin("a_plug", &why);
  ASSERT_FALSE(a.empty()) << why;
  const fs::path b = c_test_plugin("b_plug", &why);
  ASSERT_FALSE(b.empty()) << why;
  // b-plug is installed before a-plug on purpose: running in install order would end in " B A", so
  // the expected " A B" proves the order by id and that the second plug-in gets the first one's
  // output.
  install_test_plugin(*plugins, "b-plug", b, {"question.beforeSave"});
  install_test_plugin(*plugins, "a-plug", a, {"question.beforeSave"});

  auto r = save(question("q-1", "新题干"));
  ASSERT_TRUE(r->value().has_value()) << error_text(*r);
  EXPECT_EQ(stored(), question("q-1", "新题干 A B"));
}

TEST_F(SaveWithPlugins, DeveloperModeOffSavesTheTextAsSentEvenWithoutTheModule) {
  std::string why;
  const fs::path a = c_test_plugin("a_plug", &why);
  ASSERT_FALSE(a.empty()) << why;
  const InstalledPlugin p = install_test_plugin(*plugins, "a-plug", a, {"question.beforeSave"});
  // With the module gone, a save that still tried to run the plug-in would have nothing to load,
  // so success shows that the hook was skipped.
  fs::remove(p.install_dir / "plugin.wasm");
  plugins->dev_mode = false;
  auto r = save(question("q-1", "新题干"));
  ASSERT_TRUE(r->value().has_value()) << error_text(*r);
  EXPECT_EQ(stored(), question("q-1", "新题干"));
}

TEST_F(SaveWithPlugins, ASpinningPluginTimesOutAfterFiveSecondsAndTheNextSaveRunsAFreshInstance) {
  std::string why;
  const fs::path spin = c_test_plugin("spin_plugin", &why);
  ASSERT_FALSE(spin.empty()) << why;
  install_test_plugin(*plugins, "a-plug", spin, {"question.beforeSave"});

  // Taken right before the save, on a clock that does not jump. The bounds below say that the call
  // is not cut off before its 5 s and that stopping it costs at most 0.6 s more.
  const auto start = std::chrono::steady_clock::now();
  auto r = save(question("q-1", "SPIN"));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(error_text(*r),
            "E-PLUGIN-TIMEOUT: 插件 a-plug 调用 question_before_save 超时（超过 5s）：timeout");
  EXPECT_GE(seconds, 5.0);
  EXPECT_LE(seconds, 5.6);
  // The hook runs before the write, so a timeout leaves the old text in the file.
  EXPECT_EQ(stored(), question("q-1", "旧题干"));

  // The instance stopped mid-call would refuse ("state left mid-update"); a fresh one saves.
  auto next = save(question("q-1", "新题干"));
  ASSERT_TRUE(next->value().has_value()) << error_text(*next);
  EXPECT_EQ(stored(), question("q-1", "新题干"));
}

// The window calls the save through the dispatcher: the call comes back at once and the hooks
// run on the blocking pool, however long they take; the answer follows when they end.
TEST_F(SaveWithPlugins, TheDispatcherAnswersASaveOffTheCallersThread) {
  std::string why;
  const fs::path spin = c_test_plugin("spin_plugin", &why);
  ASSERT_FALSE(spin.empty()) << why;
  install_test_plugin(*plugins, "a-plug", spin, {"question.beforeSave"});
  // The runtime refers to the pool and the dispatcher to the runtime. Declared in this order, they
  // are destroyed in reverse, so none outlives what it uses.
  BlockingPool blocking;
  AsyncRuntime runtime{1, blocking};
  CommandRegistry registry;
  register_save_commands(registry);
  // The deleter does nothing because the fixture owns the states; the dispatcher is local to the
  // test and is gone before them.
  auto dispatcher =
      Dispatcher::create(std::move(registry).take(),
                         std::shared_ptr<const ManagedStates>(&states, [](auto*) {}), runtime);
  ASSERT_TRUE(dispatcher) << dispatcher.error();
  auto r = std::make_shared<test_support::RecordingResponder>();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      (*dispatcher)
          ->invoke_handler(CommandCall{
              "save_question",
              json::Object{{"id", "q-1"}, {"content", question("q-1", "SPIN")}, {"libPath", lib}},
              r}));
  const auto returned = std::chrono::steady_clock::now() - start;
  // Half a second is far below the plug-in's 5 s limit, so a hook run on the calling thread could
  // not pass.
  EXPECT_LT(returned, std::chrono::milliseconds(500));
  EXPECT_EQ(r->count(), 0u) << "answered inside the caller's call";
  // Thirty seconds is just a ceiling that keeps a lost answer from hanging the test; the answer is
  // due after about five.
  ASSERT_TRUE(r->wait(std::chrono::seconds(30)));
  EXPECT_EQ(error_text(*r),
            "E-PLUGIN-TIMEOUT: 插件 a-plug 调用 question_before_save 超时（超过 5s）：timeout");
}

}  // namespace
}  // namespace kovrin::app
