// A responder for tests: records the answers of one call and lets a test wait for the first.
//
//   auto r = std::make_shared<RecordingResponder>();
//   dispatcher.invoke_handler({"search", args, r});
//   ASSERT_TRUE(r->wait());  EXPECT_EQ(r->error(), json::Value("…"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dispatch/command_call.hpp"
#include "base/json/value.hpp"

namespace kovrin::app::test_support {

class RecordingResponder : public Responder {
 public:
  struct Resolved {
    json::Value value;
  };
  struct Bytes {
    std::string bytes;
  };
  struct Rejected {
    json::Value error;
  };
  using Answer = std::variant<Resolved, Bytes, Rejected>;

  void resolve(json::Value result) override { add(Resolved{std::move(result)}); }
  void resolve_bytes(std::string bytes) override { add(Bytes{std::move(bytes)}); }
  void reject(json::Value error) override { add(Rejected{std::move(error)}); }

  // Every answer so far (a correct dispatcher gives at most one).
  std::vector<Answer> answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  // Waits for the first answer; false on time-out.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return !answers_.empty(); });
  }
  // The first answer's value, bytes or error; none when the first answer is another kind.
  std::optional<json::Value> value() const {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::nullopt;
    if (const auto* r = std::get_if<Resolved>(&answers_.front())) return r->value;
    return std::nullopt;
  }
  std::optional<std::string> bytes() const {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::nullopt;
    if (const auto* r = std::get_if<Bytes>(&answers_.front())) return r->bytes;
    return std::nullopt;
  }
  std::optional<json::Value> error() const {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::nullopt;
    if (const auto* r = std::get_if<Rejected>(&answers_.front())) return r->error;
    return std::nullopt;
  }

 private:
  void add(Answer a) {
    {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(a));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Answer> answers_;
};

}  // namespace kovrin::app::test_support
