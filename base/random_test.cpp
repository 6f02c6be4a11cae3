#include "base/random.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kovrin {
namespace {

// A scripted getrandom: each call takes the next step. A step with `err` set fails with that
// errno; otherwise it writes up to `give` bytes of a running counter (0x00, 0x01, ...).
struct Step {
  int err = 0;
  std::size_t give = 0;
};
std::vector<Step> g_script;
std::size_t g_calls = 0;
unsigned char g_next = 0;

ssize_t scripted(void* buf, std::size_t len, unsigned) {
  Step s = g_calls < g_script.size() ? g_script[g_calls] : Step{ENOSYS, 0};
  ++g_calls;
  if (s.err) {
    errno = s.err;
    return -1;
  }
  std::size_t k = std::min(len, s.give);
  for (std::size_t i = 0; i < k; ++i) static_cast<unsigned char*>(buf)[i] = g_next++;
  return static_cast<ssize_t>(k);
}

void run_script(std::vector<Step> script) {
  g_script = std::move(script);
  g_calls = 0;
  g_next = 0;
}

std::string counter_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(ReadOsRandom, FillsTheBufferOrReportsTheSystemError) {
  const struct {
    const char* name;
    std::size_t n;
    std::vector<Step> script;
    int expected_errno;  // 0: success with the counter bytes
    std::size_t expected_calls;
  } cases[] = {
      {"one call", 32, {{0, 64}}, 0, 1},
      {"short reads are continued", 5, {{0, 2}, {0, 2}, {0, 2}}, 0, 3},
      {"interrupted calls are repeated", 8, {{EINTR, 0}, {EINTR, 0}, {0, 8}}, 0, 3},
      {"no system source", 8, {{ENOSYS, 0}}, ENOSYS, 1},
      {"failure after a partial read", 8, {{0, 4}, {EFAULT, 0}}, EFAULT, 2},
      {"nothing asked", 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    run_script(c.script);
    auto r = internal::read_os_random(c.n, &scripted);
    EXPECT_EQ(g_calls, c.expected_calls) << c.name;
    if (c.expected_errno == 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, counter_bytes(c.n)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), std::error_code(c.expected_errno, std::generic_category())) << c.name;
    }
  }
}

TEST(ReadOsRandom, ASourceThatGivesNothingIsAFailureNotALoop) {
  run_script({{0, 0}});
  auto r = internal::read_os_random(4, &scripted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::io_error));
  EXPECT_EQ(g_calls, 1u);
}

TEST(OsRandomBytesDeathTest, AbortsInsteadOfUsingAWeakerSource) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        run_script({{ENOSYS, 0}});
        (void)internal::os_random_bytes_or_abort(16, &scripted);
      },
      "OS CSPRNG 不可用");
}

TEST(OsRandomBytes, GivesTheBytesOfTheSystemSource) {
  run_script({{0, 3}, {0, 3}});
  EXPECT_EQ(internal::os_random_bytes_or_abort(6, &scripted), counter_bytes(6));

  auto a = try_os_random_bytes(32);
  auto b = try_os_random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(os_random_bytes(7).size(), 7u);
}

}  // namespace
}  // namespace kovrin
