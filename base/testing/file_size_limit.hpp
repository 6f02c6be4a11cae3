// Test helper: while it lives, writes beyond `bytes` fail with EFBIG (SIGXFSZ ignored), so
// write failures can be staged even for the superuser; the old limit and handler come back
// when it goes away.
//
//   {
//     kovrin::testing::ScopedFileSizeLimit limit(16);
//     result = save(...);
//   }
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace kovrin::testing {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace kovrin::testing
