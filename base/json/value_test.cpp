/*
 * Checks the value tree: number kinds and cross-kind equality, member order with in-place
 * replacement, and containers that grow out of a null value.
 */
#include "base/json/value.hpp"

#include <gtest/gtest.h>

namespace kovrin::json {
namespace {

TEST(Value, NumberKindsStayApartButIntegersCompareByValue) {
  EXPECT_EQ(Value(5).kind(), ValueKind::integer);
  EXPECT_EQ(Value(5u).kind(), ValueKind::unsigned_integer);
  EXPECT_EQ(Value(5.0).kind(), ValueKind::floating);
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_EQ(Value(5u), Value(5));
  // A plain cast of -1 to unsigned would make these two equal.
  EXPECT_NE(Value(-1), Value(std::uint64_t{UINT64_MAX}));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_NE(Value(0), Value(false));
  // Null differs from an empty array, although `push_back` accepts either as its starting point.
  EXPECT_NE(Value(), Value(Array{}));
  EXPECT_NE(Value("1"), Value(1));
}

TEST(Value, ObjectsKeepOrderAndSetReplacesInPlace) {
  Value v;
  v.set("b", 1);
  v.set("a", 2);
  // Replacement may change the kind, here from integer to string, while "b" stays at index 0.
  v.set("b", "x");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value, Value("x"));
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(*v.find("a"), Value(2));
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(Value(Array{1}).find("a"), nullptr);
  // Member order is part of an object's identity.
  EXPECT_NE(Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}));
}

TEST(Value, ArraysGrowFromNull) {
  Value v;
  v.push_back(1);
  v.push_back(Object{{"k", nullptr}});
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v.as_array().size(), 2u);
  EXPECT_TRUE(v.as_array()[1].find("k")->is_null());
}

}  // namespace
}  // namespace kovrin::json
