// An HTTP peer on 127.0.0.1 that answers every request with the bytes a test set, and keeps
// what it was sent: for the frame's byte-level cases (odd statuses, bodies at the cap, invalid
// UTF-8, raw header bytes).
//
//   CannedPeer peer;
//   peer.answer(503, "<html>busy</html>", "text/html");
//   auto r = list_member_organizations(peer.client());
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/sync_client/frame.hpp"

namespace kovrin::app::test_support {

struct CannedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return {};
  }
};

class CannedPeer {
 public:
  CannedPeer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      CannedRequest seen{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      requests_.push_back(std::move(seen));
      res.status = status_;
      for (const auto& [k, v] : headers_) res.set_header(k, v);
      res.set_content(body_, type_);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    // One request per connection: a client that keeps its connection (the upload agent) must
    // not hold the stop back for the keep-alive time.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CannedPeer() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body, std::string type = "application/json",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
    headers_ = std::move(headers);
  }
  std::vector<CannedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A client of this peer whose token is the fixed "Bearer canned-token".
  SyncApiClient client() const {
    return {base(), []() -> std::expected<std::string, AppError> {
              return std::string("Bearer canned-token");
            }};
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string type_ = "application/json";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<CannedRequest> requests_;
};

}  // namespace kovrin::app::test_support
