// The Typst engine's worker processes: Node.js programs (render/typst-worker) that each host
// one engine, driven over stdin/stdout with length-prefixed frames. A pool keeps at most
// `max_workers` of them for every caller together; a job takes one worker for its whole run,
// and a job that finds every worker busy waits its turn for one until its deadline.
//
//   WorkerPool& pool = WorkerPool::shared();
//   auto lease = pool.acquire("session-1", font_key, deadline);
//   if (!lease) return busy();                           // no worker came free in time
//   auto out = lease->run(job, deadline);                // compile, PDF, plain SVG
//   if (!out) report(out.error());                       // budget, death, diagnostics
//
// Each worker runs in its own process group with an environment built from nothing: private
// empty HOME and XDG folders, every proxy variable pointing at a closed loopback port, TZ=UTC,
// and the clock frozen at 2026-01-01 by libfaketime. Its workspace does not exist on disk: the
// sources and files of a job are handed in at their virtual paths and stay mapped for the next
// job of the worker. A job past its deadline, or a worker whose resident memory passes the
// bound, is killed with its process group (SIGKILL) and its slot is free at once; a dead worker
// is replaced by a new one on the next job. A worker that died while idle (killed from outside,
// out of memory) costs no job: it is dropped when found dead before it is handed out, and a job
// whose worker turns out to have ended before it took the job goes once to a fresh worker.
// Workers die with the program (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace kovrin::render {

struct WorkerPoolConfig {
  std::filesystem::path node = "/usr/bin/node";
  // The folder holding worker.js and its node_modules.
  std::filesystem::path worker_dir;
  // Preloaded into every worker to freeze its clock; empty for none.
  std::filesystem::path faketime_library;
  std::string frozen_time = "2026-01-01 00:00:00";
  std::size_t max_workers = 8;
  // Resident memory above which a busy worker is killed.
  std::uint64_t memory_limit_bytes = 1536ull << 20;
  // RLIMIT_AS of every worker, a backstop behind the memory watch; 0 for none.
  std::uint64_t address_space_limit_bytes = 6ull << 30;
  // Loopback port that every proxy variable names; 0 reserves a closed one.
  std::uint16_t proxy_port = 0;
  // Budgets of the render operations.
  std::chrono::milliseconds document_budget{60000};
  std::chrono::milliseconds fragment_budget{120000};
  // Compilers kept per worker, one per template folder, least recently used dropped first.
  std::size_t engines_per_worker = 8;
};

// The defaults of this installation: Debian's node, the worker beside the sources, Debian's
// libfaketime.
WorkerPoolConfig default_worker_pool_config();

// A source or file handed to the engine at `virtual_path` ("/kovrin-spike/main.typ").
struct ShadowFile {
  std::string virtual_path;
  // Either the bytes themselves, or a file on disk read only when the worker lacks it.
  std::string bytes;
  std::optional<std::filesystem::path> disk_path;
  // Equal signatures mean equal content; a file already mapped with the same signature is
  // not sent again.
  std::string signature;
};

struct EngineJob {
  // The engine (and its fonts) of the worker that serves this job: the template folder.
  std::string font_key;
  std::vector<std::filesystem::path> font_files;
  std::vector<ShadowFile> files;
  std::string main_path = "/kovrin-spike/main.typ";
  std::string compile_stage;
  // Stages named in errors of the export steps; each step runs only when asked for.
  bool want_pdf = false;
  std::string pdf_stage;
  bool want_plain_svg = false;
  std::string svg_stage;
};

struct EngineOutput {
  std::size_t pages = 0;
  // Files handed to the worker for this job (those it did not hold already).
  std::size_t files_sent = 0;
  std::string pdf;
  std::string plain_svg;
};

struct EngineFailure {
  enum class Kind {
    budget,    // the deadline passed; the worker was killed
    died,      // the worker died or was killed (memory, crash) during `stage`
    compile,   // the engine reported errors; `detail` lists its diagnostics
    exported,  // the export step reported errors; `detail` lists them
    panic,     // the engine threw during `stage`
  };
  Kind kind = Kind::died;
  std::string stage;
  std::string detail;
};

class WorkerPool;

// One worker held for one job. Moving it keeps the hold; destroying it gives the worker back
// (or, after a failure that killed it, frees its slot).
class WorkerLease {
 public:
  WorkerLease(WorkerLease&&) noexcept;
  WorkerLease& operator=(WorkerLease&&) = delete;
  WorkerLease(const WorkerLease&) = delete;
  ~WorkerLease();

  // Starts the worker when needed, hands it the job's files that it lacks, runs the job and
  // waits for its result until `deadline`. Past the deadline the worker is killed. When the
  // worker ends before it has taken the job (it was already dead), the job goes once to a
  // fresh worker within the same deadline; a job the worker had taken is never run again.
  std::expected<EngineOutput, EngineFailure> run(const EngineJob& job,
                                                 std::chrono::steady_clock::time_point deadline);

  // The process id of the worker, once started.
  std::optional<pid_t> pid() const;

 private:
  friend class WorkerPool;
  struct Worker;
  class JobRun;  // the phases of one run()
  WorkerLease(WorkerPool* pool, std::shared_ptr<Worker> worker, std::string affinity);
  WorkerPool* pool_;
  std::shared_ptr<Worker> worker_;
  std::string affinity_;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolConfig config);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool, made on first use with default_worker_pool_config().
  static WorkerPool& shared();

  // Takes a free worker: the one that last served `affinity` when it is free, else one that
  // holds an engine for `font_key`, else any free one, else a new one while fewer than
  // max_workers exist. Idle workers found dead are dropped first. When all max_workers are
  // busy, waits until one is given back, callers in the order they came; none when
  // `wait_until` passes first (a time already past means no wait) or when the pool has no
  // worker at all (max_workers 0).
  std::optional<WorkerLease> acquire(const std::string& affinity, const std::string& font_key,
                                     std::chrono::steady_clock::time_point wait_until = {});

  const WorkerPoolConfig& config() const { return config_; }
  // Busy workers now.
  std::size_t busy() const;
  // Callers waiting for a worker now.
  std::size_t waiting() const;
  // Process ids of the started workers, busy or idle.
  std::vector<pid_t> worker_pids() const;
  // How many engines the workers have been asked to build so far: each one searches and
  // loads the fonts of its template folder before its first compile.
  std::uint64_t engines_built() const { return engines_built_.load(); }
  // The loopback port the workers' proxy variables name.
  std::uint16_t proxy_port() const { return proxy_port_; }

 private:
  friend class WorkerLease;
  void give_back(const std::shared_ptr<WorkerLease::Worker>& worker, const std::string& affinity);

  WorkerPoolConfig config_;
  std::filesystem::path state_dir_;
  UniqueFd reserved_port_fd_;
  std::uint16_t proxy_port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable given_back_;
  std::vector<std::shared_ptr<WorkerLease::Worker>> workers_;
  std::size_t busy_ = 0;
  // Callers waiting for a worker, by ticket, first come first.
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t next_worker_id_ = 1;
  std::vector<std::pair<std::string, std::uint64_t>> affinity_;  // most recent last
  std::atomic<std::uint64_t> engines_built_{0};
};

}  // namespace kovrin::render
