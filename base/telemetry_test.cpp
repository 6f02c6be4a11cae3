#include "base/telemetry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kovrin {
namespace {

struct Recorded {
  std::string name;
  json::Value properties;
};

TEST(Telemetry, DroppedWithoutSinkThenDeliveredWithPropertiesAsObject) {
  TelemetrySink previous = set_telemetry_sink({});
  emit_telemetry_event("dropped", json::Object{{"a", 1}});

  std::vector<Recorded> seen;
  set_telemetry_sink([&](std::string_view name, const json::Value& p) {
    seen.push_back({std::string(name), p});
  });
  emit_telemetry_event("perf.scan.record", json::Object{{"durationMs", 7u}});
  emit_telemetry_event("task.failed", json::Value("not an object"));
  set_telemetry_sink(std::move(previous));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "perf.scan.record");
  ASSERT_NE(seen[0].properties.find("durationMs"), nullptr);
  EXPECT_EQ(seen[0].properties.find("durationMs")->as_uint(), 7u);
  EXPECT_EQ(seen[1].name, "task.failed");
  ASSERT_TRUE(seen[1].properties.is_object());
  EXPECT_TRUE(seen[1].properties.as_object().empty());
}

TEST(Telemetry, ThrowingSinkDoesNotReachTheCaller) {
  TelemetrySink previous = set_telemetry_sink(
      [](std::string_view, const json::Value&) { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(emit_telemetry_event("anything", json::Object{}));
  set_telemetry_sink(std::move(previous));
}

TEST(Telemetry, RenderTimingIsAnEventAndASample) {
  std::vector<Recorded> seen;
  TelemetrySink previous = set_telemetry_sink([&](std::string_view name, const json::Value& p) {
    seen.push_back({std::string(name), p});
  });
  record_render_perf_event(42, true);
  set_telemetry_sink(std::move(previous));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "richBlock.rendered");
  EXPECT_EQ(seen[1].name, "perf.render.record");
  for (const auto& r : seen)
    EXPECT_EQ(r.properties, (json::Value(json::Object{{"cacheHit", true}, {"durationMs", 42u}})));
}

}  // namespace
}  // namespace kovrin
