#include "app/sqlite_util/command_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// The interface shows a failed read of the call log as the text it gets: the reply's error is
// a JSON string, not an application error object.
TEST(InterfaceLogRecentRow, AFailureIsAnsweredAsAPlainString) {
  kovrin::testing::TempDir dir;
  std::ofstream(dir.path() / ".index") << "a file where the folder goes";
  CommandRegistry registry;
  register_sqlite_util_commands(registry);
  BlockingPool blocking;
  AsyncRuntime runtime{1, blocking};
  auto d =
      Dispatcher::create(std::move(registry).take(), std::make_shared<ManagedStates>(), runtime);
  ASSERT_TRUE(d) << d.error();
  auto r = std::make_shared<test_support::RecordingResponder>();
  ASSERT_TRUE((*d)->invoke_handler(
      {"interface_log_recent", json::Object{{"libPath", json::Value(dir.path().string())}}, r}));
  ASSERT_TRUE(r->wait(std::chrono::seconds(10)));
  ASSERT_TRUE(r->error());
  ASSERT_TRUE(r->error()->is_string());
  EXPECT_EQ(r->error()->as_string().rfind("创建 .index 目录失败：", 0), 0u)
      << r->error()->as_string();
}

}  // namespace
}  // namespace kovrin::app
