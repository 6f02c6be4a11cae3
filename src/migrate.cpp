#include "src/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin {
namespace {

constexpr std::string_view kBegin = "\\begin{";
constexpr std::string_view kEnd = "\\end{";
constexpr std::string_view kItem = "\\item";
constexpr std::string_view kEnumerateEnd = "\\end{enumerate}";

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string_view slice(std::string_view s, std::size_t from, std::size_t to) {
  return s.substr(from, to - from);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An enumerate body cut at its top-level items.
struct SplitList {
  std::string preamble;            // the text before the first item, optional argument left out
  std::vector<std::string> items;  // each as written, comments included
};

// Where the optional "[...]" argument lies ([open, end)) that `blanked`, the text before the
// first item with comments blanked, begins with after white space; none without one.
std::optional<std::pair<std::size_t, std::size_t>> optional_argument(std::string_view blanked) {
  const std::size_t open = blanked.size() - trim_start(blanked).size();
  if (open >= blanked.size() || blanked[open] != '[') return std::nullopt;
  long braces = 0;
  for (std::size_t i = open + 1; i < blanked.size(); ++i) {
    const char c = blanked[i];
    if (c == '\\') {
      ++i;  // an escaped brace or bracket does not count
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (c == ']' && braces == 0) {
      return std::pair{open, i + 1};
    }
  }
  return std::nullopt;
}

// Splits an enumerate body `t` at its top-level "\item"s. What is a command is read from
// `blanked`, the same bytes with comments blanked, so a commented-out "\item" or
// "\begin{...}" stays text of the item (or of the preamble) it stands in. The text itself is
// taken from `t`, comments included. A trailing item that is only white space is dropped,
// earlier blank ones are kept. Fails, naming the reason, where cutting would break what the
// teacher wrote: an item inside a brace group, or environments that do not pair up.
std::expected<SplitList, std::string> split_items(std::string_view t, std::string_view blanked) {
  SplitList out;
  std::string buffer;
  std::optional<std::size_t> first_item;
  long depth = 0;   // environments opened in the body and not yet closed
  long braces = 0;  // brace groups open
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = blanked[i];
    if (c != '\\') {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      buffer.push_back(t[i++]);
      continue;
    }
    const std::string_view rest = blanked.substr(i);
    std::size_t len = 1;
    if (starts_with(rest, kBegin)) {
      ++depth;
      len = kBegin.size();
      ++braces;  // the name's brace, closed by the "}" that follows it
    } else if (starts_with(rest, kEnd)) {
      if (--depth < 0) return std::unexpected("\\end 多于 \\begin，环境不配对");
      len = kEnd.size();
      ++braces;
    } else if (depth == 0 && starts_with(rest, kItem) &&
               (rest.size() == kItem.size() || !is_ascii_letter(rest[kItem.size()]))) {
      if (braces != 0) return std::unexpected("\\item 位于花括号组内");
      if (first_item)
        out.items.push_back(std::move(buffer));
      else
        first_item = i;
      buffer.clear();
      i += kItem.size();
      continue;
    } else {
      // Any other control word (such as "\itemsep") or control symbol (such as "\\" or "\{")
      // is text, read whole so that its name is never taken for a command of its own.
      if (rest.size() > 1 && is_ascii_letter(rest[1])) {
        while (len < rest.size() && is_ascii_letter(rest[len])) ++len;
      } else if (rest.size() > 1) {
        len = 2;
      }
    }
    buffer.append(t.substr(i, len));
    i += len;
  }
  if (depth != 0) return std::unexpected("\\begin 多于 \\end，环境不配对");
  if (!first_item) return out;  // no items: nothing to rewrite
  if (!is_blank(buffer)) out.items.push_back(std::move(buffer));

  // The preamble keeps everything but white space and the list's optional argument.
  const std::string_view before = t.substr(0, *first_item);
  if (const auto arg = optional_argument(blanked.substr(0, *first_item))) {
    out.preamble = std::string(before.substr(0, arg->first));
    out.preamble.append(before.substr(arg->second));
  } else {
    out.preamble = std::string(before);
  }
  out.preamble = std::string(trim(out.preamble));
  return out;
}

// Rewrites the first enumerate of the first question into problem environments when it looks
// like numbered sub-questions (it holds an answer bracket, choices or a solution). Text before
// the first item stays, in front of the first problem. Fails, leaving `text` as it was, when
// the list cannot be rewritten without losing or breaking text.
std::expected<void, std::string> rewrite_enumerate(std::string& text,
                                                   std::vector<std::string>& notes) {
  const std::string blanked = blank_tex_comments(text);
  const std::optional<EnvSpan> question = find_environment(blanked, "question");
  if (!question) return {};
  const std::string_view body = slice(blanked, question->body_start, question->body_end);
  std::optional<EnvSpan> list = find_environment(body, "enumerate");
  if (!list) return {};
  const std::size_t begin = question->body_start + list->begin;
  const std::size_t body_start = question->body_start + list->body_start;
  const std::size_t body_end = question->body_start + list->body_end;

  // A commented-out answer bracket does not make a list of sub-questions.
  const std::string_view tb = slice(blanked, body_start, body_end);
  if (!contains(tb, "\\paren") && !contains(tb, "\\begin{choices}") &&
      !contains(tb, "\\begin{solution}")) {
    return {};
  }
  auto split = split_items(slice(text, body_start, body_end), tb);
  if (!split) return std::unexpected("enumerate 无法无损改写为 problem（" + split.error() + "）");
  if (split->items.empty()) return {};

  std::string replacement;
  if (!split->preamble.empty()) {
    replacement.append(split->preamble);
    replacement.append("\n\n");
  }
  for (std::size_t k = 0; k < split->items.size(); ++k) {
    if (k > 0) replacement.push_back('\n');
    replacement.append("\\begin{problem}\n");
    replacement.append(trim(split->items[k]));
    replacement.append("\n\\end{problem}\n");
  }
  text.replace(begin, body_end + kEnumerateEnd.size() - begin, replacement);
  notes.push_back(fmt::format("改写 enumerate→problem（{} 个小问）", split->items.size()));
  return {};
}

// The last component of a "/"- or "\"-separated path without its extension, as a platform
// path parser gives it: "." components are passed over, ".." and an empty path have none,
// and a name whose only "." is its first character is whole.
std::optional<std::string_view> file_stem(std::string_view path) {
  std::optional<std::string_view> name;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = slice(path, start, end);
    if (!part.empty() && part != ".") name = part;
    start = end + 1;
  }
  if (!name || *name == "..") return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

bool is_plain_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

// Puts a META block inferred from the body and the path in front of a source that has none.
void add_meta_scaffold(std::string_view path, std::string& text, std::vector<std::string>& notes) {
  if (parse_meta_block(text).header_found) return;

  const std::string blanked = blank_tex_comments(text);
  const std::optional<EnvSpan> question = find_environment(blanked, "question");
  std::string_view body;
  if (question) body = slice(blanked, question->body_start, question->body_end);
  const bool has_subparts =
      contains(body, "\\begin{material}") || contains(body, "\\begin{problem}");
  const std::optional<EnvSpan> choices =
      question ? find_environment(body, "choices") : std::nullopt;
  const std::vector<std::string> starred =
      choices
          ? scan_choice_items(slice(body, choices->body_start, choices->body_end)).starred_letters
          : std::vector<std::string>{};
  const std::optional<bool> judge = question ? find_paren_answer(body) : std::nullopt;

  std::string_view type;
  if (!question) {
    type = "解答题";
  } else if (has_subparts) {
    type = "材料题";
  } else if (choices) {
    type = starred.size() > 1 ? "多选题" : "单选题";
  } else if (judge) {
    type = "判断题";
  } else if (contains(body, "\\fillin")) {
    type = "填空题";
  } else {
    type = "解答题";
  }

  std::string id_line;
  const std::optional<std::string_view> stem = file_stem(path);
  if (stem && is_plain_id(*stem) && !is_windows_reserved_name(*stem)) {
    id_line = fmt::format("%% id: {}\n", *stem);
  } else {
    const auto low = static_cast<std::uint32_t>(fnv1a64(path) & 0xffffffffu);
    id_line = fmt::format("%% id: q-{:08x}  # TODO: 改为可读 id\n", low);
  }

  const std::optional<std::string> subject = infer_subject_from_path(path);
  const std::string subject_line = fmt::format("%% subject: {}\n", subject ? *subject : "TODO");

  std::optional<std::string> answer;
  if (question && !has_subparts) {
    if (choices) {
      if (!starred.empty()) answer = "[" + join(starred, ", ") + "]";
    } else if (judge) {
      answer = *judge ? "true" : "false";
    } else {
      const std::vector<std::string> blanks = collect_fillin_answers(body);
      const bool complete =
          !blanks.empty() &&
          std::none_of(blanks.begin(), blanks.end(), [](const auto& b) { return b.empty(); });
      if (complete) {
        std::vector<std::string> quoted;
        for (const std::string& b : blanks) quoted.push_back(quote_meta_string(b));
        answer = "[" + join(quoted, ", ") + "]";
      }
    }
  }
  std::string answer_line;
  if (answer) {
    answer_line = fmt::format("%% answer: {}\n", *answer);
  } else if (type == "单选题" || type == "多选题" || type == "判断题" || type == "填空题") {
    answer_line = "%% answer: TODO  # 见正文\n";
  }

  std::string scaffold = "%%KOVRIN-META v=0.1\n";
  scaffold += id_line;
  scaffold += fmt::format("%% type: {}  # TODO: 确认题型\n", type);
  scaffold += subject_line;
  scaffold += answer_line;
  scaffold += "%% status: draft\n%%END-META\n\n";
  text.insert(0, scaffold);

  std::string detail = fmt::format("type 推断「{}」", type);
  if (answer) detail += "，answer 由正文推断";
  notes.push_back(fmt::format("补充 META 脚手架（{}）", detail));
}

// Completes the first "%% type:" value that lacks only its final "题". Only that line is
// rewritten: the same text elsewhere in the body stays as written.
void complete_type_name(std::string& text, std::vector<std::string>& notes) {
  constexpr std::string_view kTypeKey = "%% type:";
  const std::vector<std::string>& keywords = question_type_keywords();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    const std::string_view line = slice(text, start, end);

    const std::string_view lead = trim_start(line);
    if (starts_with(lead, kTypeKey)) {
      const std::string_view value = trim(lead.substr(kTypeKey.size()));
      const bool plain = !value.empty() && value.find_first_of("#\"'") == std::string_view::npos;
      if (plain && std::find(keywords.begin(), keywords.end(), value) == keywords.end()) {
        const std::string completed = std::string(value) + "题";
        if (std::find(keywords.begin(), keywords.end(), completed) != keywords.end()) {
          const std::string old_line(line);
          const std::string new_line = replace_all(old_line, value, completed);
          text.replace(start, end - start, new_line);
          notes.push_back(fmt::format("type 拼写归一化：{} → {}", old_line, new_line));
          return;
        }
      }
    }
    start = next;
  }
}

}  // namespace

std::expected<std::optional<SourceMigration>, std::string> migrate_question_source(
    std::string_view path, std::string_view source) {
  SourceMigration out{std::string(source), {}};
  if (auto r = rewrite_enumerate(out.text, out.notes); !r) return std::unexpected(r.error());
  add_meta_scaffold(path, out.text, out.notes);
  complete_type_name(out.text, out.notes);
  if (out.notes.empty()) return std::optional<SourceMigration>();
  return std::optional<SourceMigration>(std::move(out));
}

std::optional<std::string> infer_subject_from_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = slice(path, start, end);
    if (std::find(KNOWN_SUBJECTS.begin(), KNOWN_SUBJECTS.end(), part) != KNOWN_SUBJECTS.end()) {
      return std::string(part);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace kovrin
