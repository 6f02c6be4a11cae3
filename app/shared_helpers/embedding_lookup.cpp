/*
 * Looks up one stored vector by question, provider, model and body hash, and decodes its bytes
 * into floats. The outer expected carries a failure and the inner optional a plain miss, so
 * callers must test both. The stored dim is checked against the blob's real size before anything
 * is allocated or decoded.
 */
#include "app/shared_helpers/embedding_lookup.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace kovrin::app {

std::expected<std::optional<std::vector<float>>, std::string> load_cached_embedding(
    Connection& db, std::string_view question_id, std::string_view provider_ident,
    std::string_view model, std::string_view body_hash) {
  auto st = db.prepare_cached(
      "SELECT embedding, dim FROM question_embeddings WHERE qid=?1 AND provider_ident=?2 AND "
      "model=?3 AND body_hash=?4");
  if (!st) return std::unexpected(st.error().message);
  for (auto r : {st->bind_text(1, question_id), st->bind_text(2, provider_ident),
                 st->bind_text(3, model), st->bind_text(4, body_hash)})
    if (!r) return std::unexpected(r.error().message);
  auto row = st->step();
  if (!row) return std::unexpected(row.error().message);
  // A step that succeeds without a row is a cache miss, not an error.
  if (!*row) return std::optional<std::vector<float>>();
  auto blob = st->read_blob(0);
  if (!blob) return std::unexpected(blob.error().message);
  auto dim = st->read_int(1);
  if (!dim) return std::unexpected(dim.error().message);
  st->reset();
  // Wrapping multiplication: an absurd dim must give a mismatch, not undefined behaviour.
  const auto expected = static_cast<std::int64_t>(static_cast<std::uint64_t>(*dim) * 4u);
  // With dim 3 the blob must hold 12 bytes. The upper limit matters because the product can wrap:
  // a dim of 2^62 gives 0 and would match an empty blob, then ask for a huge vector.
  if (*dim < 0 || *dim > (std::int64_t{1} << 40) ||
      static_cast<std::uint64_t>(expected) != blob->size())
    return std::unexpected(
        fmt::format("embedding BLOB 字节数不匹配：期望 {}（dim={} * 4），实际 {}", expected, *dim,
                    blob->size()));
  std::vector<float> out(static_cast<std::size_t>(*dim));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob->data()) + 4 * i;
    // Joining the bytes by shifts gives the same value on any host byte order and needs no
    // alignment: 00 00 80 3F becomes 0x3F800000, which is 1.0.
    std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                         std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace kovrin::app
