// A test fixture holding an in-memory database, with helpers that fail the test on error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "app/db/sqlite.hpp"

namespace kovrin::app::test_support {

class MemoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    db.emplace(std::move(*c));
  }
  void exec(const char* sql) {
    auto r = db->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  Statement query(const char* sql) {
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return std::move(*st);
  }
  std::optional<Connection> db;
};

}  // namespace kovrin::app::test_support
