// The first step of comparing questions by their embeddings: each question's trimmed body,
// its hash and the vector cached for it in the index, if any.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"

namespace kovrin::app {

struct QuestionToPrepare {
  std::string question_id{};
  std::string body{};
};

struct PreparedQuestion {
  std::string question_id{};
  std::string body{};       // trimmed
  std::string body_hash{};  // FNV-1a 64 of the trimmed body, 16 lower-case hex digits
  std::optional<std::vector<float>> embedding{};  // the cached vector, if one matched
  bool operator==(const PreparedQuestion&) const = default;
};

// For each question in order: trims its body, hashes it and looks up its cached embedding
// for this provider and model. Fails with the first failing lookup's text, giving nothing else.
std::expected<std::vector<PreparedQuestion>, std::string> semantic_dedup_body_hashes(
    const std::vector<QuestionToPrepare>& questions, Connection& index_db,
    std::string_view provider_ident, std::string_view model);

}  // namespace kovrin::app
