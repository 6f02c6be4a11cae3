/*
 * Tests which base addresses are accepted, how a refused one falls back with a single warning, and
 * that a whole recognition run reaches the address from the variable. The first test calls the
 * address check alone. The other two change the process environment and remove their variable
 * again, so later tests see the defaults.
 */
#include "app/ocr_recognize/service_base.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/ocr_recognize/ocr_recognize.hpp"
#include "app/ocr_recognize/testing/fake_mineru.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

TEST(ServiceBase, OnlyLoopbackAddressesAreTaken) {
  struct Case {
    const char* url;
    bool taken;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},
      {"https://127.255.3.4/base/", true},
      {"http://[::1]:9000", true},
      {"http://[::1]", true},
      {"http://128.0.0.1:80", false},
      {"http://10.0.0.1", false},
      {"http://localhost:8080", false},      // a name, not an address
      {"http://127.0.0.1.evil.com", false},  // a name that begins like one
      {"http://127.0.0.1:80@evil.com/", false},
      {"http://evil.com@127.0.0.1/", false},
      {"http://[::2]:80", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_base_url(c.url), c.taken) << c.url;
}

TEST(ServiceBase, TheVariableReplacesTheDefaultAndAnyOtherValueWarnsOnce) {
  std::vector<std::string> warnings;
  // The sink captures a local vector by reference, so the previous sink has to be back before the
  // test returns.
  LogSink previous = set_log_sink([&](const LogRecord& r) {
    if (r.level == LogLevel::Warn) warnings.push_back(std::string(r.message));
  });
  ::unsetenv("KOVRIN_MATHPIX_BASE");
  EXPECT_EQ(mathpix_base_url(), "https://api.mathpix.com");
  ::setenv("KOVRIN_MATHPIX_BASE", "http://127.0.0.1:4567", 1);
  EXPECT_EQ(mathpix_base_url(), "http://127.0.0.1:4567");
  ::setenv("KOVRIN_MATHPIX_BASE", "https://attacker.example", 1);
  EXPECT_EQ(mathpix_base_url(), "https://api.mathpix.com");
  EXPECT_EQ(mathpix_base_url(), "https://api.mathpix.com");
  // Two refused calls give one warning. This needs a process in which the variable has not been
  // refused before, since the record of warnings is never cleared.
  EXPECT_EQ(warnings.size(), 1u);
  ::unsetenv("KOVRIN_MATHPIX_BASE");
  set_log_sink(previous);
}

TEST(ServiceBase, MineruWithoutABaseAddressTalksToTheVariablesLoopbackService) {
  testing::FakeMineru fake("not an archive");
  ::setenv("KOVRIN_MINERU_BASE", fake.url("").c_str(), 1);
  kovrin::testing::TempDir dir;
  kovrin::testing::write_file(dir.path() / "a.png", "png");
  OcrProviderConfig config;
  config.api_format = OcrApiFormat::MineruCompatible;
  OcrRecognizeHooks hooks;
  // The default pause of 5000 ms and limit of 300000 ms would make the run far too slow for a
  // test.
  hooks.poll_pause = std::chrono::milliseconds(1);
  hooks.poll_limit = std::chrono::milliseconds(3000);
  (void)recognize_document(config, {.path = (dir.path() / "a.png").string()}, "tok-1", hooks);
  ::unsetenv("KOVRIN_MINERU_BASE");
  // The outcome of the recognition is dropped; what counts is that one batch arrived with the
  // given key as bearer token. The fake's fields are read under its own mutex.
  std::lock_guard lock(fake.m);
  EXPECT_EQ(fake.batches, 1u);
  EXPECT_EQ(fake.auth, "Bearer tok-1");
}

}  // namespace
}  // namespace kovrin::app
