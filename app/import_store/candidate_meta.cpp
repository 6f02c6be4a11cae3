/*
 * Turns what an import knows of a question into META header text and reads single values back out
 * of such text, with small helpers for answers, notes and patterns. The block renderer passes its
 * free-text values through one flattening helper, so each field stays on a line of its own.
 * Reading goes through the format library's parser, from text directly or from a file's bytes once
 * they prove to be UTF-8. Apart from the two patterns, built once on first use, nothing is kept
 * between calls.
 */
#include "app/import_store/candidate_meta.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/import_store/candidate_store.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// A value on one line: every CR and LF becomes a space.
std::string one_line(std::string_view value) {
  std::string out(value);
  // Each break character is replaced by itself, so the length never changes: CR LF becomes two
  // spaces, not one.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Flattened first, then quoted. The quoting keeps a comma inside an item from reading as a
    // separator: the items `a,b` and `x y` give `["a,b", x y]`.
    out += quote_meta_scalar(one_line(items[i]));
  }
  out += ']';
  return out;
}

}  // namespace

std::string render_candidate_meta_block(const CandidateMetaFields& f) {
  std::string out = "%%KOVRIN-META v=0.1\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += fmt::format("%% {}: {}\n", key, value);
  };
  line("id", one_line(f.id));
  line("type", one_line(f.type));
  line("subject", one_line(f.subject));
  // Presence decides here, not content: an empty answer or source still gets its line.
  if (f.answer) line("answer", one_line(*f.answer));
  if (f.difficulty) line("difficulty", std::to_string(static_cast<unsigned>(*f.difficulty)));
  if (f.source) line("source", one_line(*f.source));
  if (!f.tags.empty()) line("tags", list_text(f.tags));
  if (!f.media.empty()) line("media", list_text(f.media));
  out += "%%END-META\n";
  return out;
}

std::optional<std::string> meta_ocr_import_key(std::string_view source) {
  const ParsedMeta meta = parse_meta_block(source);
  auto it = meta.fields.find("ocr_import_key");
  // A missing field and a list value both come back as none, so a caller cannot tell them apart.
  if (it == meta.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

std::optional<std::string> read_question_import_key(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative_path) {
  auto bytes = read_file_bytes(root / relative_path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return meta_ocr_import_key(*bytes);
}

std::string normalize_choice_answer(std::string_view answer) {
  std::string_view s = trim(answer);
  // Runs until a whole pass over the tails cuts nothing, so mixed endings go in whatever order
  // they stand: "ab）。" loses "。", then "）", and ends as "AB". The tails have different byte
  // lengths, hence the cut by tail.size().
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::string_view tail : {")", ".", "、", "。", "）"}) {
      if (ends_with(s, tail)) {
        s.remove_suffix(tail.size());
        cut = true;
        break;
      }
    }
  }
  std::string out(s);
  for (char& c : out) {
    // Only bytes from a to z change. The bytes of a multi-byte UTF-8 character all lie above that
    // range, so "ä" stays as it is.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void append_candidate_note(CandidateQuestion& candidate, std::string_view text) {
  if (!candidate.note || is_blank(*candidate.note)) {
    candidate.note = std::string(text);
  } else {
    *candidate.note += '\n';
    *candidate.note += text;
  }
}

const ImportPattern& markdown_image_regex() {
  static const ImportPattern p(R"(!\[[^\]]*\]\(([^)]+)\))", "Markdown 图片正则必须有效");
  return p;
}

const ImportPattern& blank_underscore_regex() {
  static const ImportPattern p(R"((?:\\_){2,}|_{3,})", "填空下划线正则必须有效");
  return p;
}

// For display only, since items are not quoted: the one item "a, b" and the two items "a" and "b"
// give the same text.
std::string meta_value_text(const MetaScalar& value) {
  if (value.is_list()) {
    const auto& items = std::get<std::vector<std::string>>(value.value);
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += items[i];
    }
    return out + "]";
  }
  return meta_scalar_text(value).value_or(std::string());
}

}  // namespace kovrin::app
