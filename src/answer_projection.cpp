/*
 * Turns a TeX question source with a META block into a list of labelled answer blocks and a copy
 * of the source with the answers cut out. The body is scanned twice: the first pass finds hidden
 * \iffalse blocks and macro definitions and blanks them, the second tracks environments, groups,
 * math and answer slots in what is left. Both passes fill one AnswerScan, and both keep the text
 * length unchanged, so an offset found in a working copy is valid in the body itself. The
 * projection then gathers candidates from solutions, choices, slots and hidden blocks, sorts them
 * by position, numbers them by sub-problem and puts the definitions they need around them.
 * Anything the scan cannot follow by reading alone ends the work with a refusal that travels up
 * through std::expected.
 */
#include "src/answer_projection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin {
namespace {

// Refusals carry the offset of what they stopped at in the text being read: the body while
// scanning, the whole source once project_answers_located hands them out.
using Refused = std::unexpected<ProjectionRefusal>;
template <typename T>
using Result = std::expected<T, ProjectionRefusal>;

// An empty `at` means the fault has no place in the scanned text, as with a bad META answer;
// project_answers_located then has nothing to shift.
Refused fail(std::string_view message, std::optional<std::size_t> at) {
  return Refused(ProjectionRefusal{std::string(message), at});
}

std::string refusal_text(const ProjectionRefusal& r) {
  return fmt::format("[E_ANSWER_PROJECTION] {}", r.reason);
}

Refused argument_refusal(const ArgumentError& e) {
  switch (e.fault) {
    case ArgumentFault::Missing:
      return fail("命令缺少完整参数", e.position);
    case ArgumentFault::Unclosed:
      return fail("参数未闭合", e.position);
    case ArgumentFault::StrayBrace:
      return fail("参数花括号不配对", e.position);
  }
  // Reached only for a fault value outside the cases above, so that the function returns on every
  // path.
  return fail("命令缺少完整参数", e.position);
}

// Wraps the shared reader so that its faults become refusals with the same kind of message as the
// rest; the position is passed on as the reader gave it.
Result<BracketedArgument> read_argument(std::string_view text, std::size_t pos, char open,
                                        char close) {
  auto arg = read_tex_argument(text, pos, open, close);
  if (!arg) return argument_refusal(arg.error());
  return *arg;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Commands refused wherever pass 1 meets them outside a hidden block or a definition already
// skipped. They build names, change expansion order or reach across scopes, so their effect cannot
// be read off the text in place.
constexpr std::array<std::string_view, 10> kDynamicDefinitions = {
    "let",    "gdef",      "edef",        "xdef",           "newif",
    "csname", "futurelet", "expandafter", "newenvironment", "renewenvironment"};

// Definitions with the shape that read_new_command parses: a name, optional bracketed arguments,
// then a braced body.
constexpr std::array<std::string_view, 5> kNewCommands = {
    "newcommand", "renewcommand", "providecommand", "DeclareMathOperator", "DeclareRobustCommand"};

// Commands whose argument is set as text even inside math. Pass 2 suspends the math state for the
// length of that argument.
constexpr std::array<std::string_view, 10> kTextBoxes = {
    "text", "mbox", "hbox", "emph", "textrm", "textbf", "textit", "textsf", "texttt", "textnormal"};

// For these environments a bracket after the opening is taken as an argument and skipped, so
// body_start lies behind it. In other environments a following "[" stays part of the body.
constexpr std::array<std::string_view, 4> kOptionalArgEnvironments = {"problem", "choices",
                                                                      "question", "solution"};

// Writes spaces rather than erasing, because later offsets must still match the body. An end
// beyond the text is clipped.
void blank_range(std::string& w, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end && i < w.size(); ++i) w[i] = ' ';
}

// ---- Pass 1: hidden blocks and definitions -------------------------------------------------

struct MatchingFi {
  std::size_t fi = 0;     // backslash of "\fi"
  std::size_t after = 0;  // just after it
};

// The "\fi" of the "\iffalse" at `s`, whose command word ends at `pos`.
Result<MatchingFi> find_matching_fi(std::string_view c, std::size_t s, std::size_t pos) {
  // The opening \iffalse counts as one. In "\iffalse \ifx a b \else c \fi \fi" the \ifx raises the
  // depth to 2, the \else is passed over, the first \fi brings it back to 1 and the second is the
  // match.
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
      // At depth 1 this branch belongs to the \iffalse itself and TeX would run it, so the block
      // is not purely hidden. Deeper branches are skipped along with their conditional.
      if (depth == 1) return fail("暂不支持含可执行 else/or 分支的条件块", pos);
    } else if (is_tex_conditional(w.name)) {
      ++depth;
    }
    pos = w.end;
  }
  // Blamed on the \iffalse, since the scan has run to the end of the text and has no better place
  // to point to.
  return fail("iffalse 条件块未闭合", s);
}

// Label and content of a hidden block whose "\iffalse" ends at `e` and whose "\fi" is at `f`.
void read_hidden_label(std::string_view b, std::size_t e, std::size_t f, HiddenBlock& block) {
  // Clipped to the \fi, so that a block holding nothing but blanks gives an empty first token and
  // not one read from beyond the block.
  const std::size_t w = std::min(skip_tex_blanks(b, e), f);
  // Advances by whole UTF-8 characters, so wide Unicode spaces end the token too and a multibyte
  // character is not split.
  std::size_t x = w;
  while (x < f) {
    std::size_t next = x;
    if (is_white_space(decode_utf8(b, next))) break;
    x = std::min(next, f);
  }
  // Only the first token is tried as an analysis marker. If it is not one of kind "text", the
  // block keeps no label: it yields no answer block but is still cut from the source.
  const std::vector<AnalysisBlock> found = parse_analysis_blocks(b.substr(w, x - w));
  if (found.empty() || found.front().kind != "text") return;
  block.label =
      found.front().label ? fmt::format("解析 [{}]", *found.front().label) : std::string("解析");
  // Inside a block a \fi written with a zero-width space after the backslash does not read as the
  // closing \fi. The space is taken out here, so the extracted text shows a plain \fi.
  block.content = replace_all(trim(b.substr(x, f - x)), "\\\u200Bfi", "\\fi");
}

// End of the "\def" definition at `s` whose command word ends at `e`.
Result<std::size_t> read_def(std::string_view c, std::size_t s, std::size_t e) {
  // For "\def\a#1#2{x}" this skips to \a, steps over "#1#2" up to the brace and returns the offset
  // after the closing brace.
  std::size_t pos = skip_tex_blanks(c, e);
  if (pos >= c.size() || c[pos] != '\\') return fail("def 缺少宏名", s);
  pos = read_control_word(c, pos).end;
  for (; pos < c.size(); ++pos) {
    // A control word among the parameters would be a delimiter in TeX, which this simple walk to
    // the first "{" does not handle.
    if (c[pos] == '\\') return fail("暂不支持动态 def 参数", pos);
    if (c[pos] == '{') break;
  }
  if (pos >= c.size()) return fail("命令缺少完整参数", s);
  auto body = read_argument(c, pos, '{', '}');
  if (!body) return Refused(body.error());
  return body->end;
}

// End of a "\newcommand"-like definition at `s` whose command word ends at `e`.
Result<std::size_t> read_new_command(std::string_view c, std::size_t s, std::size_t e) {
  // For "\newcommand*{\foo}[2][x]{y}" the star is skipped, the braced name is checked, the loop
  // takes "[2]" and "[x]", and the offset after "{y}" is returned.
  std::size_t pos = skip_tex_blanks(c, e);
  if (pos < c.size() && c[pos] == '*') pos = skip_tex_blanks(c, pos + 1);
  if (pos >= c.size()) return fail("宏定义缺少命令名", s);
  if (c[pos] == '\\') {
    pos = read_control_word(c, pos).end;
  } else if (c[pos] == '{') {
    auto name = read_argument(c, pos, '{', '}');
    if (!name) return Refused(name.error());
    const std::string_view inner =
        trim(c.substr(name->inner_start, name->inner_end - name->inner_start));
    // The braces must hold exactly one control word. "\foo" passes, while "\foo x" is refused
    // because the word ends before the text does.
    if (inner.empty() || inner[0] != '\\' || read_control_word(inner, 0).end != inner.size())
      return fail("宏定义名称无效", pos);
    pos = name->end;
  } else {
    return fail("宏定义缺少命令名", s);
  }
  // At most two brackets: the argument count and the default of the first argument. A form with
  // none or one leaves the loop early.
  for (int optional = 0; optional < 2; ++optional) {
    pos = skip_tex_blanks(c, pos);
    if (pos >= c.size() || c[pos] != '[') break;
    auto arg = read_argument(c, pos, '[', ']');
    if (!arg) return Refused(arg.error());
    pos = arg->end;
  }
  auto body = read_argument(c, pos, '{', '}');
  if (!body) return Refused(body.error());
  return body->end;
}

// Reads commands from `c` and writes blanks only to `w`. Labels are read from `b`, where comments
// are still present. Since the position jumps past each block or definition, commands inside them
// are not judged here, and pass 2 does not see their braces, dollars or environments.
Result<void> scan_pass1(std::string_view b, std::string_view c, std::string& w, AnswerScan& scan) {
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
      auto fi = find_matching_fi(c, s, word.end);
      if (!fi) return Refused(fi.error());
      HiddenBlock block;
      block.start = s;
      block.end = fi->after;
      read_hidden_label(b, word.end, fi->fi, block);
      scan.hidden_blocks.push_back(std::move(block));
      blank_range(w, s, fi->after);
      pos = fi->after;
      continue;
    }
    // Must come after the \iffalse case, because is_tex_conditional names \iffalse as well. What
    // gets here is either a conditional that TeX would run or a closing word without its opener.
    if (n == "fi" || n == "or" || n == "else" || is_tex_conditional(n))
      return fail("不配对或暂不支持的可执行条件命令", s);
    if (one_of(n, kDynamicDefinitions))
      return fail("暂不支持动态或跨作用域宏定义，请使用模板中的静态定义", s);
    // The value is a placeholder: each branch below either sets the end, returns or moves on to
    // the next command.
    Result<std::size_t> end = 0;
    if (n == "def") {
      end = read_def(c, s, word.end);
    } else if (one_of(n, kNewCommands)) {
      end = read_new_command(c, s, word.end);
    } else if (n == "graphicspath") {
      // A graphics path is recorded like a macro definition, so that an answer block with pictures
      // can carry it along.
      auto arg = read_argument(c, word.end, '{', '}');
      if (!arg) return Refused(arg.error());
      end = arg->end;
    } else {
      continue;
    }
    if (!end) return Refused(end.error());
    // The position only moves forward, so definitions are stored in text order without overlap.
    // definitions_in_scope relies on this to stop early.
    scan.definitions.push_back(DefinitionRange{s, *end});
    blank_range(w, s, *end);
    pos = *end;
  }
  return {};
}

// ---- Pass 2: structure ---------------------------------------------------------------------

enum class Math { None, Dollar, DoubleDollar, Paren, Bracket };

// The argument of a text command that is still being scanned, with the math state to restore when
// it ends.
struct TextBox {
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;
  Math saved = Math::None;
};

// A single forward scan that keeps stacks of what is open and writes finished records to the
// AnswerScan. It holds a view of the text and a reference to the result, so both must outlive it.
struct Pass2 {
  Pass2(std::string_view text, AnswerScan& out) : w(text), brackets(text), scan(out) {}

  std::string_view w;
  BracketReader brackets;  // every "[" argument of the pass, read once
  AnswerScan& scan;
  Math math = Math::None;
  std::size_t math_start = 0;  // where the open delimiter stands
  // The first delimiter still open when an environment or group begun before it ended. TeX
  // ends such math there, so this is the delimiter left unclosed, not one that the scan, going
  // on pairing, later finds open or out of place: math refusals are blamed on it.
  std::optional<std::size_t> stranded_math;
  // Indexes into scan.environments, outermost first. Indexes stay valid while that vector grows,
  // where pointers would not.
  std::vector<std::size_t> envs;
  // Offsets of the openers still waiting for their close. Braces and the word forms share this
  // stack, so any closing form ends the latest opener.
  std::vector<std::size_t> groups;
  std::vector<TextBox> boxes;

  // Slots are recorded only while a `question` is open somewhere on the stack, not just as the
  // innermost environment.
  bool question_open() const {
    for (std::size_t i : envs)
      if (scan.environments[i].name == "question") return true;
    return false;
  }

  // Open delimiters decide first. Inside a text box the surrounding math environment does not
  // count, so a slot in "\begin{equation}\text{...}\end{equation}" is text; without a box, a math
  // environment at any depth makes it math.
  bool slot_in_math() const {
    if (math != Math::None) return true;
    if (!boxes.empty()) return false;
    std::vector<std::string_view> names;
    for (std::size_t i : envs) names.push_back(scan.environments[i].name);
    return in_math_environment(names);
  }

  Result<BracketedArgument> read_square(std::size_t pos) const {
    auto arg = brackets.read(pos);
    if (!arg) return argument_refusal(arg.error());
    return *arg;
  }

  // Notes the open math as stranded when it began inside what closes at `scope_start`.
  void closing_scope(std::size_t scope_start) {
    // Math that began before the scope is left alone, and the first stranded delimiter is kept. In
    // "{$a}" the group starts at 0 and the dollar stands at 1, so offset 1 is noted when the brace
    // closes.
    if (math != Math::None && !stranded_math && math_start >= scope_start)
      stranded_math = math_start;
  }

  Refused math_refusal(std::string_view message, std::size_t at) const {
    return fail(message, stranded_math.value_or(at));
  }

  // Ends each box whose content lies before the scan position. The content ends at the closing
  // brace, so the outer math state is back before that brace is handled as a group. The loop
  // matters when one step jumps past the ends of several boxes.
  Result<void> close_boxes(std::size_t p) {
    while (!boxes.empty() && boxes.back().inner_end <= p) {
      if (math != Math::None) return fail("文字盒内数学分隔符未闭合", math_start);
      math = boxes.back().saved;
      boxes.pop_back();
    }
    return {};
  }

  Result<std::size_t> begin_env(std::size_t s, std::size_t e) {
    auto arg = read_argument(w, e, '{', '}');
    if (!arg) return Refused(arg.error());
    EnvironmentRecord env;
    env.name = std::string(w.substr(arg->inner_start, arg->inner_end - arg->inner_start));
    env.begin = s;
    std::size_t body_start = arg->end;
    if (one_of(env.name, kOptionalArgEnvironments)) {
      // Blanks may stand between the name and the bracket. Without a bracket, body_start stays
      // right after the name, so the blanks belong to the body.
      const std::size_t after = skip_tex_blanks(w, arg->end);
      if (after < w.size() && w[after] == '[') {
        auto opt = read_square(after);
        if (!opt) return Refused(opt.error());
        body_start = opt->end;
      }
    }
    env.body_start = body_start;
    if (!envs.empty()) {
      // A new environment starts with its parent's problem path, so a choice list or a solution
      // inside sub-problem 2 carries the path 2 as well.
      env.parent = envs.back();
      env.problem_path = scan.environments[envs.back()].problem_path;
    }
    if (env.name == "problem") {
      // Searches from the innermost environment outward for the one whose counter numbers this
      // problem. The second problem of a question gets path 2, and the first problem inside that
      // one gets 2.1, since it starts from the inherited path and takes the counter of its own
      // holder.
      auto holder = std::find_if(envs.rbegin(), envs.rend(), [&](std::size_t i) {
        return scan.environments[i].name == "problem" || scan.environments[i].name == "question";
      });
      if (holder == envs.rend()) return fail("problem 不在 question 中", s);
      env.problem_path.push_back(++scan.environments[*holder].child_counter);
    }
    // The index of the record added on the next line. Records are therefore in order of their
    // begin, with parents before children, which ScanFacts depends on.
    envs.push_back(scan.environments.size());
    scan.environments.push_back(std::move(env));
    return body_start;
  }

  // The name must equal that of the innermost open environment, so environments nest strictly.
  // Both ends are filled in here: body_end before the \end and end after its argument.
  Result<std::size_t> end_env(std::size_t s, std::size_t e) {
    auto arg = read_argument(w, e, '{', '}');
    if (!arg) return Refused(arg.error());
    if (envs.empty()) return fail("环境关闭标记没有对应起点", s);
    EnvironmentRecord& env = scan.environments[envs.back()];
    envs.pop_back();
    if (env.name != w.substr(arg->inner_start, arg->inner_end - arg->inner_start))
      return fail("LaTeX 环境不配对", s);
    closing_scope(env.body_start);
    env.body_end = s;
    env.end = arg->end;
    return arg->end;
  }

  // Returns where the scan goes on: after the bracket if there is one, so that its content is not
  // scanned as structure, and otherwise right after the command word. A star is accepted for fill
  // slots only.
  Result<std::size_t> slot(std::size_t s, std::size_t e, SlotKind kind) {
    std::size_t pos = skip_tex_blanks(w, e);
    if (kind == SlotKind::Fill && pos < w.size() && w[pos] == '*')
      pos = skip_tex_blanks(w, pos + 1);
    AnswerSlot slot;
    slot.kind = kind;
    slot.position = s;
    std::size_t next = e;
    if (pos < w.size() && w[pos] == '[') {
      auto arg = read_square(pos);
      if (!arg) return Refused(arg.error());
      slot.has_bracket = true;
      slot.bracket_start = arg->inner_start;
      slot.bracket_end = arg->inner_end;
      slot.fill_content =
          std::string(trim(w.substr(arg->inner_start, arg->inner_end - arg->inner_start)));
      next = arg->end;
    }
    // Outside a question the bracket is skipped but no slot is kept, so its text is neither listed
    // as an answer nor cut from the source.
    if (!question_open()) return next;
    // A copy, because the stack changes as the scan goes on.
    slot.environment_stack = envs;
    slot.in_math = slot_in_math();
    if (kind == SlotKind::Judge) {
      // Only an exact "\true" or "\false" is an answer; "\true x" is not.
      if (slot.fill_content == "\\true" || slot.fill_content == "\\false")
        slot.judge_value = find_paren_answer(fmt::format("\\paren[{}]", slot.fill_content));
      // The judge result lives in judge_value alone; the bracket offsets stay, so the answer can
      // still be cut from the source.
      slot.fill_content.clear();
    }
    scan.slots.push_back(std::move(slot));
    return next;
  }

  // Applies the effect of one command and returns the offset to go on from. Commands not named
  // here have no effect, and their arguments are scanned as ordinary text.
  Result<std::size_t> control_word(std::size_t s) {
    const ControlWord word = read_control_word(w, s);
    const std::string_view n = word.name;
    const std::size_t e = word.end;
    if (n == "(" || n == "[") {
      if (math != Math::None) return math_refusal("数学分隔符发生嵌套", s);
      math = n == "(" ? Math::Paren : Math::Bracket;
      math_start = s;
    } else if (n == ")" || n == "]") {
      // Also catches a close with no math open, since None equals neither form.
      if (math != (n == ")" ? Math::Paren : Math::Bracket))
        return math_refusal("数学分隔符关闭不匹配", s);
      math = Math::None;
    } else if (n == "bgroup" || n == "begingroup") {
      groups.push_back(s);
    } else if (n == "egroup" || n == "endgroup") {
      if (groups.empty()) return fail("分组结束标记没有起点", s);
      closing_scope(groups.back());
      // Groups are stored as they close, so inner ones come before the outer ones that hold them.
      // ScanFacts sorts them by start before use.
      scan.groups.push_back(GroupRange{groups.back(), e});
      groups.pop_back();
    } else if (one_of(n, kTextBoxes)) {
      auto arg = read_argument(w, e, '{', '}');
      if (!arg) return Refused(arg.error());
      // Only the content range is noted and the scan goes on right after the command, so the
      // argument's braces are still counted as a group and commands inside it are still seen.
      boxes.push_back(TextBox{arg->inner_start, arg->inner_end, math});
      math = Math::None;
    } else if (n == "begin") {
      return begin_env(s, e);
    } else if (n == "end") {
      return end_env(s, e);
    } else if (n == "item") {
      // Counts items only when `choices` is the innermost environment, so a list nested in an
      // option adds none. The star must follow the word directly, and the stored position is that
      // of the star.
      if (!envs.empty() && scan.environments[envs.back()].name == "choices")
        scan.choice_items.push_back(ChoiceItem{envs.back(), e < w.size() && w[e] == '*', e});
    } else if (n == "paren") {
      return slot(s, e, SlotKind::Judge);
    } else if (n == "fillin") {
      return slot(s, e, SlotKind::Fill);
    }
    return e;
  }

  Result<void> run() {
    std::size_t p = 0;
    while (true) {
      // Done before the end check too, so that a box ending with the text is closed and its saved
      // math state restored before the final checks.
      if (auto r = close_boxes(p); !r) return r;
      if (p >= w.size()) break;
      const char ch = w[p];
      if (ch == '$') {
        // Two dollars side by side are read as one token and stepped over together; the closing
        // token must be of the same kind.
        const bool dbl = p + 1 < w.size() && w[p + 1] == '$';
        const Math token = dbl ? Math::DoubleDollar : Math::Dollar;
        if (math == Math::None) {
          math = token;
          math_start = p;
        } else if (math == token) {
          math = Math::None;
        } else {
          return math_refusal("数学分隔符不配对", p);
        }
        p += dbl ? 2 : 1;
      } else if (ch == '{') {
        groups.push_back(p);
        ++p;
      } else if (ch == '}') {
        if (groups.empty()) return fail("花括号无匹配起点", p);
        closing_scope(groups.back());
        scan.groups.push_back(GroupRange{groups.back(), p + 1});
        groups.pop_back();
        ++p;
      } else if (ch == '\\') {
        auto next = control_word(p);
        if (!next) return Refused(next.error());
        p = *next;
      } else {
        ++p;
      }
    }
    // Several things may be open at the end. Environments are reported first, then math, then
    // groups, each blamed on an opening offset.
    if (!envs.empty()) return fail("LaTeX 环境未闭合", scan.environments[envs.back()].begin);
    if (math != Math::None) return math_refusal("数学分隔符未闭合", math_start);
    if (!groups.empty()) return fail("花括号或局部分组未闭合", groups.back());
    return {};
  }
};

// ---- Projection ----------------------------------------------------------------------------

struct Candidate {
  std::string label;
  std::string body;
  // Decides the order of the blocks, which sub-problem number the label gets and which definitions
  // are in scope.
  std::size_t position = 0;
};

// For ascending points and intervals [start, end) that nest properly, given in ascending order
// of start: the index of the innermost interval holding each point, or none. One sweep.
template <typename Interval>
std::vector<std::optional<std::size_t>> innermost_holders(const std::vector<Interval>& intervals,
                                                          const std::vector<std::size_t>& points,
                                                          std::size_t (*start)(const Interval&),
                                                          std::size_t (*end)(const Interval&)) {
  std::vector<std::optional<std::size_t>> out;
  out.reserve(points.size());
  std::vector<std::size_t> open;  // indexes of the intervals holding the sweep, innermost last
  std::size_t next = 0;
  for (const std::size_t p : points) {
    // With intervals [0,10) and [2,5) and points 3 and 7, both intervals are open at 3 and the
    // second is the answer; at 7 it has ended and the first remains. An end is exclusive, so point
    // 10 has no holder.
    for (; next < intervals.size() && start(intervals[next]) <= p; ++next) {
      // Drops intervals that ended before the new one begins, so the stack holds only nested ones
      // and its top is the innermost.
      while (!open.empty() && end(intervals[open.back()]) <= start(intervals[next]))
        open.pop_back();
      open.push_back(next);
    }
    while (!open.empty() && end(intervals[open.back()]) <= p) open.pop_back();
    out.push_back(open.empty() ? std::nullopt : std::optional<std::size_t>(open.back()));
  }
  return out;
}

// Facts about the scan that the projection asks for at many positions, found once so that a
// long question with many environments, slots or definitions is projected in one sweep each.
struct ScanFacts {
  std::vector<bool> under_solution;      // per environment: some ancestor is a `solution`
  std::vector<std::string> items_text;   // per environment: its choice items as "\item* " ...
  std::vector<std::size_t> problems;     // indexes of the `problem` environments, by begin
  std::vector<bool> definition_carried;  // per definition: not made inside a `solution`
  std::vector<std::size_t> definition_scope_end;  // per definition: where its scope ends

  explicit ScanFacts(const AnswerScan& scan) {
    const auto& envs = scan.environments;
    under_solution.resize(envs.size());
    items_text.resize(envs.size());
    for (std::size_t i = 0; i < envs.size(); ++i) {
      // A parent comes earlier in the list, so its own flag is already final here.
      if (const auto p = envs[i].parent)
        under_solution[i] = under_solution[*p] || envs[*p].name == "solution";
      if (envs[i].name == "problem") problems.push_back(i);
    }
    // Builds a bare item list for each environment, which lets scan_choice_items give out letters
    // without seeing the text of the options.
    for (const auto& item : scan.choice_items)
      items_text[item.environment] += item.starred ? "\\item* " : "\\item ";

    // A definition reaches a position after it only inside every environment and group that
    // holds it, and those nest: its scope ends with the innermost of each.
    std::vector<std::size_t> starts;
    for (const auto& d : scan.definitions) starts.push_back(d.start);
    const auto env_holder = innermost_holders<EnvironmentRecord>(
        envs, starts, [](const EnvironmentRecord& e) { return e.begin; },
        [](const EnvironmentRecord& e) { return e.end; });
    // Sorted in a copy, because innermost_holders needs ascending starts and the scan stored the
    // groups by their close.
    std::vector<GroupRange> groups = scan.groups;
    std::stable_sort(groups.begin(), groups.end(),
                     [](const GroupRange& a, const GroupRange& b) { return a.start < b.start; });
    const auto group_holder = innermost_holders<GroupRange>(
        groups, starts, [](const GroupRange& g) { return g.start; },
        [](const GroupRange& g) { return g.end; });
    for (std::size_t k = 0; k < starts.size(); ++k) {
      // A definition held by no environment or group stays in force to the end of the body.
      std::size_t scope_end = std::string_view::npos;
      bool carried = true;
      if (const auto e = env_holder[k]) {
        scope_end = envs[*e].end;
        carried = envs[*e].name != "solution" && !under_solution[*e];
      }
      // The two holders nest, so the inner one is the one that ends first: a group ending at 40 in
      // an environment ending at 90 limits the definition to 40.
      if (const auto g = group_holder[k]) scope_end = std::min(scope_end, groups[*g].end);
      definition_carried.push_back(carried);
      definition_scope_end.push_back(scope_end);
    }
  }
};

// The definitions whose end is at or before the position and whose scope holds it: a
// definition inside a group or an environment stays local to it, and one inside a `solution`
// is never carried.
std::vector<DefinitionRange> definitions_in_scope(const AnswerScan& scan, const ScanFacts& facts,
                                                  std::size_t pos) {
  std::vector<DefinitionRange> out;
  for (std::size_t k = 0; k < scan.definitions.size(); ++k) {
    const DefinitionRange& def = scan.definitions[k];
    if (def.end > pos) break;  // in text order: the later ones end later still
    if (facts.definition_carried[k] && pos < facts.definition_scope_end[k]) out.push_back(def);
  }
  return out;
}

// The name a definition text defines, or "graphicspath" for a graphics path.
std::string defined_name(std::string_view def_text) {
  // Works on the definition's own text, with comments blanked so that one between the command and
  // the name does no harm. An empty result means no name was found, and such a definition is not
  // selected.
  const std::string c = blank_tex_comments(def_text);
  const ControlWord command = read_control_word(c, 0);
  if (command.name == "graphicspath") return "graphicspath";
  std::size_t pos = skip_tex_blanks(c, command.end);
  if (pos < c.size() && c[pos] == '*') pos = skip_tex_blanks(c, pos + 1);
  if (pos < c.size() && c[pos] == '{') {
    auto arg = read_tex_argument(c, pos, '{', '}');
    if (!arg) return {};
    const std::string_view inner =
        trim(std::string_view(c).substr(arg->inner_start, arg->inner_end - arg->inner_start));
    if (inner.empty() || inner[0] != '\\') return {};
    return std::string(read_control_word(inner, 0).name);
  }
  // Returned as an owned string, because the word is a view into the local copy.
  if (pos < c.size() && c[pos] == '\\') return std::string(read_control_word(c, pos).name);
  return {};
}

// The definitions a block body needs, directly or through other selected definitions.
std::string wrap_with_definitions(std::string_view b, const AnswerScan& scan,
                                  const ScanFacts& facts, std::size_t position,
                                  const std::string& body) {
  // Selects definitions by name until a sweep adds nothing. With "\def\a{1}" and "\def\b{\a}" and
  // a body using \b, the second is taken first, its text adds \a to the used names, and the first
  // follows in the same sweep.
  const std::vector<DefinitionRange> defs = definitions_in_scope(scan, facts, position);
  if (defs.empty()) return body;
  std::set<std::string> used = internal::collect_command_names(body);
  std::vector<bool> selected(defs.size(), false);
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& d : defs) names.push_back(defined_name(b.substr(d.start, d.end - d.start)));
  bool any = false;
  for (bool progress = true; progress;) {
    progress = false;
    // Goes from last to first because a definition often uses earlier ones. The outer loop catches
    // a use of a later one.
    for (std::size_t i = defs.size(); i-- > 0;) {
      if (selected[i]) continue;
      const std::string& name = names[i];
      // A graphics path has no macro name to look for; a picture in the text is what makes it
      // necessary.
      const bool needed = name == "graphicspath" ? used.contains("includegraphics")
                                                 : !name.empty() && used.contains(name);
      if (!needed) continue;
      selected[i] = true;
      progress = any = true;
      used.merge(
          internal::collect_command_names(b.substr(defs[i].start, defs[i].end - defs[i].start)));
    }
  }
  // A body that needs none of them is returned as it is, without a group around it.
  if (!any) return body;
  std::string texts;
  // Written in text order, so when a name is defined more than once the last definition wins, as
  // in the source. The group keeps them from reaching the next block.
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (!selected[i]) continue;
    if (!texts.empty()) texts.push_back('\n');
    texts.append(b.substr(defs[i].start, defs[i].end - defs[i].start));
  }
  return fmt::format("\\begingroup\n{}\n{}\n\\endgroup", texts, body);
}

// Letters of a choice answer given in META: a text or list of texts, each a run of letters
// naming existing items.
Result<std::vector<char>> meta_choice_letters(const MetaScalar* answer, std::size_t n) {
  std::vector<char> letters;
  // No META answer is no fault: the empty list leads to the "not provided" text. An answer that is
  // neither a text nor a list is refused.
  if (!answer) return letters;
  std::vector<std::string> texts;
  if (answer->is_str()) {
    texts.push_back(std::get<std::string>(answer->value));
  } else if (answer->is_list()) {
    texts = std::get<std::vector<std::string>>(answer->value);
  } else {
    return fail("选择题 META answer 类型无效", std::nullopt);
  }
  for (const auto& t : texts) {
    if (t.empty()) return fail("选择题 META answer 含空选项", std::nullopt);
    for (char ch : t) {
      // With 4 items "CA" is accepted and comes out as A, C, while "E" is refused because its
      // index 4 is not below 4. Lower-case letters and spaces are refused too.
      if (ch < 'A' || ch > 'Z' || static_cast<std::size_t>(ch - 'A') >= n)
        return fail("选择题 META answer 超出选项范围", std::nullopt);
      // A letter given twice, in one text or in two, counts once.
      if (std::find(letters.begin(), letters.end(), ch) == letters.end()) letters.push_back(ch);
    }
  }
  std::sort(letters.begin(), letters.end());
  return letters;
}

// Strips one mark at a time until the length no longer changes.
std::string_view drop_leading_boms(std::string_view s) {
  for (std::string_view rest = strip_utf8_bom(s); rest.size() != s.size(); rest = strip_utf8_bom(s))
    s = rest;
  return s;
}

// Pass 1 must run first, because pass 2 reads the copy that it has blanked. Pass 2 would otherwise
// pair braces and environments inside hidden text and macro bodies.
Result<AnswerScan> scan_body(std::string_view body) {
  AnswerScan scan;
  const std::string c = blank_tex_comments(body);
  std::string w = c;
  if (auto r = scan_pass1(body, c, w, scan); !r) return Refused(r.error());
  Pass2 pass(w, scan);
  if (auto r = pass.run(); !r) return Refused(r.error());
  return scan;
}

// The projection of the body `b` of a source whose META block is `meta`; refusals carry
// offsets into `b`.
Result<AnswerProjection> project_body(std::string_view b, const ParsedMeta& meta) {
  using internal::Range;
  auto scanned = scan_body(b);
  if (!scanned) return Refused(scanned.error());
  const AnswerScan& scan = *scanned;
  const ScanFacts facts(scan);

  // The first question found fills one variable and the next fills the other. A body with no
  // question is refused without an offset, one with two at the second.
  std::optional<std::size_t> first_question, second_question;
  for (const auto& env : scan.environments) {
    if (env.name != "question") continue;
    (first_question ? second_question : first_question) = env.begin;
    if (second_question) break;
  }
  if (!first_question || second_question)
    return fail("每份题源须恰有一个 question 环境", second_question);

  const MetaScalar* answer = nullptr;
  if (auto it = meta.fields.find("answer"); it != meta.fields.end()) answer = &it->second;

  // Holds ranges in body offsets for the final cut. Hidden blocks go in first, so the text taken
  // from a solution below already leaves them out.
  std::vector<Range> removal;
  for (const auto& h : scan.hidden_blocks) removal.push_back(Range{h.start, h.end});
  std::vector<Candidate> candidates;
  // Set by the first choice list outside any problem. Only that list may take its letters from
  // META, and once one exists the judge slots no longer read the META answer.
  bool question_choice_seen = false;

  // Solutions and choices.
  for (std::size_t i = 0; i < scan.environments.size(); ++i) {
    const EnvironmentRecord& env = scan.environments[i];
    if (env.name == "solution") {
      if (facts.under_solution[i])
        return fail("solution 内嵌 solution 尚不支持答案投影", env.begin);
      std::string t = internal::cut_ranges(b, env.body_start, env.body_end, removal);
      std::string trimmed(trim(t));
      // The whole environment is cut from the source even when its body is blank; only a body with
      // content becomes an answer.
      removal.push_back(Range{env.begin, env.end});
      if (!trimmed.empty()) candidates.push_back({"参考解答", std::move(trimmed), env.begin});
    } else if (env.name == "choices" && !facts.under_solution[i]) {
      const ChoiceScan items = scan_choice_items(facts.items_text[i]);
      if (items.item_count == 0) return fail("choices 中没有有效选项", env.begin);
      if (items.item_count > 26) return fail("答案投影仅支持 A-Z 共 26 个选项", env.begin);
      std::vector<std::string> letters = items.starred_letters;
      // Stars in the source win over META, which is not even checked when they exist. The flag is
      // set in both cases, so a second list at this level cannot take the META letters.
      if (env.problem_path.empty() && !question_choice_seen) {
        question_choice_seen = true;
        if (letters.empty()) {
          auto from_meta = meta_choice_letters(answer, items.item_count);
          if (!from_meta) return Refused(from_meta.error());
          for (char ch : *from_meta) letters.emplace_back(1, ch);
        }
      }
      std::string body =
          letters.empty() ? std::string("未提供答案") : fmt::format("{}", fmt::join(letters, "、"));
      candidates.push_back({"答案", std::move(body), env.begin});
    }
  }

  // Answer slots. A slot is question-level when no `problem` holds it; the innermost open
  // environment that is one is on its stack.
  std::size_t fill_index = 0;
  for (const AnswerSlot& slot : scan.slots) {
    bool inside_answer = false;
    bool question_level = true;
    for (const std::size_t i : slot.environment_stack) {
      const std::string& name = scan.environments[i].name;
      inside_answer = inside_answer || name == "choices" || name == "solution";
      question_level = question_level && name != "problem";
    }
    // The answer of such a slot is not listed separately, but its bracket content is still cut
    // from the source below.
    if (inside_answer) continue;
    if (slot.kind == SlotKind::Judge) {
      std::optional<bool> value = slot.judge_value;
      // A value in the slot itself comes first. The META answer is a fallback only for slots
      // outside problems, and only if it is a boolean.
      if (!value && question_level && !question_choice_seen && answer && answer->is_bool())
        value = std::get<bool>(answer->value);
      // Without a value nothing is added here; the check for unanswered problems, or the final
      // fallback, supplies the placeholder.
      if (value) candidates.push_back({"答案", *value ? "正确" : "错误", slot.position});
      continue;
    }
    std::string t = slot.fill_content;
    if (question_level) {
      // Each question-level blank takes a number even if it has its own content, so list entries
      // keep their places. With "\fillin[x] \fillin" and the list a, b, the first blank shows x
      // and the second shows b.
      const std::size_t k = fill_index++;
      if (t.empty() && answer && answer->is_list()) {
        const auto& list = std::get<std::vector<std::string>>(answer->value);
        if (list.size() > k) t = list[k];
      }
    }
    const std::string u(trim(t));
    // The block stands outside the original math, so content that was in math needs its own
    // dollars.
    std::string body = u.empty()      ? std::string("未提供答案")
                       : slot.in_math ? fmt::format("${}$", u)
                                      : u;
    candidates.push_back({"填空答案", std::move(body), slot.position});
  }

  // Analyses.
  for (const auto& h : scan.hidden_blocks)
    if (h.label && !h.content.empty()) candidates.push_back({*h.label, h.content, h.start});

  // Sub-problems left without any answer.
  std::vector<std::size_t> answered_at;
  // Collected before any placeholder is added, so only answers found in the source or in META
  // count.
  for (const auto& c : candidates) answered_at.push_back(c.position);
  std::sort(answered_at.begin(), answered_at.end());
  for (const std::size_t i : facts.problems) {
    const EnvironmentRecord& env = scan.environments[i];
    // A problem with sub-problems gets no placeholder of its own; its children are checked
    // instead.
    if (env.child_counter != 0) continue;
    // Finds the first answer at or after the start of the problem, which is inside it only if it
    // also lies before the end.
    const auto first = std::lower_bound(answered_at.begin(), answered_at.end(), env.begin);
    const bool answered = first != answered_at.end() && *first < env.end;
    // Placed at the body start, which is within the problem, so the label below gets its number.
    if (!answered) candidates.push_back({"答案", "未提供答案", env.body_start});
  }

  // Stable, so candidates at the same position keep the order in which they were added. The sweep
  // below needs ascending positions.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.position < y.position; });
  // Problems nest, so the innermost one holding a position is the one with the longest path.
  std::vector<EnvironmentRecord> problems;
  for (const std::size_t i : facts.problems) problems.push_back(scan.environments[i]);
  std::vector<std::size_t> positions;
  for (const auto& c : candidates) positions.push_back(c.position);
  const auto holder = innermost_holders<EnvironmentRecord>(
      problems, positions, [](const EnvironmentRecord& e) { return e.begin; },
      [](const EnvironmentRecord& e) { return e.end; });
  AnswerProjection out;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Candidate& c = candidates[k];
    std::string label = std::move(c.label);
    // An answer in problem 2.1 gets its label prefixed with "(2.1)"; one held by no problem keeps
    // the plain label.
    if (const auto p = holder[k])
      label = fmt::format("({}) {}", fmt::join(problems[*p].problem_path, "."), label);
    out.blocks.push_back(
        AnswerBlock{std::move(label), wrap_with_definitions(b, scan, facts, c.position, c.body)});
  }
  if (out.blocks.empty()) out.blocks.push_back(AnswerBlock{"答案", "未提供答案"});

  // Covers only what is between the brackets, so "\fillin[x]" becomes "\fillin[]".
  for (const AnswerSlot& slot : scan.slots)
    if (slot.has_bracket) removal.push_back(Range{slot.bracket_start, slot.bracket_end});
  // Dropping the star of "\item*a" would leave the unknown command "\itema"; a space keeps
  // the item and reads back the same way.
  std::string unstarred(b);
  // Replaces or cuts only the star. Writing a space keeps the length, so the other ranges still
  // fit the changed copy.
  for (const ChoiceItem& item : scan.choice_items) {
    if (!item.starred) continue;
    if (item.position + 1 < b.size() && is_ascii_letter(b[item.position + 1])) {
      unstarred[item.position] = ' ';
    } else {
      removal.push_back(Range{item.position, item.position + 1});
    }
  }
  // All ranges are cut in one go, because they are offsets into the uncut text and each separate
  // cut would shift the later ones.
  out.source = internal::cut_ranges(unstarred, 0, unstarred.size(), std::move(removal));
  return out;
}

}  // namespace

// Same reading as inside the scan, but the refusal becomes plain text and its offset is dropped.
std::expected<BracketedArgument, std::string> read_bracketed_argument(std::string_view text,
                                                                      std::size_t pos, char open,
                                                                      char close) {
  auto arg = read_argument(text, pos, open, close);
  if (!arg) return std::unexpected(refusal_text(arg.error()));
  return *arg;
}

// Drives the depth count of find_matching_fi. A conditional not in this list does not raise the
// depth, so its \fi would be taken as the end of the hidden block around it.
bool is_tex_conditional(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 19> kNames = {
      "if",      "ifx",     "ifnum",   "ifdim",    "ifodd",    "ifcat",   "ifeof",
      "iftrue",  "ifcase",  "ifvoid",  "ifhbox",   "ifvbox",   "iffalse", "ifhmode",
      "ifvmode", "ifmmode", "ifinner", "ifcsname", "ifdefined"};
  return one_of(name, kNames);
}

// One math environment anywhere among the names is enough, innermost or not.
bool in_math_environment(const std::vector<std::string_view>& names) noexcept {
  static constexpr std::array<std::string_view, 14> kMath = {
      "math",     "displaymath", "equation", "equation*", "align",     "align*",   "alignat",
      "alignat*", "gather",      "gather*",  "multline",  "multline*", "eqnarray", "eqnarray*"};
  return std::any_of(names.begin(), names.end(),
                     [](std::string_view n) { return one_of(n, kMath); });
}

std::expected<AnswerScan, std::string> scan_answer_structure(std::string_view body) {
  auto scan = scan_body(body);
  if (!scan) return std::unexpected(refusal_text(scan.error()));
  return std::move(*scan);
}

namespace internal {

// Comments are blanked first, so commands mentioned only there do not pull in definitions. Names
// come without the backslash, the form that defined_name returns too.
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

// Returns the text between `from` and `to` without the given ranges, which may come in any order,
// overlap or reach past either limit.
std::string cut_ranges(std::string_view text, std::size_t from, std::size_t to,
                       std::vector<Range> ranges) {
  std::vector<Range> kept;
  for (const Range& r : ranges) {
    // Ranges that only touch a limit are dropped, and the others are clipped to it.
    if (r.start >= to || r.end <= from) continue;
    kept.push_back(Range{std::max(r.start, from), std::min(r.end, to)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  std::string out;
  std::size_t cursor = from;
  for (const Range& r : kept) {
    if (cursor < r.start) out.append(text.substr(cursor, r.start - cursor));
    // The maximum keeps a nested or overlapping range from moving the cursor back. For [2,5) and
    // [4,7) in ten bytes, bytes 0 to 1 and 7 to 9 remain.
    cursor = std::max(cursor, r.end);
  }
  if (cursor < to) out.append(text.substr(cursor, to - cursor));
  return out;
}

}  // namespace internal

std::expected<AnswerProjection, ProjectionRefusal> project_answers_located(
    std::string_view source) {
  // The META block is read from the source as it is, where the reader passes over one
  // byte-order mark only: behind a second mark the header is not a header, so the block's
  // answer does not count. The body starts after every leading mark, so the block never stays
  // in it.
  const ParsedMeta meta = parse_meta_block(source);
  // Refused before the body is looked at, since an unclosed block gives no sure place where the
  // body begins.
  if (meta.header_found && !meta.closed) return fail("META 未闭合", std::nullopt);
  const std::string_view b = strip_meta_block(drop_leading_boms(source));
  auto projected = project_body(b, meta);
  if (!projected) {
    ProjectionRefusal r = std::move(projected.error());
    // The body is the tail of the source.
    if (r.offset) *r.offset += source.size() - b.size();
    return std::unexpected(std::move(r));
  }
  return std::move(*projected);
}

// The same projection for callers that need only a message; the offset is not part of the text.
std::expected<AnswerProjection, std::string> project_answers(std::string_view source) {
  auto projected = project_answers_located(source);
  if (!projected) return std::unexpected(refusal_text(projected.error()));
  return std::move(*projected);
}

}  // namespace kovrin
