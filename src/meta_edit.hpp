// The META editor: header fields of a question source's first META block changed line by line,
// the rest of the text kept byte for byte. A MetaEditor reads the source once (its lines and the
// block as parse_meta_block reads it) and keeps both in step through every edit, so that a run
// of edits and reads never parses the text again.
//
//   kovrin::MetaEditor meta(source);
//   if (auto tagged = meta.add_tag("needs_review"); !tagged) fail(tagged.error());
//   (void)meta.upsert_field("ocr_import_key", "job:2:1");
//   std::string edited = meta.text();
//
// The edits fail with texts that begin "E-CMD-OCR-LINT: " and then change nothing. The free
// functions are the single edits on a text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/meta_scalar.hpp"

namespace kovrin {

class MetaEditor {
 public:
  explicit MetaEditor(std::string_view source);

  // The source with every edit made so far.
  std::string text() const;

  // The first META block as parse_meta_block reads text().
  const ParsedMeta& meta() const { return meta_; }

  // The text of field `key` as meta_scalar_text gives it; none when absent or a list.
  std::optional<std::string> field_text(std::string_view key) const;

  // Sets one field of the first META block: replaces the first line of `name` (keeping whether
  // it ended in a line feed; a CR before it is dropped) or inserts "%% name: value" before the
  // END line. Fails with "E-CMD-OCR-LINT: META 字段名/值不能包含换行：<name>" when name or value
  // holds CR or LF, and with "E-CMD-OCR-LINT: META 块未闭合" when there is no place for the field
  // (no header, or neither the field nor an END line after it). Lines after the block are never
  // touched.
  std::expected<void, std::string> upsert_field(std::string_view name, std::string_view value);

  // The items of the `tags` list (none when absent or not a list). Fails with
  // "E-CMD-OCR-LINT: META 块未闭合" when the source has no closed META block.
  std::expected<std::vector<std::string>, std::string> tags() const;

  // Sets `tags` to "[a, b]" (each item through quote_meta_scalar; "[]" for none).
  std::expected<void, std::string> write_tags(const std::vector<std::string>& tags);

  // Appends `tag` to the tags unless present (then nothing changes).
  std::expected<void, std::string> add_tag(std::string_view tag);

  // Removes every `tag` from the tags (the `tags` line stays, "[]" when emptied); nothing
  // changes without it.
  std::expected<void, std::string> remove_tag(std::string_view tag);

  // Inserts the line "%% name: value" right after the first header line (a header line without
  // a line feed gets one). False, changing nothing, when there is no header.
  bool insert_after_header(std::string_view name, std::string_view value);

  // Rewrites the first "%% name:" line inside a META block, this one or a later one, to
  // "%% name: value" (keeping whether it ended in a line feed). False, changing nothing, when
  // there is none.
  bool replace_field_line(std::string_view name, std::string_view value);

 private:
  std::size_t block_end() const;
  void lines_changed(const std::vector<std::string>& keys);

  std::vector<std::string> lines_;     // each with its own line feed; the last may have none
  std::optional<std::size_t> header_;  // the first header line
  std::optional<std::size_t> end_;     // the first END line after it
  // parse_meta_block reads past a leading byte-order mark, the line edits do not: the block
  // is then read again after an edit.
  bool bom_ = false;
  ParsedMeta meta_;
};

// The single edits on a text: MetaEditor's upsert_field, tags, write_tags, add_tag and
// remove_tag of the review tag "needs_review", each giving the edited text.
std::expected<std::string, std::string> upsert_meta_field(std::string_view source,
                                                          std::string_view name,
                                                          std::string_view value);
std::expected<std::vector<std::string>, std::string> read_meta_tags(std::string_view source);
std::expected<std::string, std::string> write_meta_tags(std::string_view source,
                                                        const std::vector<std::string>& tags);
// A source that has the tag already comes back byte for byte.
std::expected<std::string, std::string> add_needs_review_tag(std::string_view source);
// A source without the tag comes back unchanged.
std::expected<std::string, std::string> remove_needs_review_tag(std::string_view source);

// The review tag of questions approved without a look: "needs_review".
inline constexpr std::string_view kNeedsReviewTag = "needs_review";

}  // namespace kovrin
