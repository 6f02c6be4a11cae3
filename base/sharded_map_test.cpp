#include "base/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace kovrin {
namespace {

using Map = ShardedMap<std::string, int>;

// Two keys of the same stripe and one of another, found by trying.
struct Keys {
  std::string a, same, other;
};
Keys keys() {
  Keys k{"k0", "", ""};
  for (int i = 1; k.same.empty() || k.other.empty(); ++i) {
    std::string c = "k" + std::to_string(i);
    if (Map::stripe_index(c) == Map::stripe_index(k.a)) {
      if (k.same.empty()) k.same = c;
    } else if (k.other.empty()) {
      k.other = c;
    }
  }
  return k;
}

TEST(ShardedMap, InsertsReadsReplacesAndErases) {
  Map m;
  EXPECT_FALSE(m.contains("a"));
  EXPECT_FALSE(m.lock("a").has_value());
  m.insert_or_assign("a", 1);
  m.insert_or_assign("a", 2);
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_EQ(m.size(), 1u);
  {
    auto e = m.lock_or_insert("b", [] { return 7; });
    EXPECT_EQ(*e, 7);
    *e += 1;
  }
  EXPECT_EQ(m.get("b"), 8);
  {
    auto e = m.lock("b");
    ASSERT_TRUE(e.has_value());
    e->erase();
  }
  EXPECT_FALSE(m.contains("b"));
  for (int i = 0; i < 100; ++i) m.insert_or_assign("x" + std::to_string(i), i);
  EXPECT_EQ(m.erase_if([](const std::string&, const int& v) { return v % 2 == 0; }), 51u);
  EXPECT_EQ(m.size(), 50u);
  EXPECT_TRUE(m.erase("x1"));
  EXPECT_FALSE(m.erase("x1"));
}

TEST(ShardedMap, AHeldEntryHoldsItsStripeOnly) {
  Map m;
  const Keys k = keys();
  m.insert_or_assign(k.a, 1);
  auto held = m.lock(k.a);
  ASSERT_TRUE(held.has_value());

  // Another stripe is not held up.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return m.contains(k.other); }).get());

  // A key of the same stripe waits until the entry is let go.
  std::atomic<bool> done{false};
  auto waiting = std::async(std::launch::async, [&] {
    m.insert_or_assign(k.same, 2);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  held.reset();
  waiting.get();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(m.get(k.same), 2);
}

}  // namespace
}  // namespace kovrin
