// Test helpers for the telemetry module: a state on a temporary folder with a fake credential
// store, a fixed fingerprint hash and captured diagnostic lines, and a fake HTTP peer on
// 127.0.0.1 that records what it receives.
//
//   TelemetryFixture fx;                   // consent off, stores in fx.dir
//   FakePeer peer;                          // answers 200 {} unless told otherwise
//   fx.state->services.http = peer.sender("https://capture.test");
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/telemetry/events.hpp"
#include "app/telemetry/state.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

// A fingerprint hash of the usual form, fixed for the tests.
inline constexpr const char* kTestFingerprintHash =
    "5f2b1c8e0a9d4e7f6b3c2a1908d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9";

struct TelemetryFixture {
  kovrin::testing::TempDir dir;
  kovrin::testing::FakeCredentialStore store;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lines_mu = std::make_shared<std::mutex>();
  std::unique_ptr<TelemetryState> state;

  TelemetryServices services() {
    TelemetryServices s;
    s.credentials = &store;
    s.fingerprint_hash =
        [](const std::filesystem::path&) -> std::expected<std::string, std::string> {
      return std::string(kTestFingerprintHash);
    };
    s.print_error = [lines = lines, mu = lines_mu](std::string_view l) {
      std::lock_guard lock(*mu);
      lines->emplace_back(l);
    };
    return s;
  }

  explicit TelemetryFixture(bool with_dir = true) {
    auto dir_result = with_dir ? std::expected<std::filesystem::path, std::string>(dir.path())
                               : std::unexpected(std::string("no folder here"));
    auto s = open_telemetry_state(dir_result, std::nullopt, services());
    if (!s) throw std::runtime_error(s.error());
    state = std::move(*s);
  }

  std::vector<std::string> printed() const {
    std::lock_guard lock(*lines_mu);
    return *lines;
  }

  // Consent on with the id cached, as after start-up with consent granted.
  void consent_with_id(const std::string& id = "d1") {
    state->consent.store(kConsentOn);
    set_cached_distinct_id(*state, id);
  }

  std::int64_t queued() {
    auto q = state->queue.lock();
    return count_telemetry_events(**q).value();
  }

  std::vector<TelemetryHistoryRow> history(std::int64_t limit = 100000) {
    auto h = state->history.lock();
    return recent_telemetry_history(**h, limit).value();
  }

  std::vector<std::string> queued_names() {
    std::vector<std::string> out;
    auto q = state->queue.lock();
    const auto rows = oldest_telemetry_events(**q, 100000).value();
    for (const auto& row : rows) {
      auto ev = parse_telemetry_event(row.event_json);
      out.push_back(ev ? ev->event : "<unreadable>");
    }
    return out;
  }

  void record(std::string name, TelemetryProperties props = {}) {
    TelemetryEvent ev = new_telemetry_event(name, std::move(props));
    record_telemetry_event(*state, ev);
  }
};

// One request as the peer saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::string authorization;
};

// An HTTP server on 127.0.0.1 in a thread of its own. `reply` decides each answer.
class FakePeer {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
  };
  std::function<Reply(const SeenRequest&)> reply = [](const SeenRequest&) { return Reply{}; };

  FakePeer() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("Authorization")};
      std::function<Reply(const SeenRequest&)> decide;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        decide = reply;
      }
      Reply r = decide(seen);
      res.status = r.status;
      res.set_content(r.body, r.content_type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // A sender that delivers requests for addresses under `base` to this peer over plain HTTP,
  // and fails every other address without connecting. Status failures read like the guarded
  // client's.
  TelemetryHttpSend sender(std::string base) {
    const int port = port_;
    return [base, port](const HttpRequest& req,
                        const TelemetryHttpOptions& o) -> std::expected<HttpResponse, HttpError> {
      if (req.url.rfind(base, 0) != 0)
        return std::unexpected(
            HttpError{HttpError::Kind::Refused, "unexpected address " + req.url});
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(o.timeout_seconds, 0);
      httplib::Headers headers;
      std::string content_type;
      for (const auto& h : req.headers) {
        if (h.name == "Content-Type")
          content_type = h.value;
        else
          headers.emplace(h.name, h.value);
      }
      auto res = cli.Post(req.url.substr(base.size()), headers, req.body, content_type);
      if (!res)
        return std::unexpected(
            HttpError{HttpError::Kind::Connect, httplib::to_string(res.error())});
      if (o.error_for_status && res->status >= 400)
        return std::unexpected(
            HttpError{HttpError::Kind::Status,
                      "HTTP 状态 " + std::to_string(res->status) + "：" + req.url, res->status});
      return HttpResponse{res->status, {}, res->body, req.url};
    };
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kovrin::app::testing
