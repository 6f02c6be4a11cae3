// The import road benchmark's program (bench/import_road_bench.sh): stages a list of pasted
// structured texts into a library the way `import_stage_texts` does, writes the same candidate
// files durably into a scratch folder (the floor of staging), and approves every staged
// candidate the way `import_approve` does, one command call each. Prints one JSON object of
// wall and CPU seconds; the driver times copy + `kovrin scan`, the floor of approval.
//
//   kovrin_import_road_bench LIB texts.json SCRATCH
//     → {"candidates":1000,"duplicates":200,"stage_s":…,"stage_cpu_s":…,"floor_s":…,
//        "approve_s":…,"approve_cpu_s":…,"approved":1000}
//
// LIB must have been scanned (its index exists); texts.json is the `files` argument of
// `import_stage_texts`: [{"fileName": …, "content": …}, …]. KOVRIN_BENCH_PHASES runs one step
// alone, so that a driver can time the steps and their floors in an order of its choosing (and
// profile one of them): "stage" only stages; "approve" only approves the candidates already in
// the inbox (texts.json is then not read); "floor" only writes the candidate files that LIB's
// inbox holds into SCRATCH (LIB needs no index then: a copy of the candidates a staging left
// will do). KOVRIN_BENCH_REVIEW=1 approves them instead as OCR candidates, in one batch approval
// for review (`inbox_batch_approve_for_review`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/save/save.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "bench/bench_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovrin;
using namespace kovrin::app;
using bench::Clock;
using bench::fail;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kovrin_import_road_bench LIB texts.json SCRATCH\n");
    return 2;
  }
  const fs::path lib = argv[1];
  const fs::path scratch = argv[3];
  const std::string_view phases =
      std::getenv("KOVRIN_BENCH_PHASES") ? std::getenv("KOVRIN_BENCH_PHASES") : "";
  const bool stage = phases.empty() || phases == "stage";
  const bool floor_only = phases == "floor";
  const bool write_floor = phases.empty() || floor_only;
  const bool approve = phases.empty() || phases == "approve";
  const bool review = std::getenv("KOVRIN_BENCH_REVIEW") != nullptr &&
                      std::string_view(std::getenv("KOVRIN_BENCH_REVIEW")) == "1";

  std::optional<LibIndex> index;
  if (!floor_only) {
    auto opened = open_library_index(lib);
    if (!opened) return fail("cannot open the index: " + opened.error().message);
    index = std::move(*opened);
  }
  SearchState search(std::move(index));
  bench::NoWindow app;

  ImportStageReply reply;
  double stage_s = 0, stage_cpu_s = 0;
  if (stage) {
    auto inputs = bench::read_texts(argv[2]);
    if (!inputs) return fail(inputs.error());
    const Clock staging;
    reply = run_import_stage_texts(lib, *inputs, std::nullopt, search, app);
    stage_s = staging.wall_s();
    stage_cpu_s = staging.cpu_s();
    if (!reply.failures.empty()) return fail("staging failed: " + reply.failures.front().error);
  } else {
    auto listed = list_pending_candidates(lib);
    if (!listed) return fail("cannot list the inbox: " + fmt_app_error(listed.error()));
    reply.candidates = std::move(*listed);
  }
  std::size_t duplicates = 0;
  for (const CandidateQuestion& c : reply.candidates)
    if (c.dup_hint) ++duplicates;

  // The floor: the very candidate files, each written durably into a folder of its own.
  double floor_s = 0;
  if (write_floor) {
    std::vector<std::pair<fs::path, std::string>> files;
    files.reserve(reply.candidates.size());
    for (const CandidateQuestion& c : reply.candidates) {
      auto file = read_file_bytes(candidate_json_path(lib, c.item_id));
      if (!file) return fail("a staged candidate is missing: " + c.item_id);
      files.emplace_back(scratch / "floor" / c.item_id / "candidate.json", std::move(*file));
    }
    const Clock floor;
    for (const auto& [path, text] : files) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
      if (auto w = write_file_atomic(path, text); !w) return fail(w.error().message());
    }
    floor_s = floor.wall_s();
  }

  double approve_s = 0, approve_cpu_s = 0;
  std::size_t approved = 0;
  if (approve && review) {
    // The candidates as high-confidence OCR ones, approved by one batch approval for review.
    std::vector<std::string> ids;
    for (CandidateQuestion c : reply.candidates) {
      c.source_type = "ocr";
      c.confidence = 1.0;
      if (auto saved = save_candidate(lib, c); !saved)
        return fail("cannot save " + c.item_id + ": " + fmt_app_error(saved.error()));
      ids.push_back(c.item_id);
    }
    ImportGate gate;
    const Clock approving;
    auto done = approve_candidates_for_review(lib.string(), ids, search, gate);
    approve_s = approving.wall_s();
    approve_cpu_s = approving.cpu_s();
    if (!done) return fail("the batch approval failed: " + fmt_app_error(done.error()));
    for (const json::Value& f : done->find("failed")->as_array())
      return fail("approval of " + f.find("item_id")->as_string() +
                  " failed: " + f.find("error")->as_string());
    approved = done->find("succeeded")->as_array().size();
  } else if (approve) {
    ImportGate gate;
    const Clock approving;
    for (const CandidateQuestion& c : reply.candidates) {
      auto done = approve_candidate_and_log(lib.string(), c.item_id, false, search,
                                            passthrough_plugin_text_hook, gate);
      if (!done)
        return fail("approval of " + c.item_id + " failed: " + fmt_app_error(done.error()));
      ++approved;
    }
    approve_s = approving.wall_s();
    approve_cpu_s = approving.cpu_s();
  }

  std::printf(
      "{\"candidates\":%zu,\"duplicates\":%zu,\"stage_s\":%.4f,\"stage_cpu_s\":%.4f,"
      "\"floor_s\":%.4f,\"approve_s\":%.4f,\"approve_cpu_s\":%.4f,\"approved\":%zu}\n",
      reply.candidates.size(), duplicates, stage_s, stage_cpu_s, floor_s, approve_s, approve_cpu_s,
      approved);
  return 0;
}
