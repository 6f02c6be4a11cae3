#include "app/index/index_readers.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "base/os.hpp"

namespace kovrin::app {
namespace {

// How often an opening is tried again when the file was replaced while it was opened.
constexpr int kOpenAttempts = 3;

}  // namespace

struct LibraryIndexReaders::Pool {
  Pool(std::filesystem::path r, std::size_t k)
      : root(std::move(r)), db_path(root / ".index" / "lib.db"), keep(k) {}

  const std::filesystem::path root;
  const std::filesystem::path db_path;
  const std::size_t keep;
  mutable std::mutex mu;
  // The file the idle handles have open, and a number that changes with it: a handle leased
  // under an older number is dropped when it comes back.
  std::optional<FileIdentity> file;
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<LibIndex>> idle;

  void give_back(std::unique_ptr<LibIndex> index, std::uint64_t leased_under) {
    std::unique_ptr<LibIndex> dropped;
    std::lock_guard hold(mu);
    if (leased_under == generation && idle.size() < keep) {
      idle.push_back(std::move(index));
    } else {
      dropped = std::move(index);  // closed once the lock is released
    }
  }
};

LibraryIndexReaders::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<LibIndex> index,
                                  std::uint64_t generation)
    : pool_(std::move(pool)), index_(std::move(index)), generation_(generation) {}

LibraryIndexReaders::Lease::~Lease() {
  if (pool_ && index_) pool_->give_back(std::move(index_), generation_);
}

LibraryIndexReaders::LibraryIndexReaders(std::filesystem::path root, std::size_t keep)
    : pool_(std::make_shared<Pool>(std::move(root), keep)) {}

LibraryIndexReaders::~LibraryIndexReaders() = default;

const std::filesystem::path& LibraryIndexReaders::root() const noexcept { return pool_->root; }

std::size_t LibraryIndexReaders::idle() const {
  std::lock_guard hold(pool_->mu);
  return pool_->idle.size();
}

std::expected<LibraryIndexReaders::Lease, IndexError> LibraryIndexReaders::acquire() {
  Pool& p = *pool_;
  std::optional<FileIdentity> now = file_identity(p.db_path);
  std::vector<std::unique_ptr<LibIndex>> stale;  // closed once the lock is released
  {
    std::lock_guard hold(p.mu);
    if (!now || now != p.file) {
      stale.swap(p.idle);
      if (p.file) ++p.generation;
      p.file.reset();
    } else if (!p.idle.empty()) {
      std::unique_ptr<LibIndex> index = std::move(p.idle.back());
      p.idle.pop_back();
      return Lease(pool_, std::move(index), p.generation);
    }
  }
  stale.clear();

  for (int attempt = 0;; ++attempt) {
    bool known = false;
    {
      std::lock_guard hold(p.mu);
      known = p.file.has_value() && now == p.file;
    }
    if (!known) {
      // The first handle of this file: the index opened as every caller opens it, so that it
      // exists and is current and a failure is the one such a caller meets.
      auto opened = open_library_index(p.root);
      if (!opened) return std::unexpected(std::move(opened.error()));
    }
    const std::optional<FileIdentity> before = file_identity(p.db_path);
    auto index = open_library_index_read_only(p.root);
    const std::optional<FileIdentity> after = file_identity(p.db_path);
    // The file was replaced while it was opened: the handle may hold either one.
    if (before != after || !after) {
      if (attempt + 1 < kOpenAttempts) {
        now = after;
        continue;
      }
      if (!index) return std::unexpected(std::move(index.error()));
    }
    if (!index) return std::unexpected(std::move(index.error()));
    std::lock_guard hold(p.mu);
    if (p.file != after) {
      if (p.file) ++p.generation;
      p.file = after;
      stale.swap(p.idle);
    }
    return Lease(pool_, std::make_unique<LibIndex>(std::move(*index)), p.generation);
  }
}

}  // namespace kovrin::app
