// The read-only handles on one library's index that a long-running server keeps between its
// calls, so that a call that only reads does not open the index: one handle per call running at
// once, at most `keep` of them kept idle, each opened read-only. When `<root>/.index/lib.db` is
// another file than the one the handles have open (a rebuild removed it and made a new one, or
// it was replaced whole), they are dropped and the next call opens the new one.
//
//   LibraryIndexReaders readers(root);
//   auto lease = readers.acquire();            // reuses an idle handle or opens one
//   if (!lease) return fail(lease.error());    // the texts of open_library_index
//   auto found = search_questions(lease->index(), query);
//   // the handle goes back to the readers when the lease ends
//
// The first handle of a file is opened only after the index has been opened once the way every
// writer opens it (open_library_index: the folder and the database made when missing, an
// outdated schema brought up to date), so a call answers what a call that opened the index
// itself would answer, failures included. Writers keep opening their own handles.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"

namespace kovrin::app {

class LibraryIndexReaders {
  struct Pool;

 public:
  static constexpr std::size_t kDefaultKeep = 8;

  explicit LibraryIndexReaders(std::filesystem::path root, std::size_t keep = kDefaultKeep);
  ~LibraryIndexReaders();
  LibraryIndexReaders(const LibraryIndexReaders&) = delete;
  LibraryIndexReaders& operator=(const LibraryIndexReaders&) = delete;

  // One handle for the caller alone until the lease ends. Movable.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    LibIndex& index() noexcept { return *index_; }

   private:
    friend class LibraryIndexReaders;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<LibIndex> index, std::uint64_t generation);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<LibIndex> index_;
    std::uint64_t generation_ = 0;
  };

  // An idle handle of the current index file, or a new one. Fails with the failure of
  // open_library_index, or with SQLite's text when the index cannot be opened read-only. Safe to
  // call from several threads at once.
  std::expected<Lease, IndexError> acquire();

  const std::filesystem::path& root() const noexcept;
  // The handles kept idle now.
  std::size_t idle() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace kovrin::app
