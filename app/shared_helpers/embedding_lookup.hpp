// The cached embedding of one question body, read from the library index database.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"

namespace kovrin::app {

// Runs "SELECT embedding, dim FROM question_embeddings WHERE qid=?1 AND provider_ident=?2 AND
// model=?3 AND body_hash=?4" and takes the first row. No row: nothing. A BLOB of exactly
// dim * 4 bytes: the dim floats, little-endian. Another size fails with
// "embedding BLOB 字节数不匹配：期望 <dim*4>（dim=<dim> * 4），实际 <size>"; any other database
// failure with the database's error text.
std::expected<std::optional<std::vector<float>>, std::string> load_cached_embedding(
    Connection& db, std::string_view question_id, std::string_view provider_ident,
    std::string_view model, std::string_view body_hash);

}  // namespace kovrin::app
