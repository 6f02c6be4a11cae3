// Test helper: a fake crash-report store on 127.0.0.1 that records the requests it receives
// and answers with a chosen status, and a plain exchange that reaches it.
//
//   kovrin::app::testing::FakeCrashStore store;
//   send_pending_crash_report(report, store.endpoint(), kovrin::app::testing::loopback_send());
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/panic/crash_report.hpp"

namespace kovrin::app::testing {

// A fake crash store on loopback: records what it was sent, answers with `status`.
struct FakeCrashStore {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int status = 200;
  std::mutex mu;
  std::vector<httplib::Request> seen;
  FakeCrashStore() {
    server.Post(R"(/api/(\d+)/store/)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu);
                  seen.push_back(req);
                  res.status = status;
                });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCrashStore() {
    server.stop();
    thread.join();
  }
  std::size_t requests() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  CrashEndpoint endpoint() const {
    return {"http://127.0.0.1:" + std::to_string(port), "42", "0123456789abcdef0123456789abcdef"};
  }
};

// A plain HTTP exchange with loopback peers (the guarded client refuses them by design).
inline HttpSend loopback_send() {
  return [](const HttpRequest& req) -> std::expected<HttpResponse, HttpError> {
    const std::string rest = req.url.substr(req.url.find("//") + 2);
    const std::size_t slash = rest.find('/');
    httplib::Client cli("http://" + rest.substr(0, slash));
    cli.set_connection_timeout(5);
    httplib::Headers headers;
    std::string type;
    for (const auto& h : req.headers) {
      if (h.name == "Content-Type")
        type = h.value;
      else
        headers.emplace(h.name, h.value);
    }
    auto res = cli.Post(rest.substr(slash), headers, req.body, type);
    if (!res)
      return std::unexpected(
          HttpError{.kind = HttpError::Kind::Connect, .message = httplib::to_string(res.error())});
    return HttpResponse{.status = res->status, .headers = {}, .body = res->body, .url = req.url};
  };
}

}  // namespace kovrin::app::testing
