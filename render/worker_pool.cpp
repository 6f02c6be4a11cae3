#include "render/worker_pool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "render/frame.hpp"

#ifndef KOVRIN_TYPST_WORKER_DIR
#define KOVRIN_TYPST_WORKER_DIR ""
#endif

namespace kovrin::render {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "render::worker";
constexpr auto kWatchInterval = std::chrono::milliseconds(25);
constexpr std::size_t kStderrTail = 2000;

// Workers must die with the program, and PR_SET_PDEATHSIG fires when the *thread* that forked
// them ends; so every worker is forked by this one thread, which lives as long as the process.
class Spawner {
 public:
  // A child made by fork() has none of its parent's threads, so it starts a spawner of its own.
  static Spawner& instance() {
    static std::mutex made_lock;
    static Spawner* s = nullptr;
    std::lock_guard held(made_lock);
    if (!s || s->owner_ != ::getpid()) s = new Spawner();  // the parent's copy is left alone
    return *s;
  }

  pid_t spawn(std::function<pid_t()> fork_child) {
    std::packaged_task<pid_t()> task(std::move(fork_child));
    auto result = task.get_future();
    {
      std::lock_guard held(lock_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<pid_t()> task;
        {
          std::unique_lock held(lock_);
          wake_.wait(held, [this] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    }).detach();
  }
  pid_t owner_ = ::getpid();
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> queue_;
};

std::uint64_t resident_bytes(pid_t pid) {
  const auto statm = read_system_file(fmt::format("/proc/{}/statm", pid));
  unsigned long long size = 0, resident = 0;
  if (!statm || std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string file_tail(const fs::path& p) {
  auto fd = open_file(p, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > kStderrTail ? size - kStderrTail : 0;
  std::string s(static_cast<std::size_t>(size - from), '\0');
  const ssize_t n = ::pread(fd->get(), s.data(), s.size(), static_cast<off_t>(from));
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("被信号 {} 终止", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("退出码 {}", WEXITSTATUS(status));
  return "状态未知";
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string json_text(const json::Value* v) {
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

WorkerPoolConfig default_worker_pool_config() {
  WorkerPoolConfig c;
  c.worker_dir = KOVRIN_TYPST_WORKER_DIR;
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/faketime/libfaketime.so.1"}) {
    std::error_code ec;
    if (fs::exists(lib, ec)) {
      c.faketime_library = lib;
      break;
    }
  }
  return c;
}

struct WorkerLease::Worker {
  struct Engine {
    std::uint64_t stamp = 0;
    std::map<std::string, std::string> mapped;  // virtual path -> signature
  };
  std::uint64_t id = 0;
  // Read by worker_pids() while the lease's thread starts or kills the worker.
  std::atomic<pid_t> pid{-1};
  UniqueFd in_fd;
  UniqueFd out_fd;
  fs::path stderr_path;
  FrameDecoder decoder;
  std::map<std::string, Engine> engines;
  std::uint64_t clock = 0;
  std::uint64_t next_job = 1;
  bool dead = false;
  bool leased = false;  // guarded by the pool's lock

  ~Worker() {
    kill_now();
    std::error_code ec;
    if (!stderr_path.empty()) fs::remove(stderr_path, ec);
  }

  void close_fds() {
    in_fd.reset();
    out_fd.reset();
  }

  // Kills the whole process group and reaps the worker; returns its wait status.
  int kill_now() {
    int status = 0;
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    close_fds();
    dead = true;
    return status;
  }
};

// ---------------------------------------------------------------------------------------------
// Pool

WorkerPool::WorkerPool(WorkerPoolConfig config) : config_(std::move(config)) {
  std::string tmpl = (fs::temp_directory_path() / "kovrin-typst-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) {
    state_dir_ = tmpl;
    std::error_code ec;
    for (const char* sub : {"home", "cache", "data", "config", "tmp"})
      fs::create_directories(state_dir_ / sub, ec);
  }
  proxy_port_ = config_.proxy_port;
  if (proxy_port_ == 0) {
    // A bound socket that never listens: a connection to its port is refused at once, and no
    // other program can take the port while the pool lives.
    reserved_port_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (reserved_port_fd_ &&
        ::bind(reserved_port_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(reserved_port_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      proxy_port_ = ntohs(a.sin_port);
    } else {
      proxy_port_ = 9;  // discard: nothing listens on it here
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard held(lock_);
    for (auto& w : workers_) w->kill_now();
    workers_.clear();
  }
  reserved_port_fd_.reset();
  if (!state_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed (renders may run while the program ends); the workers die with the
  // program, and its private folder is removed at exit.
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool(default_worker_pool_config());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(shared().state_dir_, ec);
    });
    return p;
  }();
  return *pool;
}

std::optional<WorkerLease> WorkerPool::acquire(const std::string& affinity,
                                               const std::string& font_key,
                                               Clock::time_point wait_until) {
  // Dropped workers are destroyed (killed and reaped) after the lock is given up.
  std::vector<std::shared_ptr<WorkerLease::Worker>> dropped;
  std::unique_lock held(lock_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto my_turn = [&] { return waiting_.front() == ticket && busy_ < config_.max_workers; };
  while (!my_turn()) {
    if (config_.max_workers == 0 || Clock::now() >= wait_until) {
      std::erase(waiting_, ticket);
      // The next in line may be free to go now that this caller no longer stands before it.
      given_back_.notify_all();
      return std::nullopt;
    }
    given_back_.wait_until(held, wait_until);
  }
  waiting_.pop_front();
  // Another worker may be free for the caller behind this one.
  given_back_.notify_all();

  // An idle worker that has ended, or speaks out of turn (a healthy idle worker never does),
  // is not handed out. An exit already there is reaped here.
  const auto idle_worker_gone = [](WorkerLease::Worker& w) {
    if (w.pid <= 0) return false;  // not started yet: it starts with its next job
    int status = 0;
    if (::waitpid(w.pid, &status, WNOHANG) == w.pid) {
      w.pid = -1;  // reaped: its number may already be another process's
      w.close_fds();
      w.dead = true;
      return true;
    }
    pollfd p{w.out_fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  for (auto& w : workers_)
    if (!w->leased && idle_worker_gone(*w)) dropped.push_back(w);
  for (auto& w : dropped) {
    log_warn(kLogTarget, "Typst 渲染进程空闲时退出，已丢弃", {{"worker", std::to_string(w->id)}});
    std::erase(workers_, w);
    std::erase_if(affinity_, [&](const auto& e) { return e.second == w->id; });
  }

  auto is_free = [](const std::shared_ptr<WorkerLease::Worker>& w) { return !w->leased; };
  std::shared_ptr<WorkerLease::Worker> pick;
  if (!affinity.empty()) {
    auto it = std::find_if(affinity_.rbegin(), affinity_.rend(),
                           [&](const auto& e) { return e.first == affinity; });
    if (it != affinity_.rend()) {
      for (auto& w : workers_)
        if (w->id == it->second && is_free(w)) pick = w;
    }
  }
  if (!pick)
    for (auto& w : workers_)
      if (is_free(w) && w->engines.contains(font_key)) {
        pick = w;
        break;
      }
  if (!pick)
    for (auto& w : workers_)
      if (is_free(w)) {
        pick = w;
        break;
      }
  if (!pick) {
    pick = std::make_shared<WorkerLease::Worker>();
    pick->id = next_worker_id_++;
    pick->stderr_path = state_dir_ / fmt::format("worker-{}.stderr", pick->id);
    workers_.push_back(pick);
  }
  pick->leased = true;
  ++busy_;
  held.unlock();
  return WorkerLease(this, std::move(pick), affinity);
}

void WorkerPool::give_back(const std::shared_ptr<WorkerLease::Worker>& worker,
                           const std::string& affinity) {
  std::lock_guard held(lock_);
  --busy_;
  worker->leased = false;
  given_back_.notify_all();
  if (worker->dead) {
    std::erase(workers_, worker);
    std::erase_if(affinity_, [&](const auto& e) { return e.second == worker->id; });
    return;
  }
  if (!affinity.empty()) {
    std::erase_if(affinity_, [&](const auto& e) { return e.first == affinity; });
    affinity_.emplace_back(affinity, worker->id);
    if (affinity_.size() > 256) affinity_.erase(affinity_.begin());
  }
}

std::size_t WorkerPool::busy() const {
  std::lock_guard held(lock_);
  return busy_;
}

std::size_t WorkerPool::waiting() const {
  std::lock_guard held(lock_);
  return waiting_.size();
}

std::vector<pid_t> WorkerPool::worker_pids() const {
  std::lock_guard held(lock_);
  std::vector<pid_t> out;
  for (const auto& w : workers_)
    if (w->pid > 0) out.push_back(w->pid);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Lease

WorkerLease::WorkerLease(WorkerPool* pool, std::shared_ptr<Worker> worker, std::string affinity)
    : pool_(pool), worker_(std::move(worker)), affinity_(std::move(affinity)) {}

WorkerLease::WorkerLease(WorkerLease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      worker_(std::move(o.worker_)),
      affinity_(std::move(o.affinity_)) {}

WorkerLease::~WorkerLease() {
  if (!pool_ || !worker_) return;
  auto w = std::move(worker_);
  pool_->give_back(w, affinity_);
}

std::optional<pid_t> WorkerLease::pid() const {
  if (worker_ && worker_->pid > 0) return worker_->pid;
  return std::nullopt;
}

namespace {

struct SpawnPlan {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string home;
  std::string stderr_path;
  std::uint64_t address_space = 0;
};

SpawnPlan spawn_plan(const WorkerPoolConfig& c, const fs::path& state, std::uint16_t port,
                     const fs::path& stderr_path) {
  SpawnPlan p;
  p.argv = {c.node.string(), (c.worker_dir / "worker.js").string()};
  std::string proxy = fmt::format("http://127.0.0.1:{}", port);
  p.envp = {
      "HOME=" + (state / "home").string(),
      "XDG_CACHE_HOME=" + (state / "cache").string(),
      "XDG_DATA_HOME=" + (state / "data").string(),
      "XDG_CONFIG_HOME=" + (state / "config").string(),
      "TMPDIR=" + (state / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "TZ=UTC",
      "HTTP_PROXY=" + proxy,
      "HTTPS_PROXY=" + proxy,
      "ALL_PROXY=" + proxy,
      "http_proxy=" + proxy,
      "https_proxy=" + proxy,
      "all_proxy=" + proxy,
  };
  if (!c.faketime_library.empty()) {
    p.envp.push_back("LD_PRELOAD=" + c.faketime_library.string());
    p.envp.push_back("FAKETIME=" + c.frozen_time);
    // Only the calendar clock is frozen; the event loop's timers keep running.
    p.envp.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  }
  p.home = (state / "home").string();
  p.stderr_path = stderr_path.string();
  p.address_space = c.address_space_limit_bytes;
  return p;
}

// Forks and execs the worker; runs on the spawner thread. Returns the pid, or -errno.
pid_t fork_worker(const SpawnPlan& plan, int child_in, int child_out, int child_err) {
  std::vector<char*> argv, envp;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (plan.address_space > 0) {
      rlimit r{plan.address_space, plan.address_space};
      ::setrlimit(RLIMIT_AS, &r);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(child_in, 0);
    ::dup2(child_out, 1);
    ::dup2(child_err, 2);
    ::close_range(3, ~0u, 0);
    if (::chdir(plan.home.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent side also puts the child in its group, so a kill right after the fork reaches
  // it whichever runs first.
  ::setpgid(pid, pid);
  return pid;
}

}  // namespace

// One job on one leased worker, phase by phase: bring the worker up, make room for the job's
// engine, send the job with the files the engine lacks, then wait for and read its answer. A
// phase that fails has already left the worker as the failure needs (killed, or its engine
// dropped) and hands back the failure to report.
class WorkerLease::JobRun {
 public:
  JobRun(WorkerLease& lease, const EngineJob& job, Clock::time_point deadline)
      : w_(*lease.worker_),
        pool_(*lease.pool_),
        cfg_(lease.pool_->config_),
        state_dir_(lease.pool_->state_dir_),
        proxy_port_(lease.pool_->proxy_port_),
        job_(job),
        deadline_(deadline),
        stage_(job.compile_stage) {}

  std::expected<EngineOutput, EngineFailure> run() {
    forget_worker_dead_while_idle();
    // A worker that served earlier jobs may have ended since without its end being seen yet
    // (a kill is delivered a moment after it is sent): the job is then not its fault.
    const bool reused = w_.pid > 0;
    auto out = attempt();
    if (out || !reused || !ended_before_taking_job_) return out;
    log_warn(kLogTarget, "Typst 渲染进程接任务前已退出，换新进程重试",
             {{"detail", out.error().detail}});
    fresh_worker();
    return attempt();
  }

 private:
  using Failure = std::unexpected<EngineFailure>;
  using Step = std::expected<void, EngineFailure>;
  // How a wait for the worker's next frame ended.
  enum class Wait { frame, deadline, eof, memory, broken };

  // What the engine lacks for this job: paths to forget, paths handed in with their bytes, and
  // the mapping the engine holds once the job is sent.
  struct Upload {
    json::Array unmap;
    json::Array map;
    std::vector<std::string> loaded;      // bytes read from disk, in the order of `map`
    std::vector<std::string_view> blobs;  // one per `map` entry: into `loaded` or the job
    std::map<std::string, std::string> now_mapped;
  };

  // One try on the worker as it is: started when it has no process.
  std::expected<EngineOutput, EngineFailure> attempt() {
    up_ = Upload{};
    taken_ = false;
    ended_before_taking_job_ = false;
    stage_ = job_.compile_stage;
    if (w_.pid <= 0) {
      if (auto started = start_worker(); !started)
        return std::unexpected(std::move(started).error());
    }
    if (auto room = make_room_for_engine(); !room) return std::unexpected(std::move(room).error());
    const bool new_engine = !w_.engines.contains(job_.font_key);
    Worker::Engine& engine = w_.engines[job_.font_key];
    engine.stamp = ++w_.clock;
    plan_upload(engine);
    if (auto sent = send_job(engine); !sent) return std::unexpected(std::move(sent).error());
    if (new_engine) pool_.engines_built_.fetch_add(1);
    return await_answer();
  }

  // The worker's process is gone for good; the next attempt starts a new one in its place.
  void fresh_worker() {
    w_.kill_now();
    w_.dead = false;
    w_.engines.clear();
    w_.decoder = FrameDecoder();
  }

  // The worker could not be handed the job: it had ended before it read it.
  Failure gone_before_taking_job() {
    ended_before_taking_job_ = true;
    return died("");
  }

  Failure fail(EngineFailure::Kind kind, std::string detail) const {
    return std::unexpected(EngineFailure{kind, stage_, std::move(detail)});
  }

  Failure budget_kill() {
    w_.kill_now();
    return fail(EngineFailure::Kind::budget, "");
  }

  // Kills the worker and reports its death: `why`, or its exit status, and its last words.
  Failure died(std::string why) {
    int status = w_.kill_now();
    std::string detail =
        why.empty() ? fmt::format("渲染进程意外退出（{}）", exit_text(status)) : std::move(why);
    std::string tail = file_tail(w_.stderr_path);
    if (!tail.empty()) detail += "：" + tail;
    log_warn(kLogTarget, "Typst 渲染进程异常结束", {{"stage", stage_}, {"detail", detail}});
    return fail(EngineFailure::Kind::died, std::move(detail));
  }

  // Waits for the next frame until the deadline, watching the worker's memory.
  Wait next_frame() {
    for (;;) {
      if (auto f = w_.decoder.next()) {
        if (!*f) {
          broken_text_ = f->error();
          return Wait::broken;
        }
        frame_ = std::move(**f);
        return Wait::frame;
      }
      auto now = Clock::now();
      if (now >= deadline_) return Wait::deadline;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      int wait_ms =
          static_cast<int>(std::min<std::chrono::milliseconds>(left, kWatchInterval).count()) + 1;
      pollfd p{w_.out_fd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno != EINTR) return Wait::eof;
      if (r > 0) {
        char buf[1 << 16];
        ssize_t n = ::read(w_.out_fd.get(), buf, sizeof buf);
        if (n == 0) return Wait::eof;
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return Wait::eof;
        }
        w_.decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (over_memory_bound()) return Wait::memory;
    }
  }

  // Looks at the worker's resident memory at most once per watch interval.
  bool over_memory_bound() {
    if (cfg_.memory_limit_bytes == 0 || Clock::now() - last_watch_ < kWatchInterval) return false;
    last_watch_ = Clock::now();
    return resident_bytes(w_.pid) > cfg_.memory_limit_bytes;
  }

  // What a wait that ended without a frame means for the job.
  Failure wait_failure(Wait got) {
    switch (got) {
      case Wait::deadline:
        return budget_kill();
      case Wait::memory:
        return died(
            fmt::format("渲染进程常驻内存超过上限 {} MiB，已终止", cfg_.memory_limit_bytes >> 20));
      case Wait::broken:
        return died(broken_text_);
      case Wait::eof:
      case Wait::frame:
        break;
    }
    return died("");
  }

  // A worker that died while idle (killed from outside, out of memory) is replaced here.
  void forget_worker_dead_while_idle() {
    if (w_.pid <= 0) return;
    int status = 0;
    if (::waitpid(w_.pid, &status, WNOHANG) != w_.pid) return;
    log_warn(kLogTarget, "Typst 渲染进程空闲时退出，重新启动", {{"status", exit_text(status)}});
    w_.pid = -1;
    w_.close_fds();
    w_.engines.clear();
    w_.decoder = FrameDecoder();
  }

  // Starts the worker (this lease got a fresh one) and waits for it to say it is ready.
  Step start_worker() {
    if (w_.dead) return died("渲染进程已不可用");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return died(fmt::format("无法创建渲染进程管道：{}", errno_text(errno)));
    UniqueFd to_child_ours(pair[0]);
    UniqueFd to_child_theirs(pair[1]);
    auto from_child = open_pipe(O_CLOEXEC);
    if (!from_child)
      return died(fmt::format("无法创建渲染进程管道：{}", errno_text(from_child.error())));
    // The worker's error output must never share the answer pipe, where it would break the
    // frames: without its file it goes nowhere, or at worst to this program's own.
    auto err_file = open_file(w_.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, {}, 0600);
    if (!err_file) err_file = open_system_file("/dev/null", O_WRONLY);
    UniqueFd err_fd = err_file ? std::move(*err_file) : UniqueFd();
    SpawnPlan plan = spawn_plan(cfg_, state_dir_, proxy_port_, w_.stderr_path);
    int child_in = to_child_theirs.get(), child_out = from_child->write.get();
    int child_err = err_fd ? err_fd.get() : STDERR_FILENO;
    pid_t pid = Spawner::instance().spawn(
        [&] { return fork_worker(plan, child_in, child_out, child_err); });
    // The child has its own copies of its ends.
    to_child_theirs.reset();
    from_child->write.reset();
    err_fd.reset();
    w_.in_fd = std::move(to_child_ours);
    w_.out_fd = std::move(from_child->read);
    if (pid < 0) return died(fmt::format("无法启动渲染进程：{}", errno_text(-pid)));
    w_.pid = pid;
    w_.dead = false;
    stage_ = "worker-start";
    if (Wait got = next_frame(); got != Wait::frame) return wait_failure(got);
    if (json_text(frame_.header.find("event")) != "ready") return died("渲染进程启动应答无效");
    stage_ = job_.compile_stage;
    return {};
  }

  // The worker keeps one engine per template folder; when it holds its fill and lacks this
  // job's, the least recently used one goes.
  Step make_room_for_engine() {
    if (w_.engines.contains(job_.font_key) || w_.engines.size() < cfg_.engines_per_worker)
      return {};
    auto oldest = std::min_element(w_.engines.begin(), w_.engines.end(), [](auto& a, auto& b) {
      return a.second.stamp < b.second.stamp;
    });
    json::Value drop = json::Object{{"op", "drop"}, {"key", oldest->first}};
    w_.engines.erase(oldest);
    if (!send_all(w_.in_fd.get(), encode_frame(std::move(drop), {})))
      return gone_before_taking_job();
    return {};
  }

  // Only what the engine lacks travels: files it has with the same signature stay mapped.
  void plan_upload(const Worker::Engine& engine) {
    std::map<std::string, const ShadowFile*> wanted;
    for (const auto& f : job_.files) wanted[f.virtual_path] = &f;
    for (const auto& [path, sig] : engine.mapped)
      if (!wanted.contains(path)) up_.unmap.emplace_back(path);
    for (const auto& [path, file] : wanted) {
      auto it = engine.mapped.find(path);
      if (it != engine.mapped.end() && it->second == file->signature) {
        up_.now_mapped[path] = file->signature;
        continue;
      }
      if (file->disk_path) {
        // Pictures are found through links as the screens find them; a database never.
        auto read = read_file_bytes(*file->disk_path, Links::follow);
        std::string bytes = read ? std::move(*read) : std::string();
        if (!read) {
          // Unreadable now: the engine must not keep an older copy.
          if (it != engine.mapped.end()) up_.unmap.emplace_back(path);
          continue;
        }
        up_.loaded.push_back(std::move(bytes));
      }
      up_.map.emplace_back(path);
      up_.now_mapped[path] = file->signature;
    }
    // The views are taken once `loaded` no longer grows.
    std::size_t next_loaded = 0;
    for (const auto& [path, file] : wanted) {
      if (!up_.now_mapped.contains(path)) continue;
      auto it = engine.mapped.find(path);
      if (it != engine.mapped.end() && it->second == file->signature) continue;
      up_.blobs.push_back(file->disk_path ? std::string_view(up_.loaded[next_loaded++])
                                          : std::string_view(file->bytes));
    }
  }

  // Sends the render request with the planned files.
  Step send_job(Worker::Engine& engine) {
    json::Array fonts;
    for (const auto& f : job_.font_files) fonts.emplace_back(f.string());
    std::uint64_t id = w_.next_job++;
    json::Value stages = json::Object{{"compile", job_.compile_stage}};
    if (job_.want_pdf) stages.set("pdf", job_.pdf_stage);
    if (job_.want_plain_svg) stages.set("svg", job_.svg_stage);
    json::Value request = json::Object{
        {"op", "render"},
        {"id", id},
        {"key", job_.font_key},
        {"fonts", std::move(fonts)},
        {"unmap", std::move(up_.unmap)},
        {"map", std::move(up_.map)},
        {"main", job_.main_path},
        {"stages", std::move(stages)},
        {"pdf", job_.want_pdf},
        {"svg", job_.want_plain_svg},
    };
    // Until the reply says otherwise, assume the worker holds nothing (it may die mid-way).
    engine.mapped.clear();
    if (!send_all(w_.in_fd.get(), encode_frame(std::move(request), up_.blobs)))
      return gone_before_taking_job();
    engine.mapped = std::move(up_.now_mapped);
    return {};
  }

  // Follows the worker's stage reports until its answer. The worker reports the job's first
  // stage as soon as it has read the job, so an end before any report is an end before the job.
  std::expected<EngineOutput, EngineFailure> await_answer() {
    for (;;) {
      if (Wait got = next_frame(); got != Wait::frame) {
        if (got == Wait::eof && !taken_) return gone_before_taking_job();
        return wait_failure(got);
      }
      taken_ = true;
      std::string event = json_text(frame_.header.find("event"));
      if (event == "stage") {
        stage_ = json_text(frame_.header.find("stage"));
        continue;
      }
      if (event != "done") continue;
      if (const json::Value* s = frame_.header.find("stage"); s && s->is_string())
        stage_ = s->as_string();
      const json::Value* ok = frame_.header.find("ok");
      if (ok && ok->is_bool() && ok->as_bool()) return output_of_answer();
      return failure_of_answer();
    }
  }

  // The output of a successful answer; its blobs are moved out of the frame, not copied.
  EngineOutput output_of_answer() {
    EngineOutput out;
    out.files_sent = up_.blobs.size();
    if (const json::Value* p = frame_.header.find("pages");
        p && p->kind() == json::ValueKind::unsigned_integer)
      out.pages = static_cast<std::size_t>(p->as_uint());
    std::size_t b = 0;
    if (job_.want_pdf && b < frame_.blobs.size()) out.pdf = std::move(frame_.blobs[b++]);
    if (job_.want_plain_svg && b < frame_.blobs.size())
      out.plain_svg = std::move(frame_.blobs[b++]);
    return out;
  }

  // The failure an answer reports: the engine's diagnostics, or its panic.
  Failure failure_of_answer() {
    std::string kind = json_text(frame_.header.find("kind"));
    std::string detail = json_text(frame_.header.find("diagnostics"));
    if (kind == "compile") return fail(EngineFailure::Kind::compile, std::move(detail));
    if (kind == "export") return fail(EngineFailure::Kind::exported, std::move(detail));
    // The engine threw part-way: what it holds is unknown, so it is dropped and rebuilt.
    w_.engines.erase(job_.font_key);
    json::Value drop = json::Object{{"op", "drop"}, {"key", job_.font_key}};
    if (!send_all(w_.in_fd.get(), encode_frame(std::move(drop), {}))) w_.kill_now();
    return fail(EngineFailure::Kind::panic, std::move(detail));
  }

  Worker& w_;
  WorkerPool& pool_;
  const WorkerPoolConfig& cfg_;
  const fs::path& state_dir_;
  std::uint16_t proxy_port_;
  const EngineJob& job_;
  Clock::time_point deadline_;
  std::string stage_;
  Frame frame_;
  std::string broken_text_;
  Clock::time_point last_watch_{};
  Upload up_;
  // Whether the worker has reported anything of this attempt's job.
  bool taken_ = false;
  // Whether this attempt failed because the worker had ended before it took the job.
  bool ended_before_taking_job_ = false;
};

std::expected<EngineOutput, EngineFailure> WorkerLease::run(const EngineJob& job,
                                                            Clock::time_point deadline) {
  return JobRun(*this, job, deadline).run();
}

}  // namespace kovrin::render
