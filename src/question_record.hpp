// The record of a question as the index keeps it: its id, subject, type, kind, chapter, tag
// lists, filter values and content flags, read from the question's text (its META block and
// body). Every reader of those columns takes them from here, so the rules live in one place.
//
//   kovrin::QuestionRecord r = kovrin::question_record(text);
//   if (r.flags & kovrin::kFlagAnswer) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/meta_scalar.hpp"

namespace kovrin {

// The META fields of a question, as parse_meta_block gives them.
using MetaFields = std::map<std::string, MetaScalar>;

// The filter columns of a `docs` row.
struct DocFilters {
  std::optional<std::int64_t> difficulty;  // kept only within 0..100
  std::optional<std::int64_t> year;
  std::optional<double> score;  // kept only when finite
  std::string source;
  std::string points;  // tag-list text

  friend bool operator==(const DocFilters&, const DocFilters&) = default;
};

// Content-flag bits of `docs.content_flags`.
inline constexpr std::int64_t kFlagAnswer = 1;
inline constexpr std::int64_t kFlagAnalysis = 2;
inline constexpr std::int64_t kFlagImage = 4;
inline constexpr std::int64_t kFlagTable = 8;
inline constexpr std::int64_t kFlagAudioVideo = 16;

// Byte offset where the body of `text` starts: its length minus that of strip_meta_block.
std::size_t body_offset(std::string_view text);

// The stored form of a list of labels: "" for none, else U+001F before the first member and
// after each. U+001F inside a member is removed; members that end up empty are dropped.
std::string join_tag_list(std::span<const std::string> members);

// The tag-list text of one META value: a list gives its items, any other value its text form
// as a single member (never split); no value gives "".
std::string tag_list_of(const MetaScalar* value);

// META "p_value" read as a decimal float and kept when 0 <= x <= 1; none otherwise.
std::optional<double> p_value_of_meta(const MetaFields& fields);

// The filter columns from the META fields.
DocFilters parse_doc_filters(const MetaFields& fields);

// The content-flag bits of a question: `text` is the whole question text, `body` its
// comment-blanked body after the META block.
std::int64_t content_flags_of(std::string_view text, std::string_view body,
                              const MetaFields& fields);

// The text form of the META "id" value; none when absent or a list.
std::optional<std::string> meta_id_text(const ParsedMeta& meta);

struct QuestionRecord {
  std::string id;       // META "id" in its text form; "" when absent or a list
  std::string subject;  // META "subject", "type" and "chapter" in their text forms
  std::string type;
  std::string chapter;
  std::string kind;          // question_kind_name of the detected kind
  std::string choice_arity;  // choice_mode_name of the inferred mode; "" for none
  std::string tags;          // tag-list text of META "tags"
  DocFilters filters;        // difficulty, year, score, source, points
  std::optional<double> p_value;
  std::int64_t flags = 0;  // content-flag bits

  friend bool operator==(const QuestionRecord&, const QuestionRecord&) = default;
};

// The record of the question `text` (its whole source, META block included).
QuestionRecord question_record(std::string_view text);

// Whether `text` reads as one whole question source: a closed META block whose `id` has a
// non-blank text form, and, with comments blanked, a question environment that is closed, and a
// closed solution environment when one is begun. An emptied file, or one cut short anywhere
// from its header to the end of its last environment, is not one (lint findings aside: a whole
// source may still fail lint).
bool is_whole_question_source(std::string_view text);

}  // namespace kovrin
