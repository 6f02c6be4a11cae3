// The single-approval benchmark's program (bench/import_approve_bench.sh): approves staged
// candidates one at a time, in each round once through the `import_approve` command as a click in
// the window runs it (the desktop program's dispatcher, its managed states and its blocking pool,
// timed from the call to its answer) and once through `approve_candidate_and_log` called in this
// process, each beside its floor in the same round: the durable write of the same question into a
// copy of the library (a temporary file written and flushed, renamed onto `source.kvq`, its folder
// and the items folder flushed) and one committed index transaction of it on a connection kept
// open. The three steps of a round run in an order that rotates from round to round; each round
// gives the three times.
//
//   kovrin_import_approve_bench LIB FLOOR_LIB texts.json ROUNDS [WARMUP]
//     → one JSON object per round on its own line:
//       {"round":0,"command_s":…,"command_cpu_s":…,"command_removed_after_s":…,"approve_s":…,
//        "approve_cpu_s":…,"removed_after_s":…,"floor_s":…,"floor_cpu_s":…,"first":"floor"}
//
// LIB and FLOOR_LIB are two copies of one scanned library; texts.json is the `files` argument
// of `import_stage_texts` ([{"fileName": …, "content": …}, …], one question each, at least
// 2 × (ROUNDS + WARMUP) of them), staged into LIB before the rounds; "-" approves the candidates
// LIB's inbox holds instead, and ROUNDS 0 only stages. The first WARMUP rounds (default 5) are
// run and not printed. KOVRIN_BENCH_ONLY=command, =approve or =floor runs that step alone in
// every round (for a profile or a system-call count of one of them).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_table_imports/command_table_imports.hpp"
#include "app/command_table_library/command_states.hpp"
#include "app/commands/import_gate.hpp"
#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/index/storage.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "bench/bench_program.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovrin;
using namespace kovrin::app;
using bench::Clock;
using bench::fail;

std::string errno_says(const std::string& what) { return what + ": " + std::strerror(errno); }

// fsync of a folder's entries.
std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_says("open " + folder.string()));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected("fsync " + folder.string() + ": " + std::strerror(err));
  return {};
}

// The floor of one approval: the question's file made durable in the plainest way (its folder
// made, a temporary file written, flushed and renamed onto the source, both folders flushed),
// then one committed index transaction of the file on the kept connection.
std::expected<void, std::string> durable_write(const fs::path& root, LibIndex& index,
                                               std::string_view qid, const std::string& text) {
  const fs::path folder = question_dir(root, qid);
  const fs::path source = question_source(root, qid);
  const fs::path temp = folder / ".source.tmp";
  if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected(errno_says("mkdir"));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_says("open " + temp.string()));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(errno_says("write"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return std::unexpected(errno_says("fsync"));
  }
  ::close(fd);
  if (::rename(temp.c_str(), source.c_str()) != 0) return std::unexpected(errno_says("rename"));
  if (auto s = sync_folder(folder); !s) return s;
  if (auto s = sync_folder(questions_dir(root)); !s) return s;
  std::vector<std::string> texts;
  push_if_question_source(text, texts);
  if (auto b = begin_index_writes(index); !b) return std::unexpected(b.error().message);
  auto indexed = reindex_file(index, source, question_source_rel(qid), text, texts);
  if (!indexed) {
    rollback_index_writes(index);
    return std::unexpected(indexed.error().message);
  }
  if (auto c = commit_index_writes(index); !c) return std::unexpected(c.error().message);
  return {};
}

// An answer, like an approved candidate's removal, that has not come within this is a failure of
// the run rather than a figure.
constexpr auto kCommandAnswerLimit = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: kovrin_import_approve_bench LIB FLOOR_LIB texts.json ROUNDS [WARMUP]\n");
    return 2;
  }
  const fs::path lib = argv[1];
  const fs::path floor_lib = argv[2];
  const int rounds = std::atoi(argv[4]);
  const int warmup = argc == 6 ? std::atoi(argv[5]) : 5;
  const std::string_view only =
      std::getenv("KOVRIN_BENCH_ONLY") ? std::getenv("KOVRIN_BENCH_ONLY") : "";
  auto runs = [&](std::string_view step) { return only.empty() || only == step; };

  auto index = open_library_index(lib);
  if (!index) return fail("cannot open the index: " + index.error().message);
  // The window's states: the search state holding the library's index (registered first, so
  // that the start-up keeps it), then every state the start-up registers, in a configuration
  // folder of the benchmark's own beside the library.
  auto search = std::make_shared<SearchState>(std::optional<LibIndex>(std::move(*index)));
  auto states = std::make_shared<ManagedStates>();
  states->manage(search);
  const fs::path config = lib.parent_path() / (lib.filename().string() + "-config");
  std::error_code config_made;
  fs::create_directories(config, config_made);
  if (config_made) return fail("cannot make the configuration folder: " + config_made.message());
  CommandStateInputs inputs;
  inputs.config_dir = config;
  inputs.app = std::make_shared<bench::NoWindow>();
  if (auto registered = register_command_states(*states, std::move(inputs)); !registered)
    return fail("cannot register the command states: " + registered.error());
  register_command_states_imports(*states);
  AsyncRuntime runtime;
  auto dispatcher = Dispatcher::create(command_table_imports(), states, runtime);
  if (!dispatcher) return fail("cannot build the dispatcher: " + dispatcher.error());
  auto floor_index = open_library_index(floor_lib);
  if (!floor_index) return fail("cannot open the floor's index: " + floor_index.error().message);

  std::vector<CandidateQuestion> candidates;
  if (std::string_view(argv[3]) == "-") {
    auto listed = list_pending_candidates(lib);
    if (!listed) return fail("cannot list the inbox: " + fmt_app_error(listed.error()));
    candidates = std::move(*listed);
  } else {
    auto texts = bench::read_texts(argv[3]);
    if (!texts) return fail(texts.error());
    bench::NoWindow app;
    ImportStageReply staged = run_import_stage_texts(lib, *texts, std::nullopt, *search, app);
    if (!staged.failures.empty()) return fail("staging failed: " + staged.failures.front().error);
    candidates = std::move(staged.candidates);
  }
  if (rounds == 0) return 0;
  if (candidates.size() < 2 * static_cast<std::size_t>(rounds + warmup))
    return fail("fewer candidates staged than twice the rounds");

  // An empty library has no items folder yet: the first approval makes it, so the floor's
  // copy gets one too before the rounds.
  std::error_code made;
  fs::create_directories(questions_dir(floor_lib), made);
  if (made) return fail("cannot make the floor's items folder: " + made.message());

  ImportGate gate;
  auto qid_of = [](const CandidateQuestion& c) {
    return meta_scalar_text(parse_meta_block(c.tex).fields.at("id")).value_or("");
  };
  // An approval answers once the candidate has left the inbox; its folder is removed after, off
  // the reply's path. The next step waits for that removal, untimed, so that no step runs beside
  // it; how long it took after the reply is a figure of its own.
  auto wait_for_removal = [&](const CandidateQuestion& c) -> std::expected<double, std::string> {
    const Clock clock;
    const fs::path retired = pending_import_dir(lib) / ".retired" / c.item_id;
    for (std::error_code ec; fs::exists(fs::symlink_status(retired, ec));) {
      if (clock.wall_s() > 30) return std::unexpected("the approved candidate was not removed");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return clock.wall_s();
  };
  for (int r = 0; r < rounds + warmup; ++r) {
    // The function and the command each approve a candidate of their own; the floor writes the
    // function's question.
    const CandidateQuestion& c = candidates[2 * static_cast<std::size_t>(r)];
    const CandidateQuestion& by_command = candidates[2 * static_cast<std::size_t>(r) + 1];
    const std::string qid = qid_of(c);
    struct Timed {
      double wall = 0, cpu = 0, removed_after = 0;
    };
    Timed command, approve, floor;
    auto run_command = [&]() -> std::expected<void, std::string> {
      auto answer = std::make_shared<test_support::RecordingResponder>();
      json::Value args(json::Object{{"libPath", lib.string()},
                                    {"itemId", by_command.item_id},
                                    {"reassignId", false},
                                    {"markReview", false}});
      const Clock clock;
      if (!(*dispatcher)->invoke_handler({"import_approve", std::move(args), answer}))
        return std::unexpected("no import_approve command");
      const bool answered = answer->wait(kCommandAnswerLimit);
      command.wall = clock.wall_s();
      command.cpu = clock.cpu_s();
      if (!answered) return std::unexpected("the command did not answer");
      const std::optional<json::Value> done = answer->value();
      if (!done)
        return std::unexpected(
            "the command failed: " +
            json::to_text(answer->error().value_or(json::Value("bytes"))).value_or("?"));
      const json::Value* got = done->find("qid");
      if (!got || got->as_string() != qid_of(by_command))
        return std::unexpected("the command wrote another id than its candidate's");
      auto removed = wait_for_removal(by_command);
      if (!removed) return std::unexpected(removed.error());
      command.removed_after = *removed;
      return {};
    };
    auto run_approve = [&]() -> std::expected<void, std::string> {
      const Clock clock;
      auto done = approve_candidate_and_log(lib.string(), c.item_id, false, *search,
                                            passthrough_plugin_text_hook, gate);
      approve.wall = clock.wall_s();
      approve.cpu = clock.cpu_s();
      if (!done) return std::unexpected("approval failed: " + fmt_app_error(done.error()));
      if (done->find("qid")->as_string() != qid)
        return std::unexpected("the approval wrote another id than the floor");
      auto removed = wait_for_removal(c);
      if (!removed) return std::unexpected(removed.error());
      approve.removed_after = *removed;
      return {};
    };
    auto run_floor = [&]() -> std::expected<void, std::string> {
      const Clock clock;
      auto done = durable_write(floor_lib, *floor_index, qid, c.tex);
      floor.wall = clock.wall_s();
      floor.cpu = clock.cpu_s();
      return done;
    };
    struct Step {
      const char* name;
      std::function<std::expected<void, std::string>()> run;
    };
    const std::array<Step, 3> steps = {Step{"floor", run_floor}, Step{"command", run_command},
                                       Step{"approve", run_approve}};
    // Each step comes first in every third round.
    const std::size_t first = static_cast<std::size_t>(r) % steps.size();
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[(first + k) % steps.size()];
      if (!runs(step.name)) continue;
      if (auto done = step.run(); !done) return fail(done.error());
    }
    if (r < warmup) continue;
    std::printf(
        "{\"round\":%d,\"command_s\":%.6f,\"command_cpu_s\":%.6f,"
        "\"command_removed_after_s\":%.6f,\"approve_s\":%.6f,\"approve_cpu_s\":%.6f,"
        "\"removed_after_s\":%.6f,\"floor_s\":%.6f,\"floor_cpu_s\":%.6f,\"first\":\"%s\"}\n",
        r - warmup, command.wall, command.cpu, command.removed_after, approve.wall, approve.cpu,
        approve.removed_after, floor.wall, floor.cpu, steps[first].name);
  }
  runtime.shutdown();
  return 0;
}
