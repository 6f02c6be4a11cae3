/*
 * Edits META fields by replacing or inserting whole lines in a vector and joining them again in
 * text(), so untouched lines keep their bytes. The constructor splits the source, finds the header
 * and END lines and parses the block. An edit changes lines_, moves end_ if a line went in above
 * it, and then calls lines_changed to refresh meta_, which needs those indexes to be right
 * already. Reads such as tags() answer from meta_, and the free functions wrap one editor around
 * one call.
 */
#include "src/meta_edit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace kovrin {
namespace {

constexpr std::string_view kHeader = "%%KOVRIN-META";
constexpr std::string_view kEnd = "%%END-META";
constexpr std::string_view kUnclosed = "E-CMD-OCR-LINT: META 块未闭合";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The lines of `text`, each with its own line feed; a last piece without one is a line too.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  // Each round moves start past at least one byte, so the loop ends. "a\nb" gives "a\n" and "b",
  // "a\n" gives one line, and empty text gives none.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool line_begins(std::string_view line, std::string_view prefix) {
  return starts_with(trim_start(line), prefix);
}

// Whether `line` is a "%% name:" line of the field: "%%", optional space, the name, a colon.
bool is_field_line(std::string_view line, std::string_view name) {
  const std::string_view t = trim_start(line);
  if (!starts_with(t, "%%")) return false;
  const std::string_view rest = trim_start(t.substr(2));
  // The colon has to follow the name at once: for "id", neither "%% ids: x" nor "%% id : x"
  // matches.
  return starts_with(rest, name) && rest.substr(name.size()).starts_with(':');
}

std::string field_line(std::string_view name, std::string_view value) {
  return fmt::format("%% {}: {}", name, value);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string value = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) value += ", ";
    value += quote_meta_scalar(items[i]);
  }
  value += ']';
  return value;
}

// The key parse_meta_block reads from `line`, if any.
std::optional<std::string> key_of(std::string_view line) {
  auto field = read_meta_field_line(line);
  if (!field) return std::nullopt;
  return std::move(field->first);
}

}  // namespace

MetaEditor::MetaEditor(std::string_view source)
    : lines_(lines_of(source)), bom_(source.starts_with(kBom)), meta_(parse_meta_block(source)) {
  // Finds the first header and the first END line after it. An END line above the header is
  // ignored, and a second header inside the open block does not move header_.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!header_) {
      if (line_begins(lines_[i], kHeader)) header_ = i;
    } else if (line_begins(lines_[i], kEnd)) {
      end_ = i;
      break;
    }
  }
}

std::string MetaEditor::text() const {
  std::string out;
  std::size_t size = 0;
  for (const std::string& line : lines_) size += line.size();
  out.reserve(size);
  for (const std::string& line : lines_) out += line;
  return out;
}

std::optional<std::string> MetaEditor::field_text(std::string_view key) const {
  auto it = meta_.fields.find(std::string(key));
  if (it == meta_.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

// Without an END line the block runs to the end of the text, so its fields can still be found and
// replaced.
std::size_t MetaEditor::block_end() const { return end_.value_or(lines_.size()); }

// Brings the fields of the block in step with its lines after the lines of `keys` changed: each
// key takes the value of its last line in the block, as parse_meta_block gives it. The block
// and its findings stay as they were (a field line is neither a header, an END line nor a
// finding, and a line is only ever inserted at or before the END line).
void MetaEditor::lines_changed(const std::vector<std::string>& keys) {
  if (bom_ || !header_) {
    meta_ = parse_meta_block(text());
    return;
  }
  for (const std::string& key : keys) {
    std::optional<MetaScalar> value;
    // Scans on after a match so that the last line wins. With "%% tags: [a]" rewritten to "[c]"
    // above "%% tags: [b]", the field stays [b].
    for (std::size_t i = *header_ + 1; i < block_end(); ++i) {
      if (auto field = read_meta_field_line(lines_[i]); field && field->first == key) {
        value = std::move(field->second);
      }
    }
    if (value) {
      meta_.fields.insert_or_assign(key, std::move(*value));
    } else {
      // No line reads as this key any more, as when a rewritten line now gives another key.
      meta_.fields.erase(key);
    }
  }
}

std::expected<void, std::string> MetaEditor::upsert_field(std::string_view name,
                                                          std::string_view value) {
  auto has_break = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  // Checked before the header, so a line break is the error reported even for a text without a
  // block. Let through, it would make one entry of lines_ hold two lines.
  if (has_break(name) || has_break(value)) {
    return std::unexpected(fmt::format("E-CMD-OCR-LINT: META 字段名/值不能包含换行：{}", name));
  }
  if (!header_) return std::unexpected(std::string(kUnclosed));
  std::string line = field_line(name, value);
  for (std::size_t i = *header_ + 1; i < block_end(); ++i) {
    if (line_begins(lines_[i], kHeader) || !is_field_line(lines_[i], name)) continue;
    std::vector<std::string> keys;
    // The old key has to be read before the line is overwritten; if the new line reads as another
    // key, both need refreshing.
    if (auto old_key = key_of(lines_[i])) keys.push_back(std::move(*old_key));
    // Just the line feed is carried over: "%% id: a\r\n" set to b becomes "%% id: b\n".
    if (lines_[i].ends_with('\n')) line += '\n';
    lines_[i] = std::move(line);
    if (auto new_key = key_of(lines_[i])) keys.push_back(std::move(*new_key));
    lines_changed(keys);
    return {};
  }
  // Replacing needs no END line, but inserting does, so this check waits until the search has
  // failed.
  if (!end_) return std::unexpected(std::string(kUnclosed));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*end_), line + '\n');
  // The new line takes the index of the END line, which moves down by one: with END at 2, at is 2
  // and end_ becomes 3. Without this step block_end() would shut the new line out of the scan in
  // lines_changed.
  const std::size_t at = (*end_)++;
  std::vector<std::string> keys;
  if (auto new_key = key_of(lines_[at])) keys.push_back(std::move(*new_key));
  lines_changed(keys);
  return {};
}

std::expected<std::vector<std::string>, std::string> MetaEditor::tags() const {
  if (!meta_.header_found || !meta_.closed) return std::unexpected(std::string(kUnclosed));
  auto it = meta_.fields.find("tags");
  if (it == meta_.fields.end() || !it->second.is_list()) return std::vector<std::string>{};
  return std::get<std::vector<std::string>>(it->second.value);
}

std::expected<void, std::string> MetaEditor::write_tags(const std::vector<std::string>& tags) {
  return upsert_field("tags", list_text(tags));
}

std::expected<void, std::string> MetaEditor::add_tag(std::string_view tag) {
  auto tags = this->tags();
  if (!tags) return std::unexpected(std::move(tags.error()));
  // Returning before write_tags keeps the line as it was typed; rewriting it would normalise
  // spacing, quotes and a CR.
  if (std::find(tags->begin(), tags->end(), tag) != tags->end()) return {};
  tags->emplace_back(tag);
  return write_tags(*tags);
}

std::expected<void, std::string> MetaEditor::remove_tag(std::string_view tag) {
  auto tags = this->tags();
  if (!tags) return std::unexpected(std::move(tags.error()));
  if (std::find(tags->begin(), tags->end(), tag) == tags->end()) return {};
  std::erase(*tags, tag);
  return write_tags(*tags);
}

bool MetaEditor::insert_after_header(std::string_view name, std::string_view value) {
  if (!header_) return false;
  std::string& header = lines_[*header_];
  // Without a line feed here the new field would run on in the header line.
  if (!header.ends_with('\n')) header += '\n';
  const std::size_t at = *header_ + 1;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), field_line(name, value) + '\n');
  if (end_) ++*end_;
  // If a line of the same name stands further down, that later line still gives the field its
  // value.
  std::vector<std::string> keys;
  if (auto key = key_of(lines_[at])) keys.push_back(std::move(*key));
  lines_changed(keys);
  return true;
}

bool MetaEditor::replace_field_line(std::string_view name, std::string_view value) {
  // Walks the text with its own flag instead of header_ and end_ because the match may lie in a
  // later block; lines between blocks are skipped.
  bool in_meta = false;
  for (std::string& line : lines_) {
    if (!in_meta) {
      if (line_begins(line, kHeader)) in_meta = true;
      continue;
    }
    if (line_begins(line, kEnd)) {
      in_meta = false;
      continue;
    }
    if (!is_field_line(line, name)) continue;
    std::vector<std::string> keys;
    if (auto old_key = key_of(line)) keys.push_back(std::move(*old_key));
    std::string replaced = field_line(name, value);
    if (line.ends_with('\n')) replaced += '\n';
    line = std::move(replaced);
    if (auto new_key = key_of(line)) keys.push_back(std::move(*new_key));
    // The rescan covers the first block alone, so a line changed in a later block leaves meta_
    // with the same values.
    lines_changed(keys);
    return true;
  }
  return false;
}

std::expected<std::string, std::string> upsert_meta_field(std::string_view source,
                                                          std::string_view name,
                                                          std::string_view value) {
  MetaEditor editor(source);
  if (auto done = editor.upsert_field(name, value); !done) return std::unexpected(done.error());
  return editor.text();
}

std::expected<std::vector<std::string>, std::string> read_meta_tags(std::string_view source) {
  return MetaEditor(source).tags();
}

std::expected<std::string, std::string> write_meta_tags(std::string_view source,
                                                        const std::vector<std::string>& tags) {
  MetaEditor editor(source);
  if (auto done = editor.write_tags(tags); !done) return std::unexpected(done.error());
  return editor.text();
}

std::expected<std::string, std::string> add_needs_review_tag(std::string_view source) {
  MetaEditor editor(source);
  if (auto done = editor.add_tag(kNeedsReviewTag); !done) return std::unexpected(done.error());
  return editor.text();
}

std::expected<std::string, std::string> remove_needs_review_tag(std::string_view source) {
  MetaEditor editor(source);
  if (auto done = editor.remove_tag(kNeedsReviewTag); !done) return std::unexpected(done.error());
  return editor.text();
}

}  // namespace kovrin
