#include "base/panic.hpp"

#include <gtest/gtest.h>

#include "base/os.hpp"
#include "base/poison_mutex.hpp"
#include "base/testing/wait_until.hpp"
#include "base/text.hpp"

namespace kovrin {
namespace {

TEST(PanicPayloadMessage, TextOrTheFixedNote) {
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "题";
  const struct {
    std::exception_ptr e;
    std::string want;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("bad")), "bad"},
      {std::make_exception_ptr(std::string("thrown text")), "thrown text"},
      {std::make_exception_ptr("literal"), "literal"},
      {std::make_exception_ptr(42), "非字符串 panic payload"},
      {std::make_exception_ptr(std::runtime_error(long_text)), first_chars(long_text, 500)},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_payload_message(c.e), c.want);
  EXPECT_EQ(utf8_char_count(panic_payload_message(cases[4].e)), 500u);
}

struct HookCapture {
  std::vector<PanicInfo> seen;
  HookCapture() {
    set_panic_hook([this](const PanicInfo& p) { seen.push_back(p); });
  }
  ~HookCapture() { set_panic_hook({}); }
};

TEST(RunThreadBody, APanicReachesTheHookWithItsOwnLocationAndPoisonsHeldLocks) {
  HookCapture hook;
  PoisonMutex<int> mu;
  const unsigned line = __LINE__ + 3;
  const bool ran = run_thread_body([&] {
    auto held = mu.lock();
    panic("contract broken");
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(mu.is_poisoned());
  ASSERT_EQ(hook.seen.size(), 1u);
  EXPECT_TRUE(hook.seen[0].text_payload);
  EXPECT_EQ(hook.seen[0].message, "contract broken");
  EXPECT_TRUE(hook.seen[0].location.file.ends_with("panic_test.cpp")) << hook.seen[0].location.file;
  EXPECT_EQ(hook.seen[0].location.line, line);
  EXPECT_NE(hook.seen[0].backtrace.find("#"), std::string::npos);

  EXPECT_TRUE(run_thread_body([] {}));
  EXPECT_FALSE(run_thread_body([] { throw 7; }));
  ASSERT_EQ(hook.seen.size(), 2u);
  EXPECT_FALSE(hook.seen[1].text_payload);
}

TEST(StartDetachedThread, CatchesWhatEscapesTheBody) {
  HookCapture hook;
  std::atomic<bool> done{false};
  set_panic_hook([&](const PanicInfo& p) {
    EXPECT_EQ(p.message, "from a detached thread");
    done = true;
  });
  ASSERT_TRUE(start_detached_thread([] { throw std::logic_error("from a detached thread"); }));
  kovrin::testing::wait_until([&] { return done.load(); });
  EXPECT_TRUE(done);
}

TEST(FirstChars, CutsAtCharacters) {
  EXPECT_EQ(first_chars("a题b", 2), "a题");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("", 1), "");
}

}  // namespace
}  // namespace kovrin
