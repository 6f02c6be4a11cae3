/*
 * Checks how the backend base follows from version and override, how the version cell behaves
 * before and after its one write, and what the client header adds to a request. The derivation is
 * tested with plain arguments, while one test goes through the real environment variable. That
 * test relies on the process-wide cell staying empty, so a test that stored a version there would
 * change its expected base.
 */
#include "app/backend_endpoint/backend_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/build_info.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

const std::string kProd(kProductionApiBase);
const std::string kStaging(kStagingApiBase);

TEST(BackendBase, ChannelFromVersion) {
  struct Case {
    const char* version;
    std::string base;
  } cases[] = {
      {"0.7.0", kProd},           {"0.7.0-594", kStaging},
      {"0.7.0+build.5", kProd},   {"0.7.0+build-5", kProd},  // the '-' is build metadata
      {"1.0.0-rc.1+x", kStaging}, {"", kProd},
  };
  for (const Case& c : cases)
    EXPECT_EQ(derive_backend_base(std::nullopt, c.version), c.base) << c.version;
}

TEST(BackendBase, Override) {
  // A blank override counts as none, so the version decides again: "0.7.0-594" contains '-' and
  // gives staging.
  EXPECT_EQ(derive_backend_base("   ", "0.7.0-594"), kStaging);
  EXPECT_EQ(derive_backend_base("", "0.7.0"), kProd);
  EXPECT_EQ(derive_backend_base(" \u3000https://dev.local:8080 ", "0.7.0"),
            "https://dev.local:8080");
  EXPECT_EQ(derive_backend_base("https://dev.local/", "0.7.0"), "https://dev.local/");
  EXPECT_EQ(derive_backend_base("not a url", "0.7.0"), "not a url");
}

TEST(BackendBase, EnvironmentOverride) {
  // The process-wide version cell is never written in tests: without an override the stable
  // base is used.
  testing::LogCapture logs;
  // data() can serve as a C string here because the constant views a whole string literal,
  // terminator included.
  const char* var = kBackendBaseEnvVar.data();
  ::unsetenv(var);
  EXPECT_EQ(backend_api_base(), kProd);
  ::setenv(var, " https://override.example/api ", 1);
  EXPECT_EQ(backend_api_base(), "https://override.example/api");
  ::setenv(var, "https://\xff", 1);  // not valid UTF-8: no override
  EXPECT_EQ(backend_api_base(), kProd);
  ::unsetenv(var);
}

TEST(VersionCell, WrittenOnceAndWarnsOnceWhileEmpty) {
  // A local cell keeps the process-wide one unwritten.
  internal::VersionCell cell;
  testing::LogCapture logs;
  EXPECT_EQ(cell.read(), "");
  EXPECT_EQ(cell.read(), "");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);

  EXPECT_TRUE(cell.store("0.7.0-594"));
  EXPECT_FALSE(cell.store("9.9.9"));
  EXPECT_EQ(cell.read(), "0.7.0-594");
  // Still the one record from the empty reads: a read that finds a value logs nothing.
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST(ClientHeader, VersionCore) {
  struct Case {
    const char* build;
    const char* value;
  } cases[] = {
      {"0.7.0-594", "desktop/0.7.0"},
      {"1.2.3+abc", "desktop/1.2.3"},
      {"2.0.0", "desktop/2.0.0"},
      {" 3.1.4 -x", "desktop/3.1.4"},
  };
  // In the last case the cut at '-' leaves " 3.1.4 ", and trimming then removes the blanks on both
  // sides.
  for (const Case& c : cases) EXPECT_EQ(client_header_value(c.build), c.value) << c.build;
}

TEST(ClientHeader, AddedToTheRequestUnchangedOtherwise) {
  HttpRequest req{
      .method = "POST", .url = "https://x/y", .headers = {{"Accept", "a/b"}}, .body = "{}"};
  HttpRequest out = with_client_header(req);
  EXPECT_EQ(out.method, "POST");
  EXPECT_EQ(out.url, "https://x/y");
  EXPECT_EQ(out.body, "{}");
  ASSERT_EQ(out.headers.size(), 2u);
  EXPECT_EQ(out.headers[0], (HttpHeader{"Accept", "a/b"}));
  EXPECT_EQ(out.headers[1], (HttpHeader{"X-Kovrin-Client", client_header_value(build_version())}));
}

}  // namespace
}  // namespace kovrin::app
