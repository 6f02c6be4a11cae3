// Upload and deletion through the real guarded HTTP client: refused on loopback, and, inside a
// network namespace of the test's own, sent over TLS to fake servers on an address the guard
// counts as public.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "app/telemetry/cloud_delete.hpp"
#include "app/telemetry/identity.hpp"
#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "app/telemetry/upload.hpp"
#include "base/json/reader.hpp"
#include "base/testing/network_namespace.hpp"

namespace kovrin::app {
namespace {

using testing::TelemetryFixture;

constexpr const char* kKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// The port belongs to a live FakePeer, so an empty log means the client never connected, not that
// nobody was listening.
TEST(TelemetryGuardedHttp, LoopbackServicesAreRefused) {
  TelemetryFixture fx;
  testing::FakePeer peer;
  fx.consent_with_id();
  fx.state->services.http = guarded_telemetry_http();
  const std::string base = "https://127.0.0.1:" + std::to_string(peer.port());
  fx.state->analytics = AnalyticsClient{kKey, base};
  // Events have to be waiting in the queue; with nothing to send, a silent peer would prove
  // nothing about the flush.
  for (int i = 0; i < 50; ++i) fx.record("e");
  flush_telemetry_queue(*fx.state, false);
  auto r = request_cloud_telemetry_deletion(*fx.state, {"", "", base, "t"});
  EXPECT_TRUE(peer.seen().empty());
  ASSERT_TRUE(r.cloud_error);
  // rfind with position 0 tests for a prefix. The second check looks for the refusal text itself,
  // so an ordinary connection error would not pass.
  EXPECT_EQ(r.cloud_error->rfind("Worker delete 请求失败：", 0), 0u) << *r.cloud_error;
  EXPECT_NE(r.cloud_error->find("已拒绝连接"), std::string::npos) << *r.cloud_error;
}

TEST(TelemetryGuardedHttp, UploadAndDeletionOverTlsToPublicAddresses) {
  // The first pass only starts the test again and returns its outcome; everything below runs in
  // the rerun, where the public address can be bound.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();

  TelemetryFixture fx;
  const auto cert = fx.dir.path() / "cert.pem", key = fx.dir.path() / "key.pem";
  // One self-signed certificate names both hosts and later serves as the client's CA file too. The
  // key has no passphrase, so the server can load it unattended.
  const std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=capture.test -addext subjectAltName=DNS:capture.test,DNS:delete.test -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "openssl could not make a test certificate";

  httplib::SSLServer server(cert.c_str(), key.c_str());
  // Guards bodies, delete_status and delete_body, which the server's handler threads share with
  // the test thread.
  std::mutex mu;
  std::vector<std::string> bodies;
  int delete_status = 200;
  std::string delete_body = "{}";
  server.Post("/batch/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.set_content("{}", "application/json");
  });
  server.Post("/delete", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The header is stored in front of the body, so one prefix check covers both the token and the
    // JSON.
    bodies.push_back(req.get_header_value("Authorization") + " " + req.body);
    res.status = delete_status;
    res.set_content(delete_body, "text/html");
  });
  // Binding comes before the thread starts, because the URLs below need the port. The wait for
  // is_running keeps the first request from arriving too early.
  const int port = server.bind_to_any_port(kovrin::testing::kNamespacePublicV4);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  internal::ClientHooks hooks;
  hooks.ca_file = cert;
  // Every host name resolves to the namespace address, so capture.test and delete.test reach the
  // same server without DNS.
  hooks.resolve = [](std::string_view) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{*parse_ip_literal(kovrin::testing::kNamespacePublicV4)};
  };
  // The factory captures the hooks by value and so does not depend on the local variable.
  fx.state->services.http = guarded_telemetry_http([hooks](int timeout, bool error_for_status) {
    return build_public_http_client_for_test(timeout, error_for_status, true, hooks);
  });
  const std::string suffix = ":" + std::to_string(port);

  fx.consent_with_id("d1");
  // The base URL ends in two slashes, yet the upload has to arrive at exactly "/batch/", the only
  // upload path the server handles.
  fx.state->analytics = init_analytics_client("https://capture.test" + suffix + "//", kKey);
  ASSERT_TRUE(fx.state->analytics);
  fx.record("app.quit", {{"arch", "x86_64"}});
  **fx.state->last_flush.lock() = std::chrono::steady_clock::now() - std::chrono::seconds(6);
  // last_flush now lies six seconds back, past the five-second spacing the worker keeps between
  // triggered flushes.
  flush_telemetry_queue(*fx.state, true);
  EXPECT_EQ(fx.queued(), 0);

  const TelemetrySettings settings{"", "", "https://delete.test" + suffix + "/", "tok"};
  auto ok = request_cloud_telemetry_deletion(*fx.state, settings);
  EXPECT_TRUE(ok.cloud_deleted) << ok.cloud_error.value_or("");
  {
    std::lock_guard lock(mu);
    delete_status = 401;
  }
  auto refused = request_cloud_telemetry_deletion(*fx.state, settings);
  // The message names the final address: the trailing slash of the base and the "delete" path are
  // joined with a single slash.
  EXPECT_EQ(refused.cloud_error,
            "Worker delete 请求失败：HTTP 状态 401：https://delete.test" + suffix + "/delete");
  {
    std::lock_guard lock(mu);
    delete_status = 200;
    // Status 200 is not enough for success: the body must also parse as JSON, and "<" already
    // fails at the first character.
    delete_body = "<html>fine</html>";
  }
  auto html = request_cloud_telemetry_deletion(*fx.state, settings);
  ASSERT_TRUE(html.cloud_error);
  EXPECT_EQ(html.cloud_error->rfind("读取 Worker 响应失败：expected value at line 1 column 1", 0),
            0u)
      << *html.cloud_error;
  EXPECT_EQ(load_pending_delete_ids(fx.dir.path()).size(), 2u);  // both later ids stay pending

  // The server is stopped and its thread joined before the results are read and before the locals
  // its handlers refer to go away.
  server.stop();
  thread.join();
  std::lock_guard lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  // The whole upload is compared as text, which also fixes the key order. It came first, so the
  // first deletion is bodies[1].
  EXPECT_EQ(
      bodies[0],
      std::string(R"({"api_key":")") + kKey +
          R"(","batch":[{"distinct_id":"d1","event":"app.quit","properties":{"arch":"x86_64"}}]})");
  EXPECT_EQ(bodies[1].rfind("Bearer tok {\"distinct_id\":\"", 0), 0u) << bodies[1];
}

}  // namespace
}  // namespace kovrin::app
