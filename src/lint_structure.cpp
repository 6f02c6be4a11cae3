// The last three lint steps: the question environment and what else may stand at the top
// level, the declared type against the body, and the declared answer against the body.
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "src/lint_internal.hpp"
#include "src/parser.hpp"

namespace kovrin::lint_internal {
namespace {

constexpr std::string_view kEndQuestion = "\\end{question}";
constexpr std::string_view kEndSolution = "\\end{solution}";
constexpr std::string_view kEndProblem = "\\end{problem}";
constexpr std::string_view kBeginProblem = "\\begin{problem}";

const MetaScalar* field(const std::map<std::string, MetaScalar>& fields, std::string_view key) {
  const auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

const std::vector<std::string>* as_list(const MetaScalar* v) {
  return v && v->is_list() ? &std::get<std::vector<std::string>>(v->value) : nullptr;
}

std::string to_upper(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view bool_word(bool b) { return b ? "true" : "false"; }

bool in_span(std::size_t pos, std::size_t begin, std::size_t end) {
  return pos >= begin && pos < end;
}

// Environments outside the question and the solution.
void check_top_level(std::string_view blanked, const BlankedScan& scan, const EnvSpan& question,
                     const std::optional<EnvSpan>& solution, std::vector<LintIssue>& issues) {
  const std::size_t q_end = question.body_end + kEndQuestion.size();
  const std::size_t s_begin = solution ? solution->begin : 0;
  const std::size_t s_end = solution ? solution->body_end + kEndSolution.size() : 0;
  constexpr std::string_view kBegin = "\\begin{";
  // A search that resumes after each name's "}" passes over any "\begin{" inside the name.
  std::size_t resume = 0;
  for (const std::size_t pos : scan.begin_positions) {
    if (pos < resume) continue;
    const std::size_t name_start = pos + kBegin.size();
    const std::size_t close = blanked.find('}', name_start);
    // Without a "}" here there is none further on either, so no later name can close.
    if (close == std::string_view::npos) break;
    if (!in_span(pos, question.begin, q_end) && !in_span(pos, s_begin, s_end)) {
      issues.push_back(lint_error(
          "V-STRUCT", line_at(scan.lines, pos),
          fmt::format("顶层不允许出现 \\begin{{{}}}，仅允许 question/solution（其余需嵌套其内）",
                      blanked.substr(name_start, close - name_start))));
    }
    resume = close + 1;
  }
}

struct Row {
  std::initializer_list<std::string_view> types;
  std::string_view label;
  std::string_view marker;
  int evidence;  // 0 paren answer, 1 blanks, 2 none
};

void check_choice_scan(std::string_view choices_body, const ChoiceScan& scan, std::uint32_t line,
                       std::vector<LintIssue>& issues) {
  if (scan.item_count == 0) {
    issues.push_back(lint_error("V-CHOICE", line, "problem 内 choices 没有 \\item"));
    return;
  }
  if (scan.starred_letters.empty())
    issues.push_back(lint_error("V-CHOICE", line, "problem 内选择题没有用 \\item* 标记正确选项"));
  if (has_text_before_first_item(choices_body))
    issues.push_back(lint_warning(
        "V-CHOICE", line,
        "problem 内 choices 首个 \\item 之前存在非空白内容，首个选项可能缺 \\item 标记"));
}

}  // namespace

bool lint_structure(std::string_view blanked, const BlankedScan& scan, const ParsedMeta& meta,
                    std::string_view type, std::vector<LintIssue>& issues) {
  // The question environment and the top level.
  const auto question = find_environment(blanked, "question");
  if (!question) {
    issues.push_back(lint_error("V-STRUCT", std::nullopt, "缺少 \\begin{question} 题干"));
    return false;
  }
  check_top_level(blanked, scan, *question, find_environment(blanked, "solution"), issues);

  const std::size_t body_start = question->body_start;
  const std::string_view body = blanked.substr(body_start, question->body_end - body_start);
  const std::uint32_t q_line = line_at(scan.lines, question->begin);
  const auto choices = find_environment(body, "choices");
  const std::optional<bool> paren = find_paren_answer(body);
  const std::size_t fill_count = count_occurrences(body, "\\fillin");
  const bool has_problem = body.find(kBeginProblem) != std::string_view::npos;
  const MetaScalar* answer = field(meta.fields, "answer");
  const auto* sources = as_list(field(meta.fields, "answer_sources_answer"));
  const bool has_sources = sources && !sources->empty();

  // The declared type against the body.
  if ((type == "单选题" || type == "多选题" || type == "选择题") && !choices && !has_problem)
    issues.push_back(lint_error("V-STRUCT", q_line,
                                fmt::format("type `{}` 为选择型，但正文无 choices 环境", type)));
  if (!type.empty() && !has_problem) {
    static const Row kRows[] = {
        {{"判断题"}, "判断型", "\\paren[\\true/\\false]", 0},
        {{"填空题"}, "填空型", "\\fillin", 1},
        {{"材料题", "阅读理解", "完形填空", "听力题", "选择计算题"}, "复合型", kBeginProblem, 2},
    };
    for (const Row& row : kRows) {
      if (std::find(row.types.begin(), row.types.end(), type) == row.types.end()) continue;
      const bool evidence = row.evidence == 0   ? paren.has_value()
                            : row.evidence == 1 ? fill_count > 0
                                                : false;
      if (!evidence)
        issues.push_back(
            lint_warning("V-TYPE", q_line,
                         fmt::format("type `{}` 为{}，但正文无 {}", type, row.label, row.marker)));
    }
  }
  if (!has_problem && (type == "判断题" || paren.has_value())) {
    const std::size_t parens = count_occurrences(body, "\\paren[");
    if (parens >= 2)
      issues.push_back(lint_error("V-STRUCT", q_line,
                                  fmt::format("判断题只能含 1 个 \\paren，实际 {} 个", parens)));
  }

  // Answers. Sub-questions: only their choices are examined.
  if (has_problem) {
    std::size_t from = 0;
    while (from <= body.size()) {
      const auto problem = find_environment(body.substr(from), "problem");
      if (!problem) break;
      const std::string_view p_body =
          body.substr(from + problem->body_start, problem->body_end - problem->body_start);
      const std::uint32_t p_line = line_at(scan.lines, body_start + from + problem->begin);
      if (const auto ch = find_environment(p_body, "choices")) {
        const std::string_view c_body =
            p_body.substr(ch->body_start, ch->body_end - ch->body_start);
        check_choice_scan(c_body, scan_choice_items(c_body), p_line, issues);
      }
      from += problem->body_end + kEndProblem.size();
    }
    return true;
  }

  // Choices.
  if (choices) {
    const std::string_view c_body =
        body.substr(choices->body_start, choices->body_end - choices->body_start);
    const ChoiceScan items = scan_choice_items(c_body);
    const std::vector<std::string>& letters = items.starred_letters;
    if (items.item_count == 0) {
      issues.push_back(lint_error("V-CHOICE", q_line, "choices 内没有 \\item"));
    } else {
      if (letters.empty() && !has_sources)
        issues.push_back(lint_error("V-CHOICE", q_line, "选择题没有用 \\item* 标记正确选项"));
      if (!letters.empty() && type == "多选题" && letters.size() == 1)
        issues.push_back(
            lint_error("V-CHOICE", q_line, fmt::format("多选题须 ≥2 个 \\item*，实际 {} 个", 1)));
      if (!letters.empty() && (type == "单选题" || type == "选择题") && letters.size() != 1)
        issues.push_back(
            lint_error("V-CHOICE", q_line,
                       fmt::format("单选/选择题须恰好 1 个 \\item*，实际 {} 个", letters.size())));
      if (has_text_before_first_item(c_body))
        issues.push_back(
            lint_warning("V-CHOICE", q_line,
                         "choices 首个 \\item 之前存在非空白内容，首个选项可能缺 \\item 标记"));
    }
    if (const auto* list = as_list(answer)) {
      std::vector<std::string> a;
      a.reserve(list->size());
      for (const std::string& s : *list) a.push_back(to_upper(s));
      std::sort(a.begin(), a.end());
      std::vector<std::string> b = letters;
      std::sort(b.begin(), b.end());
      if (!letters.empty() && a != b)
        issues.push_back(lint_error("V-ANS", q_line,
                                    fmt::format("answer={} 与正文 \\item* 推导 {} 不一致",
                                                quoted_list(a), quoted_list(b))));
    } else if (!has_sources) {
      issues.push_back(lint_error("V-REQ", std::nullopt, "选择题缺少 answer（字母数组，如 [B]）"));
    }
    return true;
  }

  // True or false.
  if (paren) {
    if (answer && answer->is_bool()) {
      const bool declared = std::get<bool>(answer->value);
      if (declared != *paren)
        issues.push_back(lint_error("V-ANS", q_line,
                                    fmt::format("answer={} 与正文 \\paren[\\{}] 不一致",
                                                bool_word(declared), bool_word(*paren))));
    } else if (!has_sources) {
      issues.push_back(lint_error("V-REQ", std::nullopt, "判断题缺少 answer（true/false）"));
    }
    return true;
  }

  // Blanks.
  if (fill_count > 0) {
    if (const auto* list = as_list(answer)) {
      if (list->size() != fill_count) {
        issues.push_back(lint_error(
            "V-FILL", q_line,
            fmt::format("填空数 {} 与 answer 项数 {} 不一致", fill_count, list->size())));
      } else {
        const std::vector<std::string> written = collect_fillin_answers(body);
        if (written.size() == fill_count) {
          for (std::size_t i = 0; i < fill_count; ++i) {
            if (!written[i].empty() && written[i] != (*list)[i])
              issues.push_back(lint_error(
                  "V-ANS", q_line,
                  fmt::format("第 {} 空 \\fillin 方括号内容 `{}` 与 answer[{}]=`{}` 不一致", i + 1,
                              written[i], i, (*list)[i])));
          }
        }
      }
    } else if (!has_sources) {
      issues.push_back(lint_error("V-REQ", std::nullopt, "填空题缺少 answer（每空一项的数组）"));
    }
    if (const MetaScalar* alt = field(meta.fields, "answer_alt")) {
      const auto* alt_list = as_list(alt);
      if (!alt_list || alt_list->size() != fill_count)
        issues.push_back(
            lint_warning("V-ANS-ALT", q_line,
                         fmt::format("answer_alt 须是长度 {} 的数组（对应每个空），实际：{}",
                                     fill_count, meta_scalar_debug(*alt))));
    }
  }
  return true;
}

}  // namespace kovrin::lint_internal
