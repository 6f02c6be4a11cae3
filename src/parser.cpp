#include "src/parser.hpp"

#include "base/text.hpp"

namespace kovrin {
namespace {

constexpr std::string_view kItem = "\\item";
constexpr std::string_view kEndQuestion = "\\end{question}";

// One entry per line, CR LF line ends, group headings starting with "#".
constexpr std::string_view kQuestionTypeText =
    "# P1 选择型\r\n"
    "单选题\r\n"
    "多选题\r\n"
    "选择题\r\n"
    "# P2 判断型\r\n"
    "判断题\r\n"
    "# P3 填空型\r\n"
    "填空题\r\n"
    "# P4 解答型\r\n"
    "解答题\r\n"
    "简答题\r\n"
    "证明题\r\n"
    "计算题\r\n"
    "论述题\r\n"
    "应用题\r\n"
    "分析题\r\n"
    "名词解释\r\n"
    "翻译题\r\n"
    "改错题\r\n"
    "实验题\r\n"
    "操作题\r\n"
    "作图题\r\n"
    "填图题\r\n"
    "作文题\r\n"
    "写作题\r\n"
    "排序题\r\n"
    "# P5 复合型\r\n"
    "材料题\r\n"
    "阅读理解\r\n"
    "完形填空\r\n"
    "听力题\r\n"
    "选择计算题\r\n"
    "# P6 连线型\r\n"
    "连线题\r\n";

std::string_view env_body(std::string_view text, const EnvSpan& span) {
  return text.substr(span.body_start, span.body_end - span.body_start);
}

// The body of the first question environment of comment-blanked text.
std::optional<std::string_view> question_body(std::string_view blanked) {
  auto q = find_environment(blanked, "question");
  if (!q) return std::nullopt;
  return env_body(blanked, *q);
}

}  // namespace

std::string_view question_kind_name(QuestionKind k) noexcept {
  switch (k) {
    case QuestionKind::Material:
      return "material";
    case QuestionKind::Choice:
      return "choice";
    case QuestionKind::Judge:
      return "judge";
    case QuestionKind::Fill:
      return "fill";
    case QuestionKind::Solve:
      return "solve";
    case QuestionKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view choice_mode_name(ChoiceMode m) noexcept {
  return m == ChoiceMode::Single ? "single" : "multi";
}

std::string blank_tex_comments(std::string_view text) {
  // Continuation bytes of UTF-8 never equal '\n', '%' or '\\', so working byte by byte
  // replaces each commented character by exactly as many spaces as it has bytes.
  std::string out(text);
  bool in_comment = false;
  bool escaped = false;
  for (char& c : out) {
    if (in_comment) {
      if (c == '\n') {
        in_comment = false;
      } else {
        c = ' ';
      }
      continue;
    }
    if (c == '%' && !escaped) {
      c = ' ';
      in_comment = true;
      escaped = false;
      continue;
    }
    escaped = c == '\\' && !escaped;
  }
  return out;
}

std::optional<EnvSpan> find_environment(std::string_view text, std::string_view name) {
  const std::string open = "\\begin{" + std::string(name) + "}";
  const std::string close = "\\end{" + std::string(name) + "}";
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t body_start = begin + open.size();
  // Each marker's next occurrence is searched for again only once the walk has passed it, so
  // the whole walk reads the text once however deep the nesting.
  std::size_t next_open = text.find(open, body_start);
  std::size_t next_close = text.find(close, body_start);
  std::size_t depth = 1;
  while (next_close != std::string_view::npos) {
    std::size_t pos = 0;
    if (next_open < next_close) {
      ++depth;
      pos = next_open + open.size();
    } else {
      if (depth == 1) return EnvSpan{begin, body_start, next_close};
      --depth;
      pos = next_close + close.size();
    }
    if (next_open != std::string_view::npos && next_open < pos) next_open = text.find(open, pos);
    if (next_close < pos) next_close = text.find(close, pos);
  }
  return std::nullopt;
}

ChoiceScan scan_choice_items(std::string_view choices_body) {
  ChoiceScan scan;
  std::size_t pos = 0;
  while ((pos = choices_body.find(kItem, pos)) != std::string_view::npos) {
    const std::size_t after = pos + kItem.size();
    if (after < choices_body.size() && choices_body[after] == '*')
      scan.starred_letters.emplace_back(1, static_cast<char>('A' + scan.item_count % 26));
    ++scan.item_count;
    pos = after;
  }
  return scan;
}

bool has_text_before_first_item(std::string_view choices_body) {
  const std::size_t first = choices_body.find(kItem);
  if (first == std::string_view::npos) return false;
  std::string_view before = trim_start(choices_body.substr(0, first));
  if (before.empty()) return false;
  if (before.front() == '[') {
    const std::size_t close = before.find(']');
    if (close != std::string_view::npos) {
      before = before.substr(close + 1);
      if (before.empty()) return false;
    }
  }
  return has_non_white_space(before);
}

std::optional<bool> find_paren_answer(std::string_view body) {
  constexpr std::string_view kParen = "\\paren[";
  const std::size_t start = body.find(kParen);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t inner_start = start + kParen.size();
  const std::size_t close = body.find(']', inner_start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = body.substr(inner_start, close - inner_start);
  if (inner.find("\\true") != std::string_view::npos) return true;
  if (inner.find("\\false") != std::string_view::npos) return false;
  return std::nullopt;
}

std::vector<std::string> collect_fillin_answers(std::string_view body) {
  constexpr std::string_view kFillin = "\\fillin";
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Once no "]" follows a bracket, none follows any later one: the rest is not searched again.
  bool no_close = false;
  while ((pos = body.find(kFillin, pos)) != std::string_view::npos) {
    pos += kFillin.size();
    if (pos < body.size() && body[pos] == '*') ++pos;
    if (pos < body.size() && body[pos] == '[' && !no_close) {
      const std::size_t close = body.find(']', pos + 1);
      no_close = close == std::string_view::npos;
      if (close != std::string_view::npos) {
        std::string content = replace_all(body.substr(pos + 1, close - pos - 1), "\r\n", " ");
        for (char& c : content)
          if (c == '\n' || c == '\r') c = ' ';
        out.emplace_back(trim(content));
        pos = close + 1;
        continue;
      }
    }
    out.emplace_back();
  }
  return out;
}

std::optional<ChoiceMode> infer_choice_mode(std::string_view text) {
  const std::string blanked = blank_tex_comments(text);
  const auto body = question_body(blanked);
  if (!body) return std::nullopt;
  if (find_environment(*body, "problem")) return std::nullopt;
  const auto choices = find_environment(*body, "choices");
  if (!choices) return std::nullopt;
  const ChoiceScan scan = scan_choice_items(env_body(*body, *choices));
  if (scan.starred_letters.size() == 1) return ChoiceMode::Single;
  if (scan.starred_letters.size() >= 2) return ChoiceMode::Multi;
  return std::nullopt;
}

QuestionKind detect_question_kind(std::string_view text) {
  const std::string blanked = blank_tex_comments(text);
  const auto q = find_environment(blanked, "question");
  if (!q) return QuestionKind::Unknown;
  const std::string_view body = env_body(blanked, *q);
  if (find_environment(body, "problem")) return QuestionKind::Material;
  if (const auto choices = find_environment(body, "choices");
      choices && scan_choice_items(env_body(body, *choices)).item_count > 0)
    return QuestionKind::Choice;
  if (find_paren_answer(body).has_value()) return QuestionKind::Judge;
  if (body.find("\\fillin") != std::string_view::npos) return QuestionKind::Fill;
  if (const auto solution = find_environment(blanked, "solution");
      solution && solution->begin >= q->body_end + kEndQuestion.size())
    return QuestionKind::Solve;
  return QuestionKind::Unknown;
}

bool has_multiple_questions(std::string_view text) {
  constexpr std::string_view kOpen = "\\begin{question}";
  const std::string blanked = blank_tex_comments(text);
  const std::size_t first = blanked.find(kOpen);
  return first != std::string::npos &&
         blanked.find(kOpen, first + kOpen.size()) != std::string::npos;
}

std::vector<AnalysisBlock> parse_analysis_blocks(std::string_view text) {
  constexpr std::string_view kMarker = "%%ANALYSIS:";
  constexpr std::string_view kKinds[] = {"text", "audio", "video"};
  std::vector<AnalysisBlock> out;
  std::optional<LineIndex> lines;  // built at the first marker
  std::size_t pos = 0;
  while ((pos = text.find(kMarker, pos)) != std::string_view::npos) {
    const std::size_t marker = pos;
    pos += kMarker.size();
    const std::string_view rest = text.substr(pos);
    for (std::string_view kind : kKinds) {
      if (!starts_with(rest, kind)) continue;
      std::size_t after = kind.size();
      bool ok = after == rest.size() || rest[after] == ':';
      if (!ok) {
        std::size_t p = after;
        ok = is_white_space(decode_utf8(rest, p));
      }
      if (!ok) break;
      AnalysisBlock block;
      block.kind = std::string(kind);
      if (!lines) lines.emplace(text);
      block.line = lines->line_of(marker);
      if (after < rest.size() && rest[after] == ':') {
        const std::size_t label_start = after + 1;
        std::size_t p = label_start;
        std::size_t label_end = label_start;
        while (p < rest.size()) {
          if (is_white_space(decode_utf8(rest, p))) break;
          label_end = p;
        }
        if (label_end > label_start)
          block.label = std::string(rest.substr(label_start, label_end - label_start));
      }
      out.push_back(std::move(block));
      break;
    }
  }
  return out;
}

const std::vector<std::string>& question_type_keywords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(kQuestionTypeText)) {
      const std::string_view t = trim(line);
      if (t.empty() || t.front() == '#') continue;
      out.emplace_back(t);
    }
    return out;
  }();
  return words;
}

}  // namespace kovrin
