/*
 * Checks a shell that is built but never run: states managed through the shell and through its
 * state container are the same objects, and emitting to a window fails with an error value.
 */
#include "app/shell/shell.hpp"

#include <gtest/gtest.h>

#include "app/shell/asset_tables.hpp"

namespace kovrin::shell {
namespace {

struct Counter {
  int n = 0;
};

TEST(ShellStates, ManageAndStateShareTheManagedStates) {
  Shell shell(build_app_context(app::generated::kovrin_ui_assets()), ShellOptions{});
  EXPECT_EQ(shell.state<Counter>(), nullptr);
  auto counter = std::make_shared<Counter>();
  shell.manage(counter);
  EXPECT_EQ(shell.state<Counter>(), counter.get());
  EXPECT_EQ(shell.states().get<Counter>(), counter);
  // The container refuses a second Counter by returning false and keeps the first, while
  // Shell::manage ends the process over the same mistake, as the death test below expects.
  EXPECT_FALSE(shell.states().manage(std::make_shared<Counter>()));
  EXPECT_EQ(shell.state<Counter>(), counter.get());
  EXPECT_DEATH(shell.manage(std::make_shared<Counter>()), "registered twice");
}

TEST(ShellEvents, NoWindowNoDelivery) {
  Shell shell(build_app_context(app::generated::kovrin_ui_assets()), ShellOptions{});
  // Before the loop runs there is no window to send to; bad names and payloads fail first.
  EXPECT_EQ(shell.app_handle().emit_to("main", "a://b", json::Object{}).error(),
            "没有标签为 main 的窗口");
  EXPECT_EQ(shell.app_handle().emit_to("main", "a b", json::Object{}).error(), "事件名无效：a b");
  // 1.0 / 0.0 is infinity, a number JSON has no form for.
  EXPECT_FALSE(shell.app_handle().emit_to("main", "a://b", json::Value(1.0 / 0.0)).has_value());
  // The failed emits leave both bridge counters at zero.
  EXPECT_EQ(shell.bridge_counts().dispatched, 0u);
  EXPECT_EQ(shell.bridge_counts().refused, 0u);
}

}  // namespace
}  // namespace kovrin::shell
