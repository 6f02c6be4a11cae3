// Test helper: runs the current test again in a child process of the test program, started
// through a wrapper command (a private D-Bus session, a network namespace of its own), with a
// marker variable set so that the child runs the test's real body.
//
//   TEST(Store, RealKeyring) {
//     if (!kovrin::testing::in_rerun()) {
//       auto r = kovrin::testing::rerun_current_test({"dbus-run-session", "--"}, {});
//       EXPECT_EQ(r.exit_code, 0) << r.output;
//       return;
//     }
//     ... the body, run inside the session ...
//   }
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kovrin::testing {

inline constexpr const char* kRerunMarker = "KOVRIN_TEST_RERUN";

inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True inside the child started by rerun_current_test for the test now running.
inline bool in_rerun() {
  const char* v = std::getenv(kRerunMarker);
  return v && current_test_name() == v;
}

struct RerunResult {
  int exit_code = -1;  // the child's exit status; 128 + signal number when it was killed
  std::string output;  // standard output and error together

  // The child ran exactly this one test and it passed (a filter that matched nothing, or a
  // skipped test, also exits with 0).
  bool passed() const {
    return exit_code == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos &&
           output.find("[  SKIPPED ]") == std::string::npos;
  }
};

// Runs `wrapper` + [this test program, --gtest_filter=<this test>] with `env` added to (or,
// for entries with an empty value, removed from) the environment. Blocks until it ends.
inline RerunResult rerun_current_test(const std::vector<std::string>& wrapper,
                                      const std::vector<std::pair<std::string, std::string>>& env) {
  RerunResult result;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = wrapper;
  args.push_back(self);
  args.push_back("--gtest_filter=" + current_test_name());

  char out_path[] = "/tmp/kovrin-rerun-XXXXXX";
  int out_fd = ::mkstemp(out_path);
  if (out_fd < 0) {
    result.output = "mkstemp failed";
    return result;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string name = current_test_name();

  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::setenv(kRerunMarker, name.c_str(), 1);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  result.output = ss.str();
  ::unlink(out_path);
  if (pid < 0) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace kovrin::testing
