#include "base/telemetry.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kovrin {
namespace {

// The sink is shared so that an event being delivered keeps it alive while another thread
// replaces it.
std::mutex g_mu;
std::shared_ptr<const TelemetrySink> g_sink;

}  // namespace

TelemetrySink set_telemetry_sink(TelemetrySink sink) {
  auto next = sink ? std::make_shared<const TelemetrySink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_mu);
  auto previous = std::exchange(g_sink, std::move(next));
  return previous ? *previous : TelemetrySink{};
}

void emit_telemetry_event(std::string_view name, json::Value properties) noexcept {
  std::shared_ptr<const TelemetrySink> sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (!sink) return;
  try {
    if (!properties.is_object()) properties = json::Object{};
    (*sink)(name, properties);
  } catch (...) {
    // Telemetry never disturbs the work that reports it.
  }
}

void record_render_perf_event(std::uint64_t duration_ms, bool cache_hit) noexcept {
  try {
    json::Value props = json::Object{{"cacheHit", cache_hit}, {"durationMs", duration_ms}};
    emit_telemetry_event("richBlock.rendered", props);
    emit_telemetry_event("perf.render.record", std::move(props));
  } catch (...) {
    // Reporting a timing never disturbs the render.
  }
}

}  // namespace kovrin
