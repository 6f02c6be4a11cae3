#include "app/import_store/candidate_meta.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/import_store/candidate_store.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kUnclosed = "E-CMD-OCR-LINT: META 块未闭合";
constexpr std::string_view kReviewTag = "needs_review";

// A value on one line: every CR and LF becomes a space.
std::string one_line(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_meta_scalar(one_line(items[i]));
  }
  out += ']';
  return out;
}

// The lines of `text`, each with its own line feed; a last piece without one is a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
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
  if (f.answer) line("answer", one_line(*f.answer));
  if (f.difficulty) line("difficulty", std::to_string(static_cast<unsigned>(*f.difficulty)));
  if (f.source) line("source", one_line(*f.source));
  if (!f.tags.empty()) line("tags", list_text(f.tags));
  if (!f.media.empty()) line("media", list_text(f.media));
  out += "%%END-META\n";
  return out;
}

std::expected<std::string, std::string> upsert_meta_field(std::string_view source,
                                                          std::string_view name,
                                                          std::string_view value) {
  auto has_break = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  if (has_break(name) || has_break(value)) {
    return std::unexpected(fmt::format("E-CMD-OCR-LINT: META 字段名/值不能包含换行：{}", name));
  }
  const std::string field_line = fmt::format("%% {}: {}", name, value);
  std::string out;
  out.reserve(source.size() + field_line.size() + 1);
  bool in_meta = false;
  bool written = false;
  for (std::string_view line : lines_of(source)) {
    const std::string_view t = trim_start(line);
    if (!in_meta) {
      if (starts_with(t, "%%KOVRIN-META")) in_meta = true;
      out += line;
    } else if (starts_with(t, "%%KOVRIN-META")) {
      out += line;
    } else if (starts_with(t, "%%END-META")) {
      if (!written) {
        out += field_line;
        out += '\n';
        written = true;
      }
      in_meta = false;
      out += line;
    } else if (written) {
      out += line;
    } else if (starts_with(t, "%%") && starts_with(trim_start(t.substr(2)), name) &&
               trim_start(t.substr(2)).substr(name.size()).starts_with(':')) {
      out += field_line;
      if (ends_with(line, "\n")) out += '\n';
      written = true;
    } else {
      out += line;
    }
  }
  if (!written) return std::unexpected(std::string(kUnclosed));
  return out;
}

std::expected<std::vector<std::string>, std::string> read_meta_tags(std::string_view source) {
  const ParsedMeta meta = parse_meta_block(source);
  if (!meta.header_found || !meta.closed) return std::unexpected(std::string(kUnclosed));
  auto it = meta.fields.find("tags");
  if (it == meta.fields.end() || !it->second.is_list()) return std::vector<std::string>{};
  return std::get<std::vector<std::string>>(it->second.value);
}

std::expected<std::string, std::string> write_meta_tags(std::string_view source,
                                                        const std::vector<std::string>& tags) {
  std::string value = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) value += ", ";
    value += quote_meta_scalar(tags[i]);
  }
  value += ']';
  return upsert_meta_field(source, "tags", value);
}

std::expected<std::string, std::string> add_needs_review_tag(std::string_view source) {
  auto tags = read_meta_tags(source);
  if (!tags) return std::unexpected(std::move(tags.error()));
  if (std::find(tags->begin(), tags->end(), kReviewTag) != tags->end()) {
    return std::string(source);
  }
  tags->emplace_back(kReviewTag);
  return write_meta_tags(source, *tags);
}

std::expected<std::string, std::string> remove_needs_review_tag(std::string_view source) {
  auto tags = read_meta_tags(source);
  if (!tags) return std::unexpected(std::move(tags.error()));
  if (std::find(tags->begin(), tags->end(), kReviewTag) == tags->end()) {
    return std::string(source);
  }
  std::erase(*tags, std::string(kReviewTag));
  return write_meta_tags(source, *tags);
}

std::optional<std::string> meta_ocr_import_key(std::string_view source) {
  const ParsedMeta meta = parse_meta_block(source);
  auto it = meta.fields.find("ocr_import_key");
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
