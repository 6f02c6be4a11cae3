/*
 * Parses the content-list JSON and picks a reader by its top-level shape: a non-empty array made
 * up of arrays goes through second_form_block_text block by block, and other arrays, or an object
 * wrapping one under content_list, go through first_form. Both readers turn a block into a list of
 * non-blank parts, a picture reference first, and join them with newlines; block texts are joined
 * the same way into a page. Blocks or fields of an unexpected JSON type are skipped rather than
 * failing the parse.
 */
#include "app/ocr_recognize/mineru_content_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using json::Value;

// Puts a newline between parts even when one is empty, so callers drop blank parts before adding
// them. No parts give an empty string, which is how a page without text comes out.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// Gives null both for an absent key and for a value that is not a string. The pointer refers into
// obj, so it holds only while the parsed Value lives.
const std::string* text_at(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Works on bytes: below 0x20 and 0x7f are controls on their own, while C2 is one only together
// with its next byte. C2 85 counts, C2 A0 (the no-break space) does not.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// A table counts as a picture only when its body is absent or blank; otherwise its body text is
// used instead of the image. The nullopt result means no reference is to be written, whether for
// the block's type or for its path.
std::optional<std::string> content_block_image_markdown(const std::string* type,
                                                        const std::string* path,
                                                        const std::string* table_body) {
  const bool pictorial = type && (*type == "image" || *type == "chart" ||
                                  (*type == "table" && (!table_body || trim(*table_body).empty())));
  if (!path) return std::nullopt;
  const std::string_view p = trim(*path);
  // A ')' would end the Markdown link target early, and a line break would split it. The check
  // runs after trimming, so " \nc.jpg\n " is accepted as c.jpg while "a\nb.jpg" is refused.
  if (p.empty() || p.find(')') != std::string_view::npos || has_control(p)) return std::nullopt;
  if (!pictorial) return std::nullopt;
  return fmt::format("![]({})", p);
}

// Accepts a plain string or an array of strings and objects with a content string; other elements
// add nothing. Pieces keep their own blanks and only the ends of the whole are trimmed, so "x = "
// followed by an inline equation " a+b " gives "x = $a+b$".
std::string content_value_text(const Value& v) {
  if (v.is_string()) return std::string(trim(v.as_string()));
  if (!v.is_array()) return {};
  std::string out;
  for (const Value& el : v.as_array()) {
    std::string piece;
    if (el.is_string()) {
      piece = el.as_string();
    } else if (el.is_object()) {
      const std::string* content = text_at(el, "content");
      const std::string* type = text_at(el, "type");
      if (content && type && *type == "equation_inline" && !trim(*content).empty())
        piece = fmt::format("${}$", trim(*content));
      else if (content)
        piece = *content;
    }
    // Two formulas in a row would otherwise run together as $a$$b$, where $$ reads as a
    // display-math mark. The blank gives $a$ $b$.
    if (!out.empty() && out.back() == '$' && piece.starts_with('$')) out += ' ';
    out += piece;
  }
  return std::string(trim(out));
}

int field_rank(std::string_view key) {
  if (key.ends_with("_caption")) return 1;
  if (key == "content" || key == "html") return 2;
  if (key.ends_with("_footnote")) return 3;
  return 0;
}

// Page furniture such as headers and page numbers is dropped by type, before its content is looked
// at. Content may be a string, taken as it is, or an object whose fields are gathered in a fixed
// order after the picture reference.
std::optional<std::string> second_form_block_text(const Value& block) {
  if (!block.is_object()) return std::nullopt;
  if (const std::string* type = text_at(block, "type");
      type && (*type == "page_header" || *type == "page_footer" || *type == "page_number" ||
               *type == "page_aside_text"))
    return std::nullopt;
  const Value* content = block.find("content");
  if (!content) return std::nullopt;
  if (content->is_string()) {
    const std::string_view t = trim(content->as_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (!content->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  const std::string* path = nullptr;
  if (const Value* src = content->find("image_source"); src && src->is_object())
    path = text_at(*src, "path");
  if (auto ref =
          content_block_image_markdown(text_at(block, "type"), path, text_at(*content, "html")))
    parts.push_back(*ref);
  // The sorts move pointers to the members, not the members, so content must stay unchanged until
  // the loop below ends.
  std::vector<const json::Member*> fields;
  for (const auto& m : content->as_object()) fields.push_back(&m);
  // The order must not depend on how the JSON lists its keys. Sorting by key first and then stably
  // by rank keeps key order inside a rank: table_footnote, html, table_caption become caption (1),
  // html (2), footnote (3).
  std::stable_sort(fields.begin(), fields.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::stable_sort(fields.begin(), fields.end(), [](const json::Member* a, const json::Member* b) {
    return field_rank(a->key) < field_rank(b->key);
  });
  for (const json::Member* f : fields) {
    const std::string& key = f->key;
    // Has to be tested before the general "_content" suffix below, which this key also matches and
    // which would write the formula without its $$ marks.
    if (key == "math_content") {
      if (f->value.is_string() && !trim(f->value.as_string()).empty())
        parts.push_back(fmt::format("$${}$$", trim(f->value.as_string())));
    } else if (key == "list_items") {
      if (!f->value.is_array()) continue;
      std::vector<std::string> items;
      for (const Value& item : f->value.as_array()) {
        if (!item.is_object()) continue;
        const Value* ic = item.find("item_content");
        if (!ic) continue;
        std::string t = content_value_text(*ic);
        if (!t.empty()) items.push_back(std::move(t));
      }
      if (!items.empty()) parts.push_back(join(items));
    } else if (key == "html" || key == "content" || key.ends_with("_content") ||
               key.ends_with("_caption") || key.ends_with("_footnote")) {
      std::string t = content_value_text(f->value);
      if (!t.empty()) parts.push_back(std::move(t));
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string text = join(parts);
  if (text.empty()) return std::nullopt;
  return text;
}

// Only whole, non-negative JSON integers count. The values 1.0, -1 and "1" all give nullopt, and
// first_form then skips the block.
std::optional<std::uint64_t> page_idx_of(const Value& block) {
  const Value* v = block.find("page_idx");
  if (!v) return std::nullopt;
  if (v->kind() == json::ValueKind::unsigned_integer) return v->as_uint();
  if (v->kind() == json::ValueKind::integer && v->as_int() >= 0)
    return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

std::expected<std::vector<MineruPageText>, OcrError> first_form(const json::Array& blocks) {
  std::map<std::uint64_t, std::vector<std::string>> pages;
  for (const Value& block : blocks) {
    if (!block.is_object()) continue;
    const auto idx = page_idx_of(block);
    if (!idx) continue;
    // Creates the page entry before any text is found, so a page with nothing but blank blocks is
    // still listed, with empty text.
    auto& texts = pages[*idx];
    std::vector<std::string> parts;
    if (auto ref = content_block_image_markdown(text_at(block, "type"), text_at(block, "img_path"),
                                                text_at(block, "table_body")))
      parts.push_back(*ref);
    // The order of these keys is the order of the output, whatever order the block has them in.
    // The string fields come before the array fields of the next loop.
    for (const char* key : {"text", "content", "table_body", "code_body", "equation", "latex"}) {
      const std::string* t = text_at(block, key);
      if (t && !trim(*t).empty()) parts.emplace_back(trim(*t));
    }
    for (const char* key : {"list_items", "table_caption", "table_footnote", "chart_caption",
                            "chart_footnote", "image_caption", "image_footnote"}) {
      const Value* arr = block.find(key);
      if (!arr || !arr->is_array()) continue;
      for (const Value& el : arr->as_array())
        if (el.is_string() && !trim(el.as_string()).empty())
          parts.emplace_back(trim(el.as_string()));
    }
    std::string text = join(parts);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  if (pages.empty())
    return std::unexpected(
        OcrError{OcrErrorKind::Failed, "MinerU content_list.json 未包含有效 page_idx"});
  std::vector<MineruPageText> out;
  // The map yields pages in ascending page_idx, with gaps left out rather than filled.
  for (auto& [idx, texts] : pages) out.push_back({idx, join(texts)});
  return out;
}

}  // namespace

std::expected<std::vector<MineruPageText>, OcrError> parse_mineru_content_list(
    std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value)
    return std::unexpected(
        OcrError{OcrErrorKind::Failed,
                 fmt::format("解析 MinerU content_list.json 失败：{}", value.error().text())});
  if (value->is_array()) {
    const auto& arr = value->as_array();
    // all_of is true for an empty array, so without the first test "[]" would succeed with no
    // pages. It goes to first_form instead, which fails for want of a page_idx.
    if (!arr.empty() &&
        std::all_of(arr.begin(), arr.end(), [](const Value& v) { return v.is_array(); })) {
      std::vector<MineruPageText> out;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        std::vector<std::string> texts;
        for (const Value& block : arr[i].as_array())
          if (auto t = second_form_block_text(block)) texts.push_back(std::move(*t));
        // The position in the outer array is the page index, so a page without usable blocks still
        // gets its entry.
        out.push_back({i, join(texts)});
      }
      return out;
    }
    return first_form(arr);
  }
  if (value->is_object())
    if (const Value* list = value->find("content_list"); list && list->is_array())
      return first_form(list->as_array());
  return std::unexpected(OcrError{OcrErrorKind::Failed, "MinerU content_list.json 顶层不是数组"});
}

bool is_better_content_list(const std::vector<MineruPageText>& candidate,
                            const std::vector<MineruPageText>& current) {
  // The page count decides first and text bytes only break a tie. When both are equal the answer
  // is false and the current list stays.
  if (candidate.size() != current.size()) return candidate.size() > current.size();
  auto bytes = [](const std::vector<MineruPageText>& pages) {
    std::uint64_t n = 0;
    for (const auto& p : pages) n += p.text.size();
    return n;
  };
  return bytes(candidate) > bytes(current);
}

}  // namespace kovrin::app
