// The telemetry events the process-wide sink receives while a recorder lives, each as
// "<name> <properties as compact JSON>".
//
//   kovrin::testing::EventRecorder events;
//   run_something();
//   EXPECT_EQ(events.events().size(), 1u);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"

namespace kovrin::testing {

class EventRecorder {
 public:
  EventRecorder() {
    previous_ = set_telemetry_sink([this](std::string_view name, const json::Value& props) {
      std::string text;
      json::Writer w(text);
      w.value(props);
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + text);
    });
  }
  ~EventRecorder() { set_telemetry_sink(previous_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  TelemetrySink previous_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace kovrin::testing
