#include "base/random.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/log.hpp"

namespace kovrin {
namespace internal {

std::expected<std::string, std::error_code> read_os_random(std::size_t n, GetRandomFn source) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = source(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (r == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string os_random_bytes_or_abort(std::size_t n, GetRandomFn source) {
  auto bytes = read_os_random(n, source);
  if (bytes) return std::move(*bytes);
  std::string text = fmt::format("OS CSPRNG 不可用：{}", bytes.error().message());
  log_error("kovrin::random", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace internal

std::expected<std::string, std::error_code> try_os_random_bytes(std::size_t n) {
  return internal::read_os_random(n, &::getrandom);
}

std::string os_random_bytes(std::size_t n) {
  return internal::os_random_bytes_or_abort(n, &::getrandom);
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
