// Test helpers: a temporary folder (shared with every test program) and a runner that starts the
// built `kovrin` program as a process with a controlled environment and collects its outputs and
// exit status; `start_kovrin` starts one without waiting, so that several run at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace kovrin::cli::testing {

using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;
  // The whole environment of the child besides PATH; HOME is set to `cwd` unless given here.
  std::map<std::string, std::string> env;
  // The program to run; the `kovrin` binary unless a test names another.
  std::string binary = KOVRIN_CLI_BINARY;
};

inline std::vector<std::string> env_of(const RunOptions& opt) {
  std::map<std::string, std::string> env = opt.env;
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("HOME", opt.cwd.string());
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

inline std::vector<std::string> argv_of(const std::vector<std::string>& args,
                                        const RunOptions& opt) {
  std::vector<std::string> argv_strings{opt.binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  return argv_strings;
}

inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs the built program with `args`. Standard input is /dev/null.
inline RunResult run_kovrin(const std::vector<std::string>& args, const RunOptions& opt) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strings = env_of(opt);
  std::vector<std::string> argv_strings = argv_of(args, opt);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

// A program started by start_kovrin; wait() collects its status and outputs.
struct StartedRun {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;

  RunResult wait() {
    RunResult r;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid)
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    pid = -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }
};

// Starts the built program with `args` and returns at once; its standard output and error go
// to `outputs` + ".out" and ".err". Nothing is allocated between fork and exec, so programs
// started one after the other begin within moments of each other.
inline StartedRun start_kovrin(const std::vector<std::string>& args, const RunOptions& opt,
                               const std::filesystem::path& outputs) {
  StartedRun run{-1, outputs.string() + ".out", outputs.string() + ".err"};
  std::vector<std::string> env_strings = env_of(opt);
  std::vector<std::string> argv_strings = argv_of(args, opt);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  if (!opt.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, opt.cwd.c_str());
  const int rc = ::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return run;
}

}  // namespace kovrin::cli::testing
