// A library the program cannot write (a read-only share, another user's folder) is still
// loaded and searched through the window's command rows, from its index as it stands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "app/command_table_library/command_states.hpp"
#include "app/command_table_library/command_table_library.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/event_auth/testing/recording_app.hpp"
#include "app/index/build.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/library/descriptor.hpp"
#include "base/json/writer.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::RecordingResponder;

// Carries the library's path from the outer process, which builds the library, to the rerun, which
// can only read it.
constexpr const char* kLibraryVariable = "KOVRIN_TEST_READ_ONLY_LIBRARY";

// How the library is made one that the test cannot write.
enum class Unwritable {
  // Folders without write permission; as root the test runs again as the unprivileged user
  // 65534, for whom the root-owned library is read-only.
  Permissions,
  // A read-only bind mount of the library in a mount namespace of its own, as a read-only
  // share is.
  ReadOnlyMount,
};

// Type and subject are the same for both questions, so the word searched for later can match only
// through the body given here.
std::string qsource(std::string_view id, std::string_view body) {
  return testutil::question({"id: " + std::string(id), "type: 解答题", "subject: 数学"},
                            "\\begin{question}\n" + std::string(body) + "\n\\end{question}\n");
}

// Takes names only, and only those directly inside .index, so comparing two sets shows a file that
// was added or removed, such as a journal left beside a database.
std::set<std::string> index_files(const fs::path& lib) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(lib / ".index"))
    names.insert(e.path().filename().string());
  return names;
}

// The rows as the window calls them, on the library named by kLibraryVariable.
void scan_and_search_through_the_rows() {
  // A path cannot be built from a null pointer, so this function is called only in the rerun, for
  // which the outer process sets the variable.
  const fs::path lib = std::getenv(kLibraryVariable);
  // The test means nothing where the library can be written after all.
  ASSERT_NE(::access(lib.c_str(), W_OK), 0) << lib;
  // The index folder has write bits of its own: were it still writable, files could be made inside
  // it although the library folder above refuses them.
  ASSERT_NE(::access((lib / ".index").c_str(), W_OK), 0);

  // Made by the rerun itself, so it belongs to the user the rerun runs as and stays writable while
  // the library is not.
  kovrin::testing::TempDir config;
  auto app = std::make_shared<test_support::RecordingApp>();
  auto states = std::make_shared<ManagedStates>();
  CommandStateInputs inputs;
  inputs.config_dir = config.path();
  inputs.app = app;
  ASSERT_TRUE(register_command_states(*states, std::move(inputs)));
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  auto dispatcher = Dispatcher::create(command_table_library(), states, runtime);
  ASSERT_TRUE(dispatcher) << dispatcher.error();
  // There is no wait between the call and the count, so this helper suits only rows that answer
  // before invoke_handler returns. A failure is recorded and null comes back, which the callers'
  // array checks then refuse.
  auto call = [&](std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE((*dispatcher)->invoke_handler({name, std::move(args), r}));
    EXPECT_EQ(r->count(), 1u) << name;
    if (!r->value()) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return json::Value(nullptr);
    }
    return *r->value();
  };

  call("scan_library", json::Object{{"path", lib.string()}});
  std::vector<test_support::Sent> results;
  kovrin::testing::wait_until([&] {
    // Each poll replaces the list, so after the wait it holds what the last poll saw. If no event
    // came it is empty, and the size check below fails instead of the first element being read.
    results = app->events("library://scan-result");
    return !results.empty();
  });
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(*results[0].payload.find("status"), json::Value("success"))
      << json::to_text(results[0].payload).value_or("?");
  EXPECT_EQ(*results[0].payload.find("report")->find("count"), json::Value(2));

  // 函数 stands in q-alpha's body (函数的周期) and not in q-beta's (数列求和), so a search that returned
  // everything would fail the exact comparison below.
  json::Value ids = call("search", json::Object{{"query", json::Object{{"query", "函数"}}}});
  ASSERT_TRUE(ids.is_array());
  std::set<std::string> found;
  for (const auto& v : ids.as_array()) found.insert(v.as_string());
  EXPECT_EQ(found, (std::set<std::string>{"q-alpha"}));
  json::Value raws = call("get_questions", json::Object{{"ids", json::Array{"q-beta"}}});
  ASSERT_TRUE(raws.is_array());
  ASSERT_EQ(raws.as_array().size(), 1u);
  EXPECT_NE(raws.as_array()[0].find("raw")->as_string().find("数列求和"), std::string::npos);
  json::Value subjects = call("subjects", json::Object{});
  EXPECT_TRUE(subjects.is_array() && !subjects.as_array().empty());
}

// The test body runs in two processes: the outer one builds and indexes the library while it is
// writable, then starts itself again under the command that wrapper gives for the parameter.
class ReadOnlyLibraryRows : public ::testing::TestWithParam<Unwritable> {
 protected:
  // The wrapper that runs this test again on the unwritable library; none, with the reason in
  // `skip`, where this machine cannot do it.
  std::optional<std::vector<std::string>> wrapper(const fs::path& lib, std::string& skip) {
    // An empty list is a valid answer, meaning that the rerun needs no wrapper; nullopt means that
    // the case cannot run here.
    std::vector<std::string> words;
    if (GetParam() == Unwritable::Permissions) {
      // An ordinary user is stopped by the missing write bits alone. Root is not bound by them, so
      // it has to become another user first.
      if (::geteuid() != 0) return words;
      words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      skip = "setpriv cannot run the test as uid 65534 here";
    } else {
      // The shell takes the library as $0 and the command appended after it as $@. With /bin/true
      // appended, it mounts the library read-only over itself and then becomes /bin/true, so the
      // exit status is that of the command. Private propagation keeps the mount out of the outer
      // namespace.
      words = {"/usr/bin/unshare",
               "-m",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
               lib.string()};
      skip = "no read-only bind mount in a mount namespace here (needs CAP_SYS_ADMIN)";
    }
    std::vector<std::string> probe = words;
    probe.push_back("/bin/true");
    std::string line;
    // Single quotes keep $0, $@ and && away from the shell that std::system starts, so that they
    // reach the inner one unchanged. This holds as long as no word contains a single quote.
    for (const auto& w : probe) line += "'" + w + "' ";
    if (std::system((line + ">/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    return words;
  }
};

TEST_P(ReadOnlyLibraryRows, ScanAndSearchAnswerFromTheIndex) {
  // Must come first: the rerun enters this same body and would otherwise build a library of its
  // own and start yet another run.
  if (kovrin::testing::in_rerun()) {
    scan_and_search_through_the_rows();
    return;
  }
  kovrin::testing::TempDir tmp;
  // Sets the mode to 0755, so that uid 65534 can pass through this folder to the library below it.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib);
  ASSERT_TRUE(write_library_meta(lib, LibraryMeta{.schema = "0.2",
                                                  .id = "lib_ro",
                                                  .name = "只读",
                                                  .subject = "数学",
                                                  .stage = "高中",
                                                  .created_at = "2025-03-01T08:05:09Z",
                                                  .uuid = "0f4e5a1c-7b2d-4c3e-9a8b-112233445566",
                                                  .legacy_id = std::nullopt}));
  testutil::write_file(lib / "items" / "q-alpha.q" / "source.kvq",
                       qsource("q-alpha", "函数的周期"));
  testutil::write_file(lib / "items" / "q-beta.q" / "source.kvq", qsource("q-beta", "数列求和"));
  ASSERT_TRUE(build_index(lib).has_value());  // the index as a writer left it
  std::string skip;
  // Asked before the write bits go, so that a skip leaves folders which can still be deleted.
  auto words = wrapper(lib, skip);
  if (!words) GTEST_SKIP() << skip;
  const std::set<std::string> before = index_files(lib);
  const auto unwritable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  // In the mount case root ignores these bits, and the mount does the refusing.
  for (const fs::path& p : {lib, lib / ".index"})
    fs::permissions(p, unwritable, fs::perm_options::remove);

  // Nothing between here and the end of the next loop may leave the test early: without the
  // owner's write bit an ordinary user could not delete the temporary folder's contents.
  auto r = kovrin::testing::rerun_current_test(*words, {{kLibraryVariable, lib.string()}});
  for (const fs::path& p : {lib, lib / ".index"})
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(r.passed()) << r.output;
  EXPECT_EQ(index_files(lib), before);  // the reader left nothing behind
}

INSTANTIATE_TEST_SUITE_P(, ReadOnlyLibraryRows,
                         ::testing::Values(Unwritable::Permissions, Unwritable::ReadOnlyMount),
                         [](const ::testing::TestParamInfo<Unwritable>& info) {
                           return std::string(info.param == Unwritable::Permissions
                                                  ? "Permissions"
                                                  : "ReadOnlyMount");
                         });

}  // namespace
}  // namespace kovrin::app
