#include "app/scan/command_rows.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/index/search_state.hpp"
#include "app/scan/scan.hpp"
#include "app/scan/scan_state.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;
using GenSt = State<"gen", ScanGeneration, "ScanGeneration">;
using InFlightSt = State<"inFlight", InFlightScans, "InFlightScans">;
using RebuildSt = State<"rebuildInflight", RebuildInFlight, "RebuildInFlight">;
using Scans = Service<ScanContext>;
constexpr Runs kMain = Runs::main_thread;

constexpr json::FieldDesc kScanReportFields[] = {
    shape_field("count", contract_type<std::uint64_t>),
    shape_field("skipped", contract_type<std::uint64_t>),
    shape_field("duplicateId", contract_type<std::uint64_t>),
    shape_field("invalidUtf8Files", contract_type<Strings>),
};
constexpr json::TypeDesc kScanReport = shape("ScanReport", kScanReportFields);

// "success" with the report, or "error" with the error.
constexpr json::FieldDesc kScanResultFields[] = {
    shape_field("status", contract_type<S>),
    shape_field("requestId", contract_type<std::uint64_t>),
    shape_field("report", &kScanReport, true),
    shape_field("error", contract_type<json::Value>, true),
};
constexpr json::TypeDesc kScanResultEvent = shape("ScanResultEvent", kScanResultFields);

// "started" and "failed" carry `path` (and `error`); "completed" the rest.
constexpr json::FieldDesc kMigrateProgressFields[] = {
    shape_field("status", contract_type<S>),
    shape_field("path", contract_type<S>, true),
    shape_field("error", contract_type<S>, true),
    shape_field("oldPath", contract_type<S>, true),
    shape_field("newPath", contract_type<S>, true),
    shape_field("questionsMigrated", contract_type<std::uint64_t>, true),
    shape_field("warnings", contract_type<Strings>, true),
    shape_field("warningsTruncated", contract_type<std::uint64_t>, true),
};
constexpr json::TypeDesc kMigrateProgressEvent =
    shape("MigrateProgressEvent", kMigrateProgressFields);

// The managed context with the states the row was given.
ScanContext scan_context(const ScanContext& managed, std::shared_ptr<ScanGeneration> gen,
                         std::shared_ptr<InFlightScans> in_flight,
                         std::shared_ptr<RebuildInFlight> rebuilds) {
  ScanContext ctx = managed;
  ctx.generation = std::move(gen);
  ctx.in_flight = std::move(in_flight);
  ctx.rebuilds = std::move(rebuilds);
  return ctx;
}

}  // namespace

void register_scan_commands(CommandRegistry& r) {
  r.add(command<Arg<"path", S>, GenSt, InFlightSt, RebuildSt, Scans>(
      "scan_library", kMain,
      [](S path, std::shared_ptr<ScanGeneration> gen, std::shared_ptr<InFlightScans> in_flight,
         std::shared_ptr<RebuildInFlight> rebuilds, ScanContext& managed) {
        return scan_library(scan_context(managed, gen, in_flight, rebuilds), path);
      },
      Returns{contract_type<std::uint64_t>},
      Fails{"E-CMD-NOT-LIBRARY-ROOT", "E-LIB-MIGRATE", "E-CMD-IO"},
      Emits{{{"library://scan-result", &kScanResultEvent},
             {"library://migrate-progress", &kMigrateProgressEvent}}}));
  r.add(command<Arg<"libPath", S>, SearchSt, GenSt, InFlightSt, RebuildSt, Scans>(
      "rebuild_index", kMain,
      [](S lib_path, std::shared_ptr<SearchState> search, std::shared_ptr<ScanGeneration> gen,
         std::shared_ptr<InFlightScans> in_flight, std::shared_ptr<RebuildInFlight> rebuilds,
         ScanContext& managed) {
        ScanContext ctx = scan_context(managed, gen, in_flight, rebuilds);
        ctx.search = std::move(search);
        return rebuild_index(ctx, lib_path);
      },
      Returns{&kScanReport}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace kovrin::app
