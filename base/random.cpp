#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace kovrin {

std::string os_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a supported kernel once the pool is ready; fall back to
      // random_device rather than return predictable bytes.
      std::random_device rd;
      for (; got < n; ++got) out[got] = static_cast<char>(rd());
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::expected<std::string, std::error_code> try_os_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::uint64_t random_u64() noexcept {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::string seed = os_random_bytes(16);
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  std::lock_guard lock(mu);
  return gen();
}

}  // namespace kovrin
