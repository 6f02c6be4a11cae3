// The crash-reporting state of the process and its commands. At start-up
// init_crash_reporting reads the user's consent from the credential store and any report left
// by an earlier run (a pending-crash.json, or the frames of a fatal signal), then installs the
// panic hook, the std::terminate handler and the fatal-signal handlers. A panic then becomes
// a report: dropped when consent was refused, sent at once when it was granted (the panicking
// thread waits 5 seconds for the send), or written to pending-crash.json while undecided.
//
//   kovrin::app::init_crash_reporting(*kovrin::app_config_dir());
//   json::Value state = kovrin::app::crash_consent_state();
//
// Diagnostics' own failures (unreadable files, the credential store) never reach the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/panic/crash_report.hpp"
#include "base/credential_store.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

enum class CrashConsent : std::uint8_t { Undecided, Refused, Granted };

// The credential-store account of the consent, under the application's service name.
inline constexpr std::string_view kCrashConsentAccount = "crash_consent";

// Sends one report; true when the service accepted it.
using CrashSender = std::function<bool(const PendingCrashReport&)>;

struct CrashReportingOptions {
  CredentialStore* store = nullptr;  // the system store when null
  CrashSender sender{};              // to crash_endpoint() through the guarded client when empty
  std::chrono::milliseconds hold{5000};
};

// Once per process (later calls do nothing): sets the folder and the version, reads the
// consent and the pending report, installs the hooks.
void init_crash_reporting(const std::filesystem::path& config_dir,
                          CrashReportingOptions options = {});

// The set-up hook's crash-reporting step: init_crash_reporting in the configuration folder,
// or, when it cannot be resolved, a note on standard error and no hook for this run.
void start_crash_reporting(const std::expected<std::filesystem::path, std::string>& config_dir);

// The panic hook (installed by init_crash_reporting).
void crash_panic_hook(const PanicInfo& info);

CrashConsent crash_consent() noexcept;
std::optional<PendingCrashReport> pending_crash_snapshot();

// "kovrin-local@" + the program version, or "unknown" before initialisation.
std::string crash_app_version();

// {"consentSet", "consented", "hasPendingCrash", "pendingCrash"}.
json::Value crash_consent_state();

// Records the decision (also in the credential store, a failure there ignored); a refusal
// drops the pending report, in memory and on disk.
void crash_set_consent(bool consented);

// Sends the pending report when consent is granted: true when sent (the report is then gone),
// false when consent is not granted or the send failed; fails with "没有未决的崩溃报告" when
// consent is granted and nothing is pending.
std::expected<bool, std::string> crash_send_pending();

namespace internal {
// Puts the state back as a fresh process has it; tests only (the installed hooks stay).
void reset_crash_reporting_for_test(const std::filesystem::path& config_dir,
                                    CrashReportingOptions options);
}  // namespace internal

}  // namespace kovrin::app
