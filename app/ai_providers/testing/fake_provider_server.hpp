// Test helper: fake AI provider servers on 127.0.0.1. FakeProviderServer answers every request
// with the status and body a test sets (queued once each, decided from the request, per path,
// or one reply for all) and records what it received; SilentServer accepts connections and never
// answers, for time-outs.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ai_providers/ai_http.hpp"

namespace kovrin::app::testing {

// The AI clients take proxies from the environment; a proxy set on the test machine must not
// swallow the requests meant for the loopback servers.
inline void keep_loopback_off_proxies() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    std::string list = v ? v : "";
    if (list.find("127.0.0.1") != std::string::npos) continue;
    ::setenv(name, (list.empty() ? std::string() : list + ",").append("127.0.0.1").c_str(), 1);
  }
}

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::multimap<std::string, std::string> headers;
  std::string body;
  int remote_port = 0;  // the client's side of the connection
  // When the request arrived, so that a test can time the gap between two requests of one
  // call rather than the whole call, which a loaded machine stretches.
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  bool has_header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

struct CannedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds delay{0};  // before answering
};

class FakeProviderServer {
 public:
  FakeProviderServer() {
    keep_loopback_off_proxies();
    server_.set_keep_alive_max_count(1000000);
    server_.set_tcp_nodelay(true);  // answer at once: no wait for the delayed ACK
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      CannedReply reply;
      {
        std::lock_guard lock(mu_);
        RecordedRequest r{req.method, req.target, {}, req.body, req.remote_port};
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        std::optional<CannedReply> answered;
        if (responder_) answered = responder_(r);
        requests_.push_back(std::move(r));
        auto it = by_path_.find(req.path);
        if (answered) {
          reply = std::move(*answered);
        } else if (!queued_.empty()) {
          reply = std::move(queued_.front());
          queued_.erase(queued_.begin());
        } else {
          reply = it != by_path_.end() ? it->second : default_;
        }
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeProviderServer() {
    close_idle_ai_connections_for_test();  // kept connections would hold the server open
    server_.stop();
    thread_.join();
  }
  FakeProviderServer(const FakeProviderServer&) = delete;
  FakeProviderServer& operator=(const FakeProviderServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void reply(CannedReply r) {
    std::lock_guard lock(mu_);
    default_ = std::move(r);
    by_path_.clear();
  }
  // Replies given once each, in order, before the per-path and default replies.
  void queue(std::vector<CannedReply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) queued_.push_back(std::move(r));
  }
  // Decides the reply from the request itself; none falls back to the other replies.
  void respond_with(std::function<std::optional<CannedReply>(const RecordedRequest&)> f) {
    std::lock_guard lock(mu_);
    responder_ = std::move(f);
  }
  void reply_on(const std::string& path, CannedReply r) {
    std::lock_guard lock(mu_);
    by_path_[path] = std::move(r);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  RecordedRequest last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, CannedReply> by_path_;
  std::vector<CannedReply> queued_;
  std::function<std::optional<CannedReply>(const RecordedRequest&)> responder_;
  CannedReply default_;
};

// Accepts every connection on 127.0.0.1 and keeps it open without ever reading or answering.
class SilentServer {
 public:
  SilentServer() {
    keep_loopback_off_proxies();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : accepted_) ::close(c);
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;

 public:
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
};

}  // namespace kovrin::app::testing
