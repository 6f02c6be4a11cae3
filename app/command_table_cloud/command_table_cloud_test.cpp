/*
 * Checks the cloud command table in two ways. The first three tests compare the table as data: its
 * dumped rows and its contract lines against golden files under the source directory, and its
 * declared error carriers against an empty list. The last test runs the table through a real
 * dispatcher, with a recording responder for each call and an opener that only stores addresses,
 * so it can tell a call refused for its arguments from one whose handler ran.
 */
#include "app/command_table_cloud/command_table_cloud.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/contract_lines.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "app/login/login_flow.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

TEST(CommandTableCloud, DumpMatchesTheTranscribedTable) {
  const fs::path golden =
      fs::path(KOVRIN_SOURCE_DIR) / "app/command_table_cloud/testdata/command_table_cloud.golden";
  test_support::expect_same_rows(dump_command_table(command_table_cloud()),
                                 read_file_bytes(golden).value(), 37);
}

TEST(CommandTableCloud, ContractMatchesTheTranscribedTable) {
  const auto want = test_support::table_lines(
      read_file_bytes(fs::path(KOVRIN_SOURCE_DIR) /
                      "app/command_table_cloud/testdata/command_table_cloud.contract.golden")
          .value());
  // The count is asserted before the comparison, so a golden file that has lost or gained lines
  // ends the test here.
  ASSERT_EQ(want.size(), 37u);
  // Each mismatch becomes its own failure, so one run shows them all.
  for (const std::string& m : test_support::contract_mismatches(
           test_support::contract_lines(command_table_cloud()), want)) {
    ADD_FAILURE() << m;
  }
}

TEST(CommandTableCloud, EveryCodeCarriedInADetailHasItsCarrierDeclared) {
  // Comparing with an empty list, not just testing for emptiness, makes a failure print the
  // entries that lack a declaration.
  EXPECT_EQ(test_support::undeclared_carriers(command_table_cloud()), std::vector<std::string>{});
}

// The account rows' arguments that do not read are refused by the dispatcher before the
// handler runs (so nothing is sent and no credential is read); the page rows reach the opener.
TEST(CommandTableCloud, AccountArgumentsThatDoNotReadAreRefusedBeforeTheHandler) {
  auto states = std::make_shared<ManagedStates>();
  std::vector<std::string> opened;
  states->manage(std::make_shared<LoginOpener>(
      LoginOpener{[&](const std::string& url) -> std::expected<void, std::string> {
        opened.push_back(url);
        return {};
      }}));
  // The pool is declared before the runtime that is built on it, and the dispatcher after both,
  // because locals are destroyed in reverse order.
  BlockingPool blocking;
  AsyncRuntime runtime{2, blocking};
  auto d = Dispatcher::create(command_table_cloud(), states, runtime);
  ASSERT_TRUE(d) << d.error();
  auto call = [&](std::string name, std::string args) {
    auto r = std::make_shared<test_support::RecordingResponder>();
    // This holds for refused arguments too: the command is found, and the refusal arrives through
    // the responder as an error.
    EXPECT_TRUE((*d)->invoke_handler({name, json::parse(args).value(), r}));
    EXPECT_TRUE(r->wait(std::chrono::seconds(20)));
    return r;
  };
  struct Row {
    std::string name, args, key;
  };
  // The bad counts are a negative, a fraction, a string and 4294967296, which is 2^32 and so one
  // more than a 32-bit unsigned integer holds.
  const Row rows[] = {
      {"wechat_notify_sync_event", R"({"eventType":"sync_event","conflictCount":-1})",
       "conflictCount"},
      {"wechat_notify_sync_event", R"({"eventType":"sync_event","conflictCount":2.5})",
       "conflictCount"},
      {"wechat_notify_sync_event", R"({"eventType":"sync_event","conflictCount":4294967296})",
       "conflictCount"},
      {"wechat_notify_sync_event", R"({"eventType":"sync_event","conflictCount":"3"})",
       "conflictCount"},
      {"wechat_notify_sync_event", R"({"conflictCount":3})", "eventType"},
      {"wechat_set_preferences", R"({"categories":[1]})", "categories"},
      {"contribution_revoke", R"({"target":{"kind":"All"}})", "target"},
      {"contribution_revoke", R"({"target":{"kind":"single"}})", "target"},
      {"contribution_create", R"({})", "content"},
      {"open_doc_url", R"({})", "action"},
  };
  for (const Row& row : rows) {
    auto r = call(row.name, row.args);
    ASSERT_TRUE(r->error()) << row.name << " " << row.args;
    const std::string text = json::to_text(*r->error()).value();
    EXPECT_NE(text.find("invalid args `" + row.key + "` for command `" + row.name + "`"),
              std::string::npos)
        << text;
  }
  auto opened_help = call("open_doc_url", R"({"action":"help"})");
  ASSERT_TRUE(opened_help->value());
  EXPECT_TRUE(opened_help->value()->is_null());
  // Exactly one address also shows that the refused open_doc_url row above never reached the
  // opener.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("/help")) << opened[0];
  auto unknown = call("open_provider_key_url", R"({"provider":"ollama"})");
  ASSERT_TRUE(unknown->error());
  EXPECT_EQ(unknown->error()->find("code")->as_string(), "E-CMD-PROVIDER-KEY-URL");
  // The count is still one, so the unknown provider failed without opening a page.
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace kovrin::app
