/*
 * Holds the rows of command_table_iv() against two golden files, one of dumped rows and one of
 * contract lines, and checks that its error codes are declared together with their carriers.
 */
#include "app/command_table_iv/command_table_iv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/contract_lines.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/dispatch/testing/table_lines.hpp"
#include "app/login/login_flow.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

TEST(CommandTableIv, DumpMatchesTheTranscribedTable) {
  const fs::path golden =
      fs::path(KOVRIN_SOURCE_DIR) / "app/command_table_iv/testdata/command_table_iv.golden";
  // Calling value() on a failed read throws, so an unreadable golden file ends the test instead of
  // being compared as empty text.
  test_support::expect_same_rows(dump_command_table(command_table_iv()),
                                 read_file_bytes(golden).value(), 20);
}

TEST(CommandTableIv, ContractMatchesTheTranscribedTable) {
  const auto want = test_support::table_lines(
      read_file_bytes(fs::path(KOVRIN_SOURCE_DIR) /
                      "app/command_table_iv/testdata/command_table_iv.contract.golden")
          .value());
  // Checked before the rows are compared, so a golden file that lost lines is reported as such.
  ASSERT_EQ(want.size(), 20u);
  for (const std::string& m :
       test_support::contract_mismatches(test_support::contract_lines(command_table_iv()), want)) {
    // Adds one failure for each mismatch, so a single run lists them all.
    ADD_FAILURE() << m;
  }
}

TEST(CommandTableIv, EveryCodeCarriedInADetailHasItsCarrierDeclared) {
  EXPECT_EQ(test_support::undeclared_carriers(command_table_iv()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kovrin::app
