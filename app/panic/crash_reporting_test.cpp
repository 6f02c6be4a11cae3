/*
 * Exercises crash reporting in two ways. The consent tests stay in one process and use the reset
 * function as a restart, mostly against a fake credential store and a loopback service. The crash
 * tests run themselves again in a child process, because the hooks go in once per process and some
 * cases end it. There the parent branch starts the child with a folder and a phase in its
 * environment and checks what it left behind, while the code after that branch runs in the child.
 */
#include "app/panic/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <thread>
#include <vector>

#include "app/panic/fatal_signal.hpp"
#include "app/panic/testing/fake_crash_store.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/paths.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDirVar = "KOVRIN_TEST_CRASH_DIR";
constexpr const char* kPhaseVar = "KOVRIN_TEST_CRASH_PHASE";

std::string state_text() { return json::to_text(crash_consent_state()).value(); }

// Apart from the message the fields are fixed, so a test can compare the serialised text exactly.
PendingCrashReport report(std::string msg) {
  return {std::move(msg), "a.cpp:1", {"f0", "f1"}, "kovrin-local@1", 5};
}

// The report at `p`, once the file is there (it is only ever renamed into place whole), waiting
// up to `limit` for it.
std::expected<PendingCrashReport, json::Error> report_written(
    const fs::path& p, std::chrono::milliseconds limit = kovrin::testing::kStateWaitLimit) {
  // Polls every 10 ms and stops at the deadline, so a report that never arrives cannot hang the
  // test.
  for (auto end = std::chrono::steady_clock::now() + limit;
       !fs::exists(p) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  return parse_pending_crash(kovrin::testing::read_file(p));
}

// Each test gets a fresh folder, store and service. They live through restart(), so what is still
// known after it was read back from the folder or the store.
class CrashConsentTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  kovrin::testing::FakeCredentialStore store;
  testing::FakeCrashStore service;
  fs::path pending() const { return dir.path() / "pending-crash.json"; }
  // The process-wide state keeps the store pointer and a sender that captures this, so they are
  // good for the life of the fixture. A test therefore sets the state up anew before it uses the
  // commands.
  void restart() {
    internal::reset_crash_reporting_for_test(
        dir.path(), {.store = &store, .sender = [this](const PendingCrashReport& r) {
                       return send_pending_crash_report(r, service.endpoint(),
                                                        testing::loopback_send());
                     }});
  }
  std::optional<std::string> stored() {
    return store.read_entry(kAppIdentifier, kCrashConsentAccount).value();
  }
};

TEST_F(CrashConsentTest, FreshInstallation) {
  restart();
  EXPECT_EQ(
      state_text(),
      R"({"consentSet":false,"consented":false,"hasPendingCrash":false,"pendingCrash":null})");
  // Consent is checked before the pending report, so the answer is false and not the error for
  // having nothing to send.
  EXPECT_EQ(crash_send_pending(), false);
}

TEST_F(CrashConsentTest, StoredConsentTexts) {
  // The last case stores "true" but makes the read fail: a grant that cannot be read counts as
  // Undecided, not as Granted.
  const struct {
    std::optional<std::string> value;
    bool fail;
    CrashConsent want;
  } cases[] = {
      {"true", false, CrashConsent::Granted},  {"1", false, CrashConsent::Granted},
      {"false", false, CrashConsent::Refused}, {"yes", false, CrashConsent::Refused},
      {"", false, CrashConsent::Refused},      {std::nullopt, false, CrashConsent::Undecided},
      {"true", true, CrashConsent::Undecided}};
  for (const auto& c : cases) {
    kovrin::testing::FakeCredentialStore s;
    if (c.value) s.put(kAppIdentifier, kCrashConsentAccount, *c.value);
    if (c.fail) s.fail_reads = "locked";
    // Each case has its own store, and the reset overwrites the consent, so no case depends on the
    // one before.
    internal::reset_crash_reporting_for_test(dir.path(), {.store = &s});
    EXPECT_EQ(crash_consent(), c.want) << c.value.value_or("(none)");
  }
}

TEST_F(CrashConsentTest, RefusalDropsThePendingReport) {
  // Written before restart(), because set-up is what loads the file into memory.
  kovrin::testing::write_file(pending(), serialize_pending_crash(report("boom")));
  restart();
  EXPECT_EQ(state_text(),
            R"({"consentSet":false,"consented":false,"hasPendingCrash":true,"pendingCrash":)" +
                serialize_pending_crash(report("boom")) + "}");
  // Undecided: nothing is sent, even with a report waiting.
  EXPECT_EQ(crash_send_pending(), false);
  EXPECT_EQ(service.requests(), 0u);
  crash_set_consent(false);
  EXPECT_EQ(stored(), "false");
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(state_text(),
            R"({"consentSet":true,"consented":false,"hasPendingCrash":false,"pendingCrash":null})");
  // Set-up reads the consent from the store again, so the refusal seen below is the saved one.
  restart();
  EXPECT_EQ(crash_consent(), CrashConsent::Refused);
}

TEST_F(CrashConsentTest, GrantedSendKeepsTheReportUntilTheServiceTakesIt) {
  kovrin::testing::write_file(pending(), serialize_pending_crash(report("boom")));
  restart();
  crash_set_consent(true);
  EXPECT_EQ(stored(), "true");
  // Granting does not send by itself.
  EXPECT_EQ(service.requests(), 0u);
  // With the service answering 401 the report must survive both in memory and on disk, ready for
  // the second try.
  service.status = 401;
  EXPECT_EQ(crash_send_pending(), false);
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_TRUE(pending_crash_snapshot());
  service.status = 200;
  EXPECT_EQ(crash_send_pending(), true);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(pending_crash_snapshot());
  // One rejected attempt and one accepted attempt make two requests.
  ASSERT_EQ(service.requests(), 2u);
  auto none = crash_send_pending();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "没有未决的崩溃报告");
}

TEST_F(CrashConsentTest, UnreadableOrCorruptFileIsLeftAlone) {
  // This is valid JSON but not a report that parse_pending_crash accepts. Nothing becomes pending,
  // and the file is not deleted.
  kovrin::testing::write_file(pending(), R"({"message":"m","backtraceLines":[],"timestampMs":1})");
  restart();
  EXPECT_FALSE(pending_crash_snapshot());
  EXPECT_TRUE(fs::exists(pending()));
}

// A reader of the pending report, or a process that dies while the next one is written, finds
// the last whole report or the new one, never part of either.
TEST_F(CrashConsentTest, ANewPendingReportReplacesTheLastOneWhole) {
  kovrin::testing::write_file(pending(), serialize_pending_crash(report("first")));
  restart();
  PanicInfo info;
  info.text_payload = true;
  info.message = "next";
  for (int i = 0; i < 2000; ++i)
    info.backtrace += "frame " + std::to_string(i) + " of a long stack\n";
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (writing.load()) {
      if (!parse_pending_crash(kovrin::testing::read_file(pending()))) ++broken;
      ++reads;
    }
  });
  // The store is empty, so the consent is Undecided and each call replaces the file: 200
  // replacements run against the reader.
  for (int i = 0; i < 200; ++i) crash_panic_hook(info);
  writing = false;
  reader.join();
  // Without at least one read the zero count of broken reports would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  auto last = parse_pending_crash(kovrin::testing::read_file(pending()));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message, "next");
  // Nothing but the report is left beside it.
  std::vector<std::string> names;
  // A temporary file left by the atomic write would show up here as a second name.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pending-crash.json"});
}

TEST(CrashConsentKeyring, DecisionLivesInTheCredentialStore) {
  kovrin::testing::TempDir home;
  if (!kovrin::testing::in_rerun()) {
    // The child runs under the keyring wrapper with the temporary folder as its home, since the
    // empty options used below select the system credential store.
    auto r = kovrin::testing::rerun_current_test(kovrin::testing::keyring_session_wrapper(),
                                                 kovrin::testing::private_home_env(home.path()));
    EXPECT_TRUE(r.passed()) << r.output;
    return;
  }
  // Asks secret-tool, a separate program, so the entry is seen from outside this process and under
  // the exact service and account names.
  auto lookup = [] {
    std::string out;
    if (std::FILE* p = ::popen(
            "secret-tool lookup service com.kovrin.local account crash_consent 2>/dev/null", "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  internal::reset_crash_reporting_for_test(home.path(), {});
  EXPECT_EQ(crash_consent(), CrashConsent::Undecided);
  crash_set_consent(true);
  EXPECT_EQ(lookup(), "true");
  // The reset starts from Undecided and reads the store, so Granted below comes from the saved
  // entry and not from memory.
  internal::reset_crash_reporting_for_test(home.path(), {});
  EXPECT_EQ(crash_consent(), CrashConsent::Granted);
  crash_set_consent(false);
  EXPECT_EQ(lookup(), "false");
  internal::reset_crash_reporting_for_test(home.path(), {});
  EXPECT_EQ(crash_consent(), CrashConsent::Refused);
}

TEST(StartCrashReporting, NoConfigFolderSkipsWithANote) {
  ::testing::internal::CaptureStderr();
  // An error in place of the folder returns before init_crash_reporting, so the once-per-process
  // flag is not used up here.
  start_crash_reporting(std::unexpected(std::string("HOME 未设置")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[panic] 获取 app config 目录失败，跳过崩溃上报初始化：HOME 未设置\n");
}

// ---- Panics in processes of their own ----

struct Child {
  // One Child can run several times on the same folder, so a later run finds the files of an
  // earlier one, as a restarted program would.
  kovrin::testing::TempDir dir;
  kovrin::testing::RerunResult run(const std::string& phase) {
    return kovrin::testing::rerun_current_test(
        {}, {{kDirVar, dir.path().string()}, {kPhaseVar, phase}});
  }
  fs::path pending() const { return dir.path() / "pending-crash.json"; }
};

// Call this in the child only, where Child::run has set the variable; a path cannot be built from
// the null that getenv gives otherwise.
fs::path child_dir() { return std::getenv(kDirVar); }
std::string phase() { return std::getenv(kPhaseVar) ? std::getenv(kPhaseVar) : ""; }

TEST(CrashCapture, WorkerThreadPanicLeavesAPendingReportAndTheProgramGoesOn) {
  if (!kovrin::testing::in_rerun()) {
    Child c;
    auto r = c.run("undecided");
    ASSERT_TRUE(r.passed()) << r.output;
    auto saved = parse_pending_crash(kovrin::testing::read_file(c.pending()));
    ASSERT_TRUE(saved);
    // The child's message ended in a path under /home/. The path is replaced and the words before
    // it are kept.
    EXPECT_EQ(saved->message, "boom at [REDACTED]");
    EXPECT_TRUE(saved->location->starts_with("crash_reporting_test.cpp:")) << *saved->location;
    EXPECT_FALSE(saved->backtrace_lines.empty());
    for (const auto& l : saved->backtrace_lines) {
      EXPECT_EQ(l.find("/home/"), std::string::npos) << l;
      EXPECT_FALSE(l.empty());
    }
    // The parent may never have set crash reporting up. Its version is then "unknown", the saved
    // value is compared with itself, and the prefix check below does the work.
    EXPECT_EQ(saved->app_version,
              crash_app_version() == "unknown" ? saved->app_version : crash_app_version());
    EXPECT_TRUE(saved->app_version.starts_with("kovrin-local@"));
    return;
  }
  kovrin::testing::FakeCredentialStore store;
  init_crash_reporting(child_dir(), {.store = &store});
  const fs::path file = child_dir() / "pending-crash.json";
  // An int carries no text, so the report falls back to "unknown panic".
  ASSERT_TRUE(start_detached_thread([] { throw 42; }));
  auto first = report_written(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "unknown panic");
  // Removed so that the next wait is for the second report and does not find the first.
  fs::remove(file);
  ASSERT_TRUE(start_detached_thread([] { kovrin::panic("boom at /home/alice/notes.kvq"); }));
  ASSERT_TRUE(report_written(file));
  // This run's report waits for the next start.
  EXPECT_FALSE(pending_crash_snapshot());
}

TEST(CrashCapture, UncaughtExceptionReportsThenAborts) {
  if (!kovrin::testing::in_rerun()) {
    Child c;
    auto r = c.run("terminate");
    // SIGABRT is 6 on Linux, so the expected code is 134: the process still ends by abort after
    // the report is written.
    EXPECT_EQ(r.exit_code, 128 + SIGABRT) << r.output;
    auto saved = parse_pending_crash(kovrin::testing::read_file(c.pending()));
    ASSERT_TRUE(saved) << r.output;
    EXPECT_EQ(saved->message, "escaped from a raw thread");
    return;
  }
  kovrin::testing::FakeCredentialStore store;
  init_crash_reporting(child_dir(), {.store = &store});
  // Nothing catches the exception in a raw std::thread, so std::terminate runs the installed
  // handler and join() should not return.
  std::thread([] { throw std::runtime_error("escaped from a raw thread"); }).join();
  ADD_FAILURE() << "the process should have ended";
}

TEST(CrashCapture, RefusedConsentWritesNothing) {
  if (!kovrin::testing::in_rerun()) {
    Child c;
    auto r = c.run("refused");
    ASSERT_TRUE(r.passed()) << r.output;
    EXPECT_FALSE(fs::exists(c.pending()));
    return;
  }
  kovrin::testing::FakeCredentialStore store;
  // The entry must be in the store before initialisation, which reads the consent during set-up.
  store.put(kAppIdentifier, kCrashConsentAccount, "false");
  init_crash_reporting(child_dir(), {.store = &store});
  // A false result shows that the body did panic, so the file the parent finds missing is not
  // missing for want of a panic.
  EXPECT_FALSE(run_thread_body([] { kovrin::panic("refused"); }));
}

TEST(CrashCapture, GrantedConsentSendsAtOnceHoldsTheThreadAndWritesNothing) {
  if (!kovrin::testing::in_rerun()) {
    Child c;
    auto r = c.run("granted");
    ASSERT_TRUE(r.passed()) << r.output;
    EXPECT_FALSE(fs::exists(c.pending()));
    return;
  }
  kovrin::testing::FakeCredentialStore store;
  store.put(kAppIdentifier, kCrashConsentAccount, "true");
  testing::FakeCrashStore service;
  // No hold is given, so the default of 5000 ms applies and is what the timing check measures.
  init_crash_reporting(child_dir(), {.store = &store, .sender = [&](const PendingCrashReport& r) {
                                       return send_pending_crash_report(r, service.endpoint(),
                                                                        testing::loopback_send());
                                     }});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_thread_body([] { kovrin::panic("granted boom"); }));
  // The hook sleeps out its hold inside the panic, so at least 5000 ms pass however quickly the
  // service answers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5000ms);
  ASSERT_EQ(service.requests(), 1u);
  auto body = json::parse(service.seen[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("message")->find("formatted")->as_string(), "panic: granted boom");
  EXPECT_FALSE(fs::exists(child_dir() / "pending-crash.json"));
}

// The volatile pointer keeps the store from being optimised away, and noinline keeps the function
// a frame of its own, whose name the test looks for.
[[gnu::noinline]] void crash_by_null_dereference(volatile int* p) { *p = 1; }

TEST(CrashCapture, NullDereferenceFramesBecomeAPendingReportAtTheNextStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes the fatal signal itself";
#endif
  if (!kovrin::testing::in_rerun()) {
    Child c;
    auto crashed = c.run("segv");
    // SIGSEGV is 11, so the code is 139: the handler raises the signal again, and the process does
    // not exit normally.
    ASSERT_EQ(crashed.exit_code, 128 + SIGSEGV) << crashed.output;
    // The handler leaves raw frames and no JSON; the report is made at the next start.
    EXPECT_FALSE(fs::exists(c.pending()));
    // Read before the restart, which truncates the file. The "v" is only the version to put in the
    // report.
    ASSERT_TRUE(read_fatal_frames(c.dir.path() / "crash-frames.bin", "v"));
    auto restarted = c.run("restart");
    ASSERT_TRUE(restarted.passed()) << restarted.output;
    auto saved = parse_pending_crash(kovrin::testing::read_file(c.pending()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->message, "fatal signal 11 (SIGSEGV)");
    std::string all;
    for (const auto& l : saved->backtrace_lines) all += l + "\n";
    // The restarted process resolves this name from the saved address and module map, even if the
    // program is now loaded elsewhere.
    EXPECT_NE(all.find("crash_by_null_dereference"), std::string::npos) << all;
    // The restart prepared the file afresh for its own run.
    EXPECT_FALSE(read_fatal_frames(c.dir.path() / "crash-frames.bin", "v"));
    return;
  }
  kovrin::testing::FakeCredentialStore store;
  init_crash_reporting(child_dir(), {.store = &store});
  if (phase() == "segv") {
    crash_by_null_dereference(nullptr);
    ADD_FAILURE() << "the process should have ended";
    return;
  }
  // Undecided at this start, so set-up wrote the frames out as the pending file and then loaded
  // that file: the report is already in memory.
  auto pending = pending_crash_snapshot();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->message, "fatal signal 11 (SIGSEGV)");
}

TEST(CrashCapture, FramesFoundAtStartFollowTheConsent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes the fatal signal itself";
#endif
  if (!kovrin::testing::in_rerun()) {
    // Four runs share one folder: crash, refused restart, crash, granted restart. Each restart
    // arms the frames file afresh, so the second crash does not mix with the first.
    Child c;
    ASSERT_EQ(c.run("segv").exit_code, 128 + SIGSEGV);
    auto refused = c.run("refused-restart");
    ASSERT_TRUE(refused.passed()) << refused.output;
    EXPECT_FALSE(fs::exists(c.pending()));
    ASSERT_EQ(c.run("segv").exit_code, 128 + SIGSEGV);
    auto granted = c.run("granted-restart");
    ASSERT_TRUE(granted.passed()) << granted.output;
    EXPECT_FALSE(fs::exists(c.pending()));
    return;
  }
  kovrin::testing::FakeCredentialStore store;
  testing::FakeCrashStore service;
  // Each child has its own fake store, so the refusal does not carry over to the later runs. The
  // crashing runs leave the consent undecided.
  if (phase() == "refused-restart") store.put(kAppIdentifier, kCrashConsentAccount, "false");
  if (phase() == "granted-restart") store.put(kAppIdentifier, kCrashConsentAccount, "true");
  init_crash_reporting(child_dir(), {.store = &store, .sender = [&](const PendingCrashReport& r) {
                                       return send_pending_crash_report(r, service.endpoint(),
                                                                        testing::loopback_send());
                                     }});
  if (phase() == "segv") crash_by_null_dereference(nullptr);
  // A dropped report and a sent one both bypass the pending file, so nothing is loaded into
  // memory.
  EXPECT_FALSE(pending_crash_snapshot());
  if (phase() == "granted-restart") {
    // At start-up the send runs on a detached thread with no hold, so the request may arrive after
    // initialisation has returned.
    kovrin::testing::wait_until([&] { return service.requests() != 0; });
    ASSERT_EQ(service.requests(), 1u);
    std::lock_guard lock(service.mu);
    EXPECT_NE(service.seen[0].body.find("fatal signal 11 (SIGSEGV)"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovrin::app
