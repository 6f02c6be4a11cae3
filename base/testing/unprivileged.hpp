// Test helper: runs part of a test as an ordinary user. File permissions do not bind the
// super-user, so a test of an unreadable file or folder proves nothing when the suite runs as
// root (as CI does); there the body runs in a forked child that first hands the test's folders
// to the unprivileged user and then drops to that user. Run as anyone else, the body simply runs.
//
//   TempDir dir;
//   kovrin::testing::as_unprivileged_user({dir.path()}, [&] {
//     ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0), 0);
//     EXPECT_FALSE(walk(dir.path()).has_value());
//   });
//
// The child's assertion failures are printed as usual and fail the test through its exit
// status. The folders handed over stay the user's; the test's own clean-up (as root) removes
// them.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <system_error>

namespace kovrin::testing {

// The account of the user "nobody" on Debian, which owns no files.
inline constexpr uid_t kUnprivilegedId = 65534;

namespace internal {

inline bool hand_over(const std::filesystem::path& root) {
  if (::lchown(root.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return false;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec))
    if (::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return false;
  return !ec;
}

}  // namespace internal

template <class Body>
void as_unprivileged_user(std::initializer_list<std::filesystem::path> owned, Body&& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    for (const auto& p : owned) {
      if (!internal::hand_over(p)) {
        std::fprintf(stderr, "cannot hand %s to the unprivileged user\n", p.c_str());
        ::_exit(3);
      }
    }
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::geteuid() != kUnprivilegedId) {
      std::fprintf(stderr, "cannot become the unprivileged user\n");
      ::_exit(4);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged part ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged part failed (its output is above)";
}

}  // namespace kovrin::testing
