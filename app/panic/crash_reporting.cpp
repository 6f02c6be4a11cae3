/*
 * Keeps one process-wide state and routes each report by the consent in force when it turns up.
 * Set-up fills that state from the credential store and the crash folder, turning left-over signal
 * frames into a report first and loading the pending file last. The panic hook never fills the
 * in-memory report: while undecided it writes to disk, and the next set-up picks the file up. The
 * consent commands drop the in-memory report and its file together.
 */
#include "app/panic/crash_reporting.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/panic/fatal_signal.hpp"
#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/os.hpp"
#include "base/paths.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPendingFile = "pending-crash.json";
constexpr const char* kFramesFile = "crash-frames.bin";

// The consent is atomic so that a panicking thread can read it without a lock. The pending report
// has a mutex of its own, apart from setup_mu.
struct State {
  std::atomic<std::uint8_t> consent{static_cast<std::uint8_t>(CrashConsent::Undecided)};
  std::mutex setup_mu;  // guards the fields below, written once at start-up
  std::optional<fs::path> crash_dir;
  std::optional<std::string> app_version;
  CrashReportingOptions options;
  PoisonMutex<std::optional<PendingCrashReport>> pending;
};

State& state() {
  static State* s = new State;  // never destroyed: hooks may run during exit
  return *s;
}

std::optional<fs::path> crash_dir() {
  std::lock_guard lock(state().setup_mu);
  return state().crash_dir;
}

CrashReportingOptions options() {
  std::lock_guard lock(state().setup_mu);
  return state().options;
}

CredentialStore& store_of(const CrashReportingOptions& o) {
  return o.store ? *o.store : system_credential_store();
}

bool send(const CrashReportingOptions& o, const PendingCrashReport& r) {
  if (o.sender) return o.sender(r);
  return send_pending_crash_report(r, crash_endpoint(), guarded_crash_send());
}

// Runs f on the pending report under its lock. When the lock reports an earlier holder's panic,
// the guard carried by the error is used instead, so the report stays reachable. The result comes
// back by value, which makes pending_crash_snapshot a copy.
template <class F>
auto with_pending(F&& f) {
  auto held = state().pending.lock();
  auto& guard = held ? *held : held.error().guard;
  return f(*guard);
}

void note(const std::string& text) { std::fputs(("[panic] " + text + "\n").c_str(), stderr); }

void write_pending_file(const fs::path& dir, const PendingCrashReport& r) {
  // Written beside and renamed over the last one: the hook runs in a failing process, which may
  // end in the middle of the write, and a report cut short would be dropped at the next start
  // together with the whole one it replaced.
  if (auto written = write_file_atomic(dir / kPendingFile, serialize_pending_crash(r)); !written)
    note("崩溃报告无法保存：" + written.error().message());
}

// A report found at start-up, handled as a panic of this moment would be.
void handle_found_report(const fs::path& dir, const PendingCrashReport& r,
                         const CrashReportingOptions& o) {
  // Reads the stored consent, so setup must have saved it before calling here.
  switch (crash_consent()) {
    case CrashConsent::Refused:
      return;
    case CrashConsent::Granted: {
      // Options and report are captured by value because the detached thread outlives this call.
      // Start-up does not wait for the send.
      auto started = start_detached_thread([o, r] { (void)send(o, r); });
      if (!started) note("发送崩溃报告的线程无法启动：" + started.error());
      return;
    }
    case CrashConsent::Undecided:
      write_pending_file(dir, r);
      return;
  }
}

void setup(const fs::path& config_dir, CrashReportingOptions o) {
  State& s = state();
  {
    // The lock ends with this block: crash_app_version, called further down, takes the same
    // non-recursive mutex.
    std::lock_guard lock(s.setup_mu);
    s.crash_dir = config_dir;
    s.app_version = "kovrin-local@" + std::string(build_version());
    s.options = o;
  }
  auto stored = store_of(o).read_entry(kAppIdentifier, kCrashConsentAccount);
  CrashConsent c = CrashConsent::Undecided;
  // A failed read and a missing entry both leave Undecided, but an entry with any other text is a
  // refusal: "1" gives Granted, "yes" gives Refused.
  if (stored && *stored)
    c = (**stored == "true" || **stored == "1") ? CrashConsent::Granted : CrashConsent::Refused;
  s.consent.store(static_cast<std::uint8_t>(c));
  // Drops what an earlier set-up left in memory, so a folder without a readable pending file ends
  // with none.
  with_pending([](auto& p) { p.reset(); });

  // The frames of a fatal signal in the last run become a report now.
  if (auto frames = read_fatal_frames(config_dir / kFramesFile, crash_app_version()))
    handle_found_report(config_dir, *frames, o);

  std::error_code ec;
  if (fs::exists(config_dir / kPendingFile, ec)) {
    auto text = read_file_bytes(config_dir / kPendingFile);
    if (text) {
      // Text that does not parse leaves nothing pending, and the file stays on disk.
      if (auto r = parse_pending_crash(*text)) with_pending([&](auto& p) { p = std::move(*r); });
    }
  }
}

}  // namespace

CrashConsent crash_consent() noexcept { return static_cast<CrashConsent>(state().consent.load()); }

std::string crash_app_version() {
  std::lock_guard lock(state().setup_mu);
  return state().app_version.value_or("unknown");
}

std::optional<PendingCrashReport> pending_crash_snapshot() {
  return with_pending([](const auto& p) { return p; });
}

void init_crash_reporting(const fs::path& config_dir, CrashReportingOptions o) {
  static std::atomic<bool> done{false};
  // The exchange lets one caller through even when two threads race here.
  if (done.exchange(true)) return;
  setup(config_dir, o);
  // The hooks go in after setup, so a panic finds the consent, folder and version filled in.
  set_panic_hook(crash_panic_hook);
  install_terminate_handler();
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (auto armed = arm_fatal_signal_capture(config_dir / kFramesFile); !armed)
    note("崩溃帧文件无法准备：" + armed.error());
}

void start_crash_reporting(const std::expected<fs::path, std::string>& config_dir) {
  if (!config_dir) {
    note("获取 app config 目录失败，跳过崩溃上报初始化：" + config_dir.error());
    return;
  }
  init_crash_reporting(*config_dir);
}

void crash_panic_hook(const PanicInfo& info) {
  const CrashConsent c = crash_consent();
  if (c == CrashConsent::Refused) return;
  PendingCrashReport r = crash_report_from_panic(info, crash_app_version(), clock_now_unix_ms());
  if (c == CrashConsent::Granted) {
    CrashReportingOptions o = options();
    // A failing send must not become a panic of its own.
    (void)start_detached_thread([o, r] {
      try {
        (void)send(o, r);
      } catch (...) {
      }
    });
    // Sleeps the full hold even if the send ends sooner, since nothing signals its completion. A
    // process about to abort would otherwise take the detached thread down with it.
    std::this_thread::sleep_for(o.hold);
    return;
  }
  if (auto dir = crash_dir()) write_pending_file(*dir, r);
}

json::Value crash_consent_state() {
  const CrashConsent c = crash_consent();
  auto pending = pending_crash_snapshot();
  // Stays null when nothing is pending or the serialised report cannot be parsed back.
  json::Value pending_json;
  if (pending) {
    if (auto v = json::parse(serialize_pending_crash(*pending))) pending_json = std::move(*v);
  }
  return json::Object{{"consentSet", c != CrashConsent::Undecided},
                      {"consented", c == CrashConsent::Granted},
                      {"hasPendingCrash", pending.has_value()},
                      {"pendingCrash", std::move(pending_json)}};
}

void crash_set_consent(bool consented) {
  State& s = state();
  CrashReportingOptions o = options();
  // Stored before the report is dropped, so a panic that reads a refusal from here on writes no
  // new file.
  s.consent.store(
      static_cast<std::uint8_t>(consented ? CrashConsent::Granted : CrashConsent::Refused));
  (void)store_of(o).write_entry(kAppIdentifier, kCrashConsentAccount, consented ? "true" : "false");
  if (consented) return;
  with_pending([](auto& p) { p.reset(); });
  // The file is removed even if memory held nothing, because the hook may have written one during
  // this run.
  if (auto dir = crash_dir()) {
    std::error_code ec;
    fs::remove(*dir / kPendingFile, ec);
  }
}

std::expected<bool, std::string> crash_send_pending() {
  if (crash_consent() != CrashConsent::Granted) return false;
  auto pending = pending_crash_snapshot();
  if (!pending) return std::unexpected(std::string("没有未决的崩溃报告"));
  // Sends a copy, so the pending lock is not held meanwhile. A failure returns before anything is
  // removed, and the report can be tried again.
  if (!send(options(), *pending)) return false;
  with_pending([](auto& p) { p.reset(); });
  if (auto dir = crash_dir()) {
    std::error_code ec;
    fs::remove(*dir / kPendingFile, ec);
  }
  return true;
}

namespace internal {
// Goes round the once-per-process check and installs no hooks, so it can be repeated within one
// process.
void reset_crash_reporting_for_test(const fs::path& config_dir, CrashReportingOptions o) {
  setup(config_dir, std::move(o));
}
}  // namespace internal

}  // namespace kovrin::app
