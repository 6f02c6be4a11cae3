// Zip archives of imported documents (Word, Excel, packs) read under limits against
// decompression bombs. The archive is opened once over the caller's bytes, the guard
// decompresses every entry once in 8 KiB pieces, counting what it produces and keeping
// nothing, and the same open archive then serves the reads of its parts.
//
//   auto archive = kovrin::app::ZipArchive::open(bytes);          // bytes outlive the archive
//   if (!archive) return fail(archive.error());                   // libzip's error text
//   if (auto ok = guard_zip_archive(*archive, kOfficeZipLimits); !ok)
//     return fail(my_format_text(ok.error()));                   // each format words its own
//   std::optional<std::string> xml = archive->read_text("word/document.xml");
//
// A limit fails only when a value is greater than it. The guard's failure is a record of what
// crossed which limit, not a text: each document kind writes its own message from it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace kovrin::app {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

struct ZipLimits {
  std::uint64_t max_entries;         // entries in the central directory
  std::uint64_t max_entry_declared;  // declared uncompressed size of one entry
  std::uint64_t max_ratio;           // declared uncompressed ÷ declared compressed, rounded down
  std::uint64_t max_total_declared;  // running sum of the declared uncompressed sizes
  std::uint64_t max_entry_real;      // bytes produced by one entry
  std::uint64_t max_total_real;      // bytes produced by all entries
};

// The limits of Word and Excel packages.
inline constexpr ZipLimits kOfficeZipLimits{
    .max_entries = 10'000,
    .max_entry_declared = 20 * kMiB,
    .max_ratio = 100,
    .max_total_declared = 100 * kMiB,
    .max_entry_real = 20 * kMiB,
    .max_total_real = 100 * kMiB,
};

// Which check of the guard failed, in the order the guard makes them.
enum class ZipGuardFault {
  too_many_entries,  // value: the entry count
  entry_record,      // the entry's central-directory record cannot be read; error
  entry_declared,    // value: the declared size
  ratio,             // value: the ratio
  declared_total,    // value: the declared total
  entry_name,        // the entry has no name; error
  entry_open,        // the entry cannot be opened for reading; error
  entry_real,        // value: bytes produced by the entry so far
  real_total,        // value: bytes produced by all entries so far
  past_declared,     // the entry produced more than it declares (value: bytes produced)
  entry_read,        // decompression failed (a CRC mismatch among others); error
};

struct ZipGuardFailure {
  ZipGuardFault fault;
  std::uint64_t index = 0;     // the entry's number in central-directory order
  std::string name{};          // its name (decode_zip_entry_name), empty when unknown
  std::uint64_t value = 0;     // the value that crossed the limit (see ZipGuardFault)
  std::uint64_t declared = 0;  // the entry's declared uncompressed size
  std::uint64_t declared_total = 0;
  std::string error{};  // libzip's text, for the faults that have one
};

struct ZipEntryStat {
  std::string raw_name;         // the name's bytes as stored
  std::string name;             // decode_zip_entry_name of them
  std::uint64_t size = 0;       // declared uncompressed size
  std::uint64_t comp_size = 0;  // declared compressed size
  bool has_name = false;
};

// A read-only zip archive over bytes in memory (not copied: they must outlive the archive).
class ZipArchive {
 public:
  // Fails with libzip's error text.
  static std::expected<ZipArchive, std::string> open(std::string_view bytes);

  std::uint64_t entry_count() const;
  // Entry i (0-based, central-directory order); fails with libzip's error text.
  std::expected<ZipEntryStat, std::string> stat(std::uint64_t index) const;
  // The whole decompressed content of the entry of exactly this (decoded) name, or of entry i,
  // with its CRC-32 checked; none when it is missing or does not decompress. Meant for a
  // guarded archive: the size is not limited here.
  std::optional<std::string> read(std::string_view name) const;
  std::optional<std::string> read(std::uint64_t index) const;
  // As read, and none unless the content is valid UTF-8 (no repair, byte-order mark kept).
  std::optional<std::string> read_text(std::string_view name) const;

  zip* handle() const { return archive_.get(); }

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  explicit ZipArchive(zip* z) : archive_(z) {}
  std::unique_ptr<zip, Closer> archive_;
};

// Runs the guard over every entry, in central-directory order; the first failure ends it.
std::expected<void, ZipGuardFailure> guard_zip_archive(const ZipArchive& archive,
                                                       const ZipLimits& limits);

// A zip entry name as text: the raw bytes when they are valid UTF-8, else each byte through
// code page 437.
std::string decode_zip_entry_name(std::string_view raw);

// Whole MiB, rounded down, as the limit messages show sizes.
constexpr std::uint64_t whole_mib(std::uint64_t bytes) { return bytes >> 20; }

// A size as the limit messages show it: whole MiB from 1 MiB on ("20 MiB"), below that whole
// KiB ("300 KiB") or bytes ("100 字节"), so that a small size never reads "0 MiB". All rounded
// down.
std::string size_text(std::uint64_t bytes);

}  // namespace kovrin::app
