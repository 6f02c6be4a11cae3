#include "src/answer_projection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin {
namespace {

using Unexpected = std::unexpected<std::string>;

Unexpected fail(std::string_view message) {
  return Unexpected(fmt::format("[E_ANSWER_PROJECTION] {}", message));
}

// ASCII blanks: tab, line feed, form feed, carriage return, space (not vertical tab).
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 10> kDynamicDefinitions = {
    "let",    "gdef",      "edef",        "xdef",           "newif",
    "csname", "futurelet", "expandafter", "newenvironment", "renewenvironment"};

constexpr std::array<std::string_view, 5> kNewCommands = {
    "newcommand", "renewcommand", "providecommand", "DeclareMathOperator", "DeclareRobustCommand"};

constexpr std::array<std::string_view, 10> kTextBoxes = {
    "text", "mbox", "hbox", "emph", "textrm", "textbf", "textit", "textsf", "texttt", "textnormal"};

constexpr std::array<std::string_view, 4> kOptionalArgEnvironments = {"problem", "choices",
                                                                      "question", "solution"};

void blank_range(std::string& w, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end && i < w.size(); ++i) w[i] = ' ';
}

// ---- Pass 1: hidden blocks and definitions -------------------------------------------------

struct MatchingFi {
  std::size_t fi = 0;     // backslash of "\fi"
  std::size_t after = 0;  // just after it
};

std::expected<MatchingFi, std::string> find_matching_fi(std::string_view c, std::size_t pos) {
  int depth = 1;
  while (pos < c.size()) {
    if (c[pos] != '\\') {
      ++pos;
      continue;
    }
    const ControlWord w = read_control_word(c, pos);
    if (w.name == "fi") {
      if (depth == 1) return MatchingFi{pos, w.end};
      --depth;
    } else if (w.name == "or" || w.name == "else") {
      if (depth == 1) return fail("暂不支持含可执行 else/or 分支的条件块");
    } else if (is_tex_conditional(w.name)) {
      ++depth;
    }
    pos = w.end;
  }
  return fail("iffalse 条件块未闭合");
}

// Label and content of a hidden block whose "\iffalse" ends at `e` and whose "\fi" is at `f`.
void read_hidden_label(std::string_view b, std::size_t e, std::size_t f, HiddenBlock& block) {
  const std::size_t w = std::min(skip_blanks(b, e), f);
  std::size_t x = w;
  while (x < f) {
    std::size_t next = x;
    if (is_white_space(decode_utf8(b, next))) break;
    x = std::min(next, f);
  }
  const std::vector<AnalysisBlock> found = parse_analysis_blocks(b.substr(w, x - w));
  if (found.empty() || found.front().kind != "text") return;
  block.label =
      found.front().label ? fmt::format("解析 [{}]", *found.front().label) : std::string("解析");
  block.content = replace_all(trim(b.substr(x, f - x)), "\\\u200Bfi", "\\fi");
}

// End of the "\def" definition whose command word ends at `e`.
std::expected<std::size_t, std::string> read_def(std::string_view c, std::size_t e) {
  std::size_t pos = skip_blanks(c, e);
  if (pos >= c.size() || c[pos] != '\\') return fail("def 缺少宏名");
  pos = read_control_word(c, pos).end;
  for (; pos < c.size(); ++pos) {
    if (c[pos] == '\\') return fail("暂不支持动态 def 参数");
    if (c[pos] == '{') break;
  }
  if (pos >= c.size()) return fail("命令缺少完整参数");
  auto body = read_bracketed_argument(c, pos, '{', '}');
  if (!body) return Unexpected(body.error());
  return body->end;
}

// End of a "\newcommand"-like definition whose command word ends at `e`.
std::expected<std::size_t, std::string> read_new_command(std::string_view c, std::size_t e) {
  std::size_t pos = skip_blanks(c, e);
  if (pos < c.size() && c[pos] == '*') pos = skip_blanks(c, pos + 1);
  if (pos >= c.size()) return fail("宏定义缺少命令名");
  if (c[pos] == '\\') {
    pos = read_control_word(c, pos).end;
  } else if (c[pos] == '{') {
    auto name = read_bracketed_argument(c, pos, '{', '}');
    if (!name) return Unexpected(name.error());
    const std::string_view inner =
        trim(c.substr(name->inner_start, name->inner_end - name->inner_start));
    if (inner.empty() || inner[0] != '\\' || read_control_word(inner, 0).end != inner.size())
      return fail("宏定义名称无效");
    pos = name->end;
  } else {
    return fail("宏定义缺少命令名");
  }
  for (int optional = 0; optional < 2; ++optional) {
    pos = skip_blanks(c, pos);
    if (pos >= c.size() || c[pos] != '[') break;
    auto arg = read_bracketed_argument(c, pos, '[', ']');
    if (!arg) return Unexpected(arg.error());
    pos = arg->end;
  }
  auto body = read_bracketed_argument(c, pos, '{', '}');
  if (!body) return Unexpected(body.error());
  return body->end;
}

std::expected<void, std::string> scan_pass1(std::string_view b, std::string_view c, std::string& w,
                                            AnswerScan& scan) {
  std::size_t pos = 0;
  while (pos < c.size()) {
    if (c[pos] != '\\') {
      ++pos;
      continue;
    }
    const std::size_t s = pos;
    const ControlWord word = read_control_word(c, s);
    const std::string_view n = word.name;
    pos = word.end;
    if (n == "iffalse") {
      auto fi = find_matching_fi(c, word.end);
      if (!fi) return Unexpected(fi.error());
      HiddenBlock block;
      block.start = s;
      block.end = fi->after;
      read_hidden_label(b, word.end, fi->fi, block);
      scan.hidden_blocks.push_back(std::move(block));
      blank_range(w, s, fi->after);
      pos = fi->after;
      continue;
    }
    if (n == "fi" || n == "or" || n == "else" || is_tex_conditional(n))
      return fail("不配对或暂不支持的可执行条件命令");
    if (one_of(n, kDynamicDefinitions))
      return fail("暂不支持动态或跨作用域宏定义，请使用模板中的静态定义");
    std::expected<std::size_t, std::string> end = Unexpected(std::string());
    if (n == "def") {
      end = read_def(c, word.end);
    } else if (one_of(n, kNewCommands)) {
      end = read_new_command(c, word.end);
    } else if (n == "graphicspath") {
      auto arg = read_bracketed_argument(c, word.end, '{', '}');
      if (!arg) return Unexpected(arg.error());
      end = arg->end;
    } else {
      continue;
    }
    if (!end) return Unexpected(end.error());
    scan.definitions.push_back(DefinitionRange{s, *end});
    blank_range(w, s, *end);
    pos = *end;
  }
  return {};
}

// ---- Pass 2: structure ---------------------------------------------------------------------

enum class Math { None, Dollar, DoubleDollar, Paren, Bracket };

struct TextBox {
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;
  Math saved = Math::None;
};

struct Pass2 {
  Pass2(std::string_view text, AnswerScan& out) : w(text), scan(out) {}

  std::string_view w;
  AnswerScan& scan;
  Math math = Math::None;
  std::vector<std::size_t> envs;
  std::vector<std::size_t> groups;
  std::vector<TextBox> boxes;

  bool question_open() const {
    for (std::size_t i : envs)
      if (scan.environments[i].name == "question") return true;
    return false;
  }

  bool slot_in_math() const {
    if (math != Math::None) return true;
    if (!boxes.empty()) return false;
    std::vector<std::string_view> names;
    for (std::size_t i : envs) names.push_back(scan.environments[i].name);
    return in_math_environment(names);
  }

  std::expected<void, std::string> close_boxes(std::size_t p) {
    while (!boxes.empty() && boxes.back().inner_end <= p) {
      if (math != Math::None) return fail("文字盒内数学分隔符未闭合");
      math = boxes.back().saved;
      boxes.pop_back();
    }
    return {};
  }

  std::expected<std::size_t, std::string> begin_env(std::size_t s, std::size_t e) {
    auto arg = read_bracketed_argument(w, e, '{', '}');
    if (!arg) return Unexpected(arg.error());
    EnvironmentRecord env;
    env.name = std::string(w.substr(arg->inner_start, arg->inner_end - arg->inner_start));
    env.begin = s;
    std::size_t body_start = arg->end;
    if (one_of(env.name, kOptionalArgEnvironments)) {
      const std::size_t after = skip_blanks(w, arg->end);
      if (after < w.size() && w[after] == '[') {
        auto opt = read_bracketed_argument(w, after, '[', ']');
        if (!opt) return Unexpected(opt.error());
        body_start = opt->end;
      }
    }
    env.body_start = body_start;
    if (!envs.empty()) {
      env.parent = envs.back();
      env.problem_path = scan.environments[envs.back()].problem_path;
    }
    if (env.name == "problem") {
      auto holder = std::find_if(envs.rbegin(), envs.rend(), [&](std::size_t i) {
        return scan.environments[i].name == "problem" || scan.environments[i].name == "question";
      });
      if (holder == envs.rend()) return fail("problem 不在 question 中");
      env.problem_path.push_back(++scan.environments[*holder].child_counter);
    }
    envs.push_back(scan.environments.size());
    scan.environments.push_back(std::move(env));
    return body_start;
  }

  std::expected<std::size_t, std::string> end_env(std::size_t s, std::size_t e) {
    auto arg = read_bracketed_argument(w, e, '{', '}');
    if (!arg) return Unexpected(arg.error());
    if (envs.empty()) return fail("环境关闭标记没有对应起点");
    EnvironmentRecord& env = scan.environments[envs.back()];
    envs.pop_back();
    if (env.name != w.substr(arg->inner_start, arg->inner_end - arg->inner_start))
      return fail("LaTeX 环境不配对");
    env.body_end = s;
    env.end = arg->end;
    return arg->end;
  }

  std::expected<std::size_t, std::string> slot(std::size_t s, std::size_t e, SlotKind kind) {
    std::size_t pos = skip_blanks(w, e);
    if (kind == SlotKind::Fill && pos < w.size() && w[pos] == '*') pos = skip_blanks(w, pos + 1);
    AnswerSlot slot;
    slot.kind = kind;
    slot.position = s;
    std::size_t next = e;
    if (pos < w.size() && w[pos] == '[') {
      auto arg = read_bracketed_argument(w, pos, '[', ']');
      if (!arg) return Unexpected(arg.error());
      slot.has_bracket = true;
      slot.bracket_start = arg->inner_start;
      slot.bracket_end = arg->inner_end;
      slot.fill_content =
          std::string(trim(w.substr(arg->inner_start, arg->inner_end - arg->inner_start)));
      next = arg->end;
    }
    if (!question_open()) return next;
    slot.environment_stack = envs;
    slot.in_math = slot_in_math();
    if (kind == SlotKind::Judge) {
      // Only an exact "\true" or "\false" is an answer; "\true x" is not.
      if (slot.fill_content == "\\true" || slot.fill_content == "\\false")
        slot.judge_value = find_paren_answer(fmt::format("\\paren[{}]", slot.fill_content));
      slot.fill_content.clear();
    }
    scan.slots.push_back(std::move(slot));
    return next;
  }

  std::expected<std::size_t, std::string> control_word(std::size_t s) {
    const ControlWord word = read_control_word(w, s);
    const std::string_view n = word.name;
    const std::size_t e = word.end;
    if (n == "(" || n == "[") {
      if (math != Math::None) return fail("数学分隔符发生嵌套");
      math = n == "(" ? Math::Paren : Math::Bracket;
    } else if (n == ")" || n == "]") {
      if (math != (n == ")" ? Math::Paren : Math::Bracket)) return fail("数学分隔符关闭不匹配");
      math = Math::None;
    } else if (n == "bgroup" || n == "begingroup") {
      groups.push_back(s);
    } else if (n == "egroup" || n == "endgroup") {
      if (groups.empty()) return fail("分组结束标记没有起点");
      scan.groups.push_back(GroupRange{groups.back(), e});
      groups.pop_back();
    } else if (one_of(n, kTextBoxes)) {
      auto arg = read_bracketed_argument(w, e, '{', '}');
      if (!arg) return Unexpected(arg.error());
      boxes.push_back(TextBox{arg->inner_start, arg->inner_end, math});
      math = Math::None;
    } else if (n == "begin") {
      return begin_env(s, e);
    } else if (n == "end") {
      return end_env(s, e);
    } else if (n == "item") {
      if (!envs.empty() && scan.environments[envs.back()].name == "choices")
        scan.choice_items.push_back(ChoiceItem{envs.back(), e < w.size() && w[e] == '*', e});
    } else if (n == "paren") {
      return slot(s, e, SlotKind::Judge);
    } else if (n == "fillin") {
      return slot(s, e, SlotKind::Fill);
    }
    return e;
  }

  std::expected<void, std::string> run() {
    std::size_t p = 0;
    while (true) {
      if (auto r = close_boxes(p); !r) return r;
      if (p >= w.size()) break;
      const char ch = w[p];
      if (ch == '$') {
        const bool dbl = p + 1 < w.size() && w[p + 1] == '$';
        const Math token = dbl ? Math::DoubleDollar : Math::Dollar;
        if (math == Math::None) {
          math = token;
        } else if (math == token) {
          math = Math::None;
        } else {
          return fail("数学分隔符不配对");
        }
        p += dbl ? 2 : 1;
      } else if (ch == '{') {
        groups.push_back(p);
        ++p;
      } else if (ch == '}') {
        if (groups.empty()) return fail("花括号无匹配起点");
        scan.groups.push_back(GroupRange{groups.back(), p + 1});
        groups.pop_back();
        ++p;
      } else if (ch == '\\') {
        auto next = control_word(p);
        if (!next) return Unexpected(next.error());
        p = *next;
      } else {
        ++p;
      }
    }
    if (!envs.empty()) return fail("LaTeX 环境未闭合");
    if (math != Math::None) return fail("数学分隔符未闭合");
    if (!groups.empty()) return fail("花括号或局部分组未闭合");
    return {};
  }
};

// ---- Projection ----------------------------------------------------------------------------

struct Candidate {
  std::string label;
  std::string body;
  std::size_t position = 0;
};

bool contains(std::size_t begin, std::size_t end, std::size_t pos) {
  return begin <= pos && pos < end;
}

bool has_ancestor_named(const AnswerScan& scan, std::size_t index, std::string_view name) {
  for (auto p = scan.environments[index].parent; p; p = scan.environments[*p].parent)
    if (scan.environments[*p].name == name) return true;
  return false;
}

const EnvironmentRecord* innermost_problem_at(const AnswerScan& scan, std::size_t pos) {
  const EnvironmentRecord* best = nullptr;
  for (const auto& env : scan.environments) {
    if (env.name != "problem" || !contains(env.begin, env.end, pos)) continue;
    if (!best || env.problem_path.size() >= best->problem_path.size()) best = &env;
  }
  return best;
}

std::vector<DefinitionRange> definitions_in_scope(const AnswerScan& scan, std::size_t pos) {
  std::vector<DefinitionRange> out;
  for (const auto& def : scan.definitions) {
    if (def.end > pos) continue;
    const bool env_local = std::any_of(
        scan.environments.begin(), scan.environments.end(), [&](const EnvironmentRecord& env) {
          return contains(env.begin, env.end, def.start) &&
                 (env.name == "solution" || !contains(env.begin, env.end, pos));
        });
    if (env_local) continue;
    const bool group_local =
        std::any_of(scan.groups.begin(), scan.groups.end(), [&](const GroupRange& g) {
          return contains(g.start, g.end, def.start) && !contains(g.start, g.end, pos);
        });
    if (!group_local) out.push_back(def);
  }
  return out;
}

std::string choice_items_text(const AnswerScan& scan, std::size_t env) {
  std::string out;
  for (const auto& item : scan.choice_items)
    if (item.environment == env) out += item.starred ? "\\item* " : "\\item ";
  return out;
}

// The name a definition text defines, or "graphicspath" for a graphics path.
std::string defined_name(std::string_view def_text) {
  const std::string c = blank_tex_comments(def_text);
  const ControlWord command = read_control_word(c, 0);
  if (command.name == "graphicspath") return "graphicspath";
  std::size_t pos = skip_blanks(c, command.end);
  if (pos < c.size() && c[pos] == '*') pos = skip_blanks(c, pos + 1);
  if (pos < c.size() && c[pos] == '{') {
    auto arg = read_bracketed_argument(c, pos, '{', '}');
    if (!arg) return {};
    const std::string_view inner =
        trim(std::string_view(c).substr(arg->inner_start, arg->inner_end - arg->inner_start));
    if (inner.empty() || inner[0] != '\\') return {};
    return std::string(read_control_word(inner, 0).name);
  }
  if (pos < c.size() && c[pos] == '\\') return std::string(read_control_word(c, pos).name);
  return {};
}

// The definitions a block body needs, directly or through other selected definitions.
std::string wrap_with_definitions(std::string_view b, const AnswerScan& scan, std::size_t position,
                                  const std::string& body) {
  const std::vector<DefinitionRange> defs = definitions_in_scope(scan, position);
  if (defs.empty()) return body;
  std::set<std::string> used = internal::collect_command_names(body);
  std::vector<bool> selected(defs.size(), false);
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& d : defs) names.push_back(defined_name(b.substr(d.start, d.end - d.start)));
  bool any = false;
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = defs.size(); i-- > 0;) {
      if (selected[i]) continue;
      const std::string& name = names[i];
      const bool needed = name == "graphicspath" ? used.contains("includegraphics")
                                                 : !name.empty() && used.contains(name);
      if (!needed) continue;
      selected[i] = true;
      progress = any = true;
      used.merge(
          internal::collect_command_names(b.substr(defs[i].start, defs[i].end - defs[i].start)));
    }
  }
  if (!any) return body;
  std::string texts;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (!selected[i]) continue;
    if (!texts.empty()) texts.push_back('\n');
    texts.append(b.substr(defs[i].start, defs[i].end - defs[i].start));
  }
  return fmt::format("\\begingroup\n{}\n{}\n\\endgroup", texts, body);
}

// Letters of a choice answer given in META: a text or list of texts, each a run of letters
// naming existing items.
std::expected<std::vector<char>, std::string> meta_choice_letters(const MetaScalar* answer,
                                                                  std::size_t n) {
  std::vector<char> letters;
  if (!answer) return letters;
  std::vector<std::string> texts;
  if (answer->is_str()) {
    texts.push_back(std::get<std::string>(answer->value));
  } else if (answer->is_list()) {
    texts = std::get<std::vector<std::string>>(answer->value);
  } else {
    return fail("选择题 META answer 类型无效");
  }
  for (const auto& t : texts) {
    if (t.empty()) return fail("选择题 META answer 含空选项");
    for (char ch : t) {
      if (ch < 'A' || ch > 'Z' || static_cast<std::size_t>(ch - 'A') >= n)
        return fail("选择题 META answer 超出选项范围");
      if (std::find(letters.begin(), letters.end(), ch) == letters.end()) letters.push_back(ch);
    }
  }
  std::sort(letters.begin(), letters.end());
  return letters;
}

std::string_view drop_leading_boms(std::string_view s) {
  for (std::string_view rest = strip_utf8_bom(s); rest.size() != s.size(); rest = strip_utf8_bom(s))
    s = rest;
  return s;
}

}  // namespace

ControlWord read_control_word(std::string_view text, std::size_t pos) {
  const std::size_t start = pos + 1;
  if (start >= text.size()) return ControlWord{std::string_view(), text.size()};
  std::size_t end = start;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  if (end == start) {
    end = start;
    decode_utf8(text, end);
  }
  return ControlWord{text.substr(start, end - start), end};
}

std::expected<BracketedArgument, std::string> read_bracketed_argument(std::string_view text,
                                                                      std::size_t pos, char open,
                                                                      char close) {
  pos = skip_blanks(text, pos);
  if (pos >= text.size() || text[pos] != open) return fail("命令缺少完整参数");
  const std::size_t inner_start = pos + 1;
  const bool square = open == '[';
  int depth = 1;
  int braces = 0;  // inside a square-bracket argument
  pos = inner_start;
  while (pos < text.size()) {
    const char ch = text[pos];
    if (ch == '\\') {
      pos = read_control_word(text, pos).end;
      continue;
    }
    if (square) {
      if (ch == '{') {
        ++braces;
      } else if (ch == '}') {
        if (braces == 0) return fail("参数花括号不配对");
        --braces;
      } else if (braces == 0 && ch == open) {
        ++depth;
      } else if (braces == 0 && ch == close && --depth == 0) {
        return BracketedArgument{inner_start, pos, pos + 1};
      }
    } else if (ch == open) {
      ++depth;
    } else if (ch == close && --depth == 0) {
      return BracketedArgument{inner_start, pos, pos + 1};
    }
    ++pos;
  }
  return fail("参数未闭合");
}

bool is_tex_conditional(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 19> kNames = {
      "if",      "ifx",     "ifnum",   "ifdim",    "ifodd",    "ifcat",   "ifeof",
      "iftrue",  "ifcase",  "ifvoid",  "ifhbox",   "ifvbox",   "iffalse", "ifhmode",
      "ifvmode", "ifmmode", "ifinner", "ifcsname", "ifdefined"};
  return one_of(name, kNames);
}

bool in_math_environment(const std::vector<std::string_view>& names) noexcept {
  static constexpr std::array<std::string_view, 14> kMath = {
      "math",     "displaymath", "equation", "equation*", "align",     "align*",   "alignat",
      "alignat*", "gather",      "gather*",  "multline",  "multline*", "eqnarray", "eqnarray*"};
  return std::any_of(names.begin(), names.end(),
                     [](std::string_view n) { return one_of(n, kMath); });
}

std::expected<AnswerScan, std::string> scan_answer_structure(std::string_view body) {
  AnswerScan scan;
  const std::string c = blank_tex_comments(body);
  std::string w = c;
  if (auto r = scan_pass1(body, c, w, scan); !r) return Unexpected(r.error());
  Pass2 pass(w, scan);
  if (auto r = pass.run(); !r) return Unexpected(r.error());
  return scan;
}

namespace internal {

std::set<std::string> collect_command_names(std::string_view text) {
  const std::string c = blank_tex_comments(text);
  std::set<std::string> names;
  std::size_t pos = 0;
  while ((pos = c.find('\\', pos)) != std::string::npos) {
    const ControlWord w = read_control_word(c, pos);
    names.emplace(w.name);
    pos = w.end;
  }
  return names;
}

std::string cut_ranges(std::string_view text, std::size_t from, std::size_t to,
                       std::vector<Range> ranges) {
  std::vector<Range> kept;
  for (const Range& r : ranges) {
    if (r.start >= to || r.end <= from) continue;
    kept.push_back(Range{std::max(r.start, from), std::min(r.end, to)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  std::string out;
  std::size_t cursor = from;
  for (const Range& r : kept) {
    if (cursor < r.start) out.append(text.substr(cursor, r.start - cursor));
    cursor = std::max(cursor, r.end);
  }
  if (cursor < to) out.append(text.substr(cursor, to - cursor));
  return out;
}

}  // namespace internal

std::expected<AnswerProjection, std::string> project_answers(std::string_view source) {
  using internal::Range;
  // The META block is read from the source as it is, where the reader passes over one
  // byte-order mark only: behind a second mark the header is not a header, so the block's
  // answer does not count. The body starts after every leading mark, so the block never stays
  // in it.
  const ParsedMeta meta = parse_meta_block(source);
  if (meta.header_found && !meta.closed) return fail("META 未闭合");
  const std::string_view b = strip_meta_block(drop_leading_boms(source));
  auto scanned = scan_answer_structure(b);
  if (!scanned) return Unexpected(scanned.error());
  const AnswerScan& scan = *scanned;

  const auto questions = std::count_if(scan.environments.begin(), scan.environments.end(),
                                       [](const auto& env) { return env.name == "question"; });
  if (questions != 1) return fail("每份题源须恰有一个 question 环境");

  const MetaScalar* answer = nullptr;
  if (auto it = meta.fields.find("answer"); it != meta.fields.end()) answer = &it->second;

  std::vector<Range> removal;
  for (const auto& h : scan.hidden_blocks) removal.push_back(Range{h.start, h.end});
  std::vector<Candidate> candidates;
  bool question_choice_seen = false;

  // Solutions and choices.
  for (std::size_t i = 0; i < scan.environments.size(); ++i) {
    const EnvironmentRecord& env = scan.environments[i];
    if (env.name == "solution") {
      if (has_ancestor_named(scan, i, "solution"))
        return fail("solution 内嵌 solution 尚不支持答案投影");
      std::string t = internal::cut_ranges(b, env.body_start, env.body_end, removal);
      std::string trimmed(trim(t));
      removal.push_back(Range{env.begin, env.end});
      if (!trimmed.empty()) candidates.push_back({"参考解答", std::move(trimmed), env.begin});
    } else if (env.name == "choices" && !has_ancestor_named(scan, i, "solution")) {
      const ChoiceScan items = scan_choice_items(choice_items_text(scan, i));
      if (items.item_count == 0) return fail("choices 中没有有效选项");
      if (items.item_count > 26) return fail("答案投影仅支持 A-Z 共 26 个选项");
      std::vector<std::string> letters = items.starred_letters;
      if (env.problem_path.empty() && !question_choice_seen) {
        question_choice_seen = true;
        if (letters.empty()) {
          auto from_meta = meta_choice_letters(answer, items.item_count);
          if (!from_meta) return Unexpected(from_meta.error());
          for (char ch : *from_meta) letters.emplace_back(1, ch);
        }
      }
      std::string body =
          letters.empty() ? std::string("未提供答案") : fmt::format("{}", fmt::join(letters, "、"));
      candidates.push_back({"答案", std::move(body), env.begin});
    }
  }

  // Answer slots.
  std::size_t fill_index = 0;
  for (const AnswerSlot& slot : scan.slots) {
    const bool inside_answer = std::any_of(
        slot.environment_stack.begin(), slot.environment_stack.end(), [&](std::size_t i) {
          return scan.environments[i].name == "choices" || scan.environments[i].name == "solution";
        });
    if (inside_answer) continue;
    const bool question_level = innermost_problem_at(scan, slot.position) == nullptr;
    if (slot.kind == SlotKind::Judge) {
      std::optional<bool> value = slot.judge_value;
      if (!value && question_level && !question_choice_seen && answer && answer->is_bool())
        value = std::get<bool>(answer->value);
      if (value) candidates.push_back({"答案", *value ? "正确" : "错误", slot.position});
      continue;
    }
    std::string t = slot.fill_content;
    if (question_level) {
      const std::size_t k = fill_index++;
      if (t.empty() && answer && answer->is_list()) {
        const auto& list = std::get<std::vector<std::string>>(answer->value);
        if (list.size() > k) t = list[k];
      }
    }
    const std::string u(trim(t));
    std::string body = u.empty()      ? std::string("未提供答案")
                       : slot.in_math ? fmt::format("${}$", u)
                                      : u;
    candidates.push_back({"填空答案", std::move(body), slot.position});
  }

  // Analyses.
  for (const auto& h : scan.hidden_blocks)
    if (h.label && !h.content.empty()) candidates.push_back({*h.label, h.content, h.start});

  // Sub-problems left without any answer.
  for (const auto& env : scan.environments) {
    if (env.name != "problem" || env.child_counter != 0) continue;
    const bool answered =
        std::any_of(candidates.begin(), candidates.end(),
                    [&](const Candidate& c) { return contains(env.begin, env.end, c.position); });
    if (!answered) candidates.push_back({"答案", "未提供答案", env.body_start});
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.position < y.position; });
  AnswerProjection out;
  for (auto& c : candidates) {
    std::string label = std::move(c.label);
    if (const EnvironmentRecord* problem = innermost_problem_at(scan, c.position))
      label = fmt::format("({}) {}", fmt::join(problem->problem_path, "."), label);
    out.blocks.push_back(
        AnswerBlock{std::move(label), wrap_with_definitions(b, scan, c.position, c.body)});
  }
  if (out.blocks.empty()) out.blocks.push_back(AnswerBlock{"答案", "未提供答案"});

  for (const AnswerSlot& slot : scan.slots)
    if (slot.has_bracket) removal.push_back(Range{slot.bracket_start, slot.bracket_end});
  // Dropping the star of "\item*a" would leave the unknown command "\itema"; a space keeps
  // the item and reads back the same way.
  std::string unstarred(b);
  for (const ChoiceItem& item : scan.choice_items) {
    if (!item.starred) continue;
    if (item.position + 1 < b.size() && is_ascii_letter(b[item.position + 1])) {
      unstarred[item.position] = ' ';
    } else {
      removal.push_back(Range{item.position, item.position + 1});
    }
  }
  out.source = internal::cut_ranges(unstarred, 0, unstarred.size(), std::move(removal));
  return out;
}

}  // namespace kovrin
