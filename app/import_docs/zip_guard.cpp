/*
 * Wraps libzip for archives held in memory and tests an archive against limits before its parts
 * are used. ZipArchive::open borrows the caller's bytes, and stat and the reads all work through
 * the one handle it creates. guard_zip_archive takes the entries in index order, tests the
 * declared figures first, then decompresses into a small buffer and counts what really comes out,
 * stopping at the first failure. The reads apply no limits themselves, so the guard has to pass
 * before them.
 */
#include "app/import_docs/zip_guard.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Bytes asked for in one zip_fread. In the guard this also bounds how far a count can run past its
// limit before it is noticed.
constexpr std::size_t kPiece = 8192;

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Stays at the maximum instead of wrapping, because a wrapped total would be small and slip under
// the limit: the maximum plus 1 remains the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::optional<std::string> read_all(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) return std::nullopt;
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(z, index, 0));
  if (!file) return std::nullopt;
  // Filled piece by piece until zip_fread gives 0. A read error, which includes a CRC mismatch
  // found at the end, drops everything read so far.
  std::string data;
  // The declared size is a hint only; a lying one must not allocate much.
  if (st.valid & ZIP_STAT_SIZE) data.reserve(std::min<std::uint64_t>(st.size, 64 * kMiB));
  char piece[kPiece];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), piece, kPiece);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(piece, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

// Discarding frees the handle without writing anything back, which suits an archive opened
// read-only.
void ZipArchive::Closer::operator()(zip* z) const { zip_discard(z); }

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It isn't copied either, so bytes must stay alive as
  // long as the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!z) {
    // A failed open leaves the source with the caller, so it is freed here; after a successful one
    // the archive owns it and frees it itself.
    zip_source_free(source);
    // Copied before zip_error_fini, which may release the text the pointer refers to.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(z);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipEntryStat, std::string> ZipArchive::stat(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Asks for the name's stored bytes, so that raw_name stays untouched and decode_zip_entry_name
  // alone decides on the decoding.
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &st) != 0)
    return std::unexpected(std::string(zip_strerror(archive_.get())));
  ZipEntryStat out;
  if ((st.valid & ZIP_STAT_NAME) && st.name) {
    out.has_name = true;
    out.raw_name = st.name;
    out.name = decode_zip_entry_name(out.raw_name);
  }
  // A size the archive doesn't give becomes 0. In the guard the first byte that comes out of such
  // an entry is then past_declared.
  out.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  out.comp_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  return out;
}

std::optional<std::string> ZipArchive::read(std::string_view name) const {
  // Names compare exactly; libzip's default lookup decodes stored names as UTF-8 or code
  // page 437 like decode_zip_entry_name.
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), key.c_str(), 0);
  if (index < 0) return std::nullopt;
  return read_all(archive_.get(), static_cast<zip_uint64_t>(index));
}

std::optional<std::string> ZipArchive::read(std::uint64_t index) const {
  return read_all(archive_.get(), index);
}

std::optional<std::string> ZipArchive::read_text(std::string_view name) const {
  auto data = read(name);
  if (!data || !is_valid_utf8(*data)) return std::nullopt;
  return data;
}

std::expected<void, ZipGuardFailure> guard_zip_archive(const ZipArchive& archive,
                                                       const ZipLimits& limits) {
  zip_t* z = archive.handle();
  const std::uint64_t count = archive.entry_count();
  auto fail = [](ZipGuardFailure f) { return std::unexpected(std::move(f)); };
  if (count > limits.max_entries)
    return fail({.fault = ZipGuardFault::too_many_entries, .value = count});

  std::uint64_t declared_total = 0;
  std::uint64_t real_total = 0;
  char piece[kPiece];
  for (std::uint64_t i = 0; i < count; ++i) {
    auto st = archive.stat(i);
    if (!st) return fail({.fault = ZipGuardFault::entry_record, .index = i, .error = st.error()});
    ZipGuardFailure base{.fault = ZipGuardFault::entry_record,
                         .index = i,
                         .name = st->name,
                         .declared = st->size,
                         .declared_total = declared_total};
    // Fills in the entry's data for any later fault. declared_total is taken again at the time of
    // the call, because base was built before this entry's size was added.
    auto with = [&](ZipGuardFault fault, std::uint64_t value, std::string error = {}) {
      ZipGuardFailure f = base;
      f.fault = fault;
      f.value = value;
      f.declared_total = declared_total;
      f.error = std::move(error);
      return std::unexpected(std::move(f));
    };
    if (st->size > limits.max_entry_declared) return with(ZipGuardFault::entry_declared, st->size);
    // Whole division: with a limit of 100, 1009 bytes from 10 pass as 100 and 1010 fail as 101. A
    // compressed size of 0 skips the test, as it can't divide.
    if (st->comp_size != 0 && st->size / st->comp_size > limits.max_ratio)
      return with(ZipGuardFault::ratio, st->size / st->comp_size);
    declared_total = saturating_add(declared_total, st->size);
    if (declared_total > limits.max_total_declared)
      return with(ZipGuardFault::declared_total, declared_total);
    if (!st->has_name) return with(ZipGuardFault::entry_name, 0, "条目没有名称");
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(z, i, 0));
    if (!file) return with(ZipGuardFault::entry_open, 0, zip_strerror(z));
    std::uint64_t real = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), piece, kPiece);
      if (n < 0) return with(ZipGuardFault::entry_read, real, zip_file_strerror(file.get()));
      if (n == 0) break;
      real = saturating_add(real, static_cast<std::uint64_t>(n));
      real_total = saturating_add(real_total, static_cast<std::uint64_t>(n));
      // The order picks the message: an entry beyond both its absolute limit and its declared size
      // is reported as entry_real.
      if (real > limits.max_entry_real) return with(ZipGuardFault::entry_real, real);
      if (real_total > limits.max_total_real) return with(ZipGuardFault::real_total, real_total);
      // libzip does not stop data that runs past the declared size; counting does.
      if (real > st->size) return with(ZipGuardFault::past_declared, real);
    }
  }
  return {};
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= kMiB) return fmt::format("{} MiB", whole_mib(bytes));
  // Rounds down, so 1536 bytes read as 1 KiB.
  if (bytes >= 1024) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} 字节", bytes);
}

std::string decode_zip_entry_name(std::string_view raw) {
  // The choice is made for the whole name. Plain ASCII is valid UTF-8 and returns unchanged; a
  // lone byte 0x81 is not, so it is looked up at index 1 and becomes U+00FC.
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (char ch : raw) {
    // Where char is signed, a high byte would be negative and index outside the table; as
    // unsigned, b - 0x80 stays within 0 to 127.
    const auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

}  // namespace kovrin::app
