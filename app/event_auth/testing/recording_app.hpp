// A window shell for tests that records every event it is asked to send.
#pragma once

#include <expected>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_auth/event_auth.hpp"
#include "base/json/value.hpp"

namespace kovrin::app::test_support {

struct Sent {
  std::string window, name;
  json::Value payload;
};

// Records every event; `refuse` makes the send fail, an event named `throw_on` makes it throw.
// Safe to use from several threads.
class RecordingApp : public AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view name,
                                           const json::Value& payload) override {
    std::lock_guard lock(mu);
    if (name == throw_on) throw std::runtime_error("window exploded");
    sent.push_back({std::string(window), std::string(name), payload});
    if (refuse) return std::unexpected(std::string("window gone"));
    return {};
  }
  // The events sent under `name`, in order.
  std::vector<Sent> events(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.name == name) out.push_back(s);
    return out;
  }
  std::mutex mu;
  std::vector<Sent> sent;
  bool refuse = false;
  std::string throw_on;
};

}  // namespace kovrin::app::test_support
