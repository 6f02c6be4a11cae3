/*
 * Answers questions about a question's markup by byte searches over string views, without building
 * a tree. The classifying functions first blank comments into a local copy, then cut out the first
 * question environment and look for nested environments and commands inside that body. Blanking
 * keeps the length, so offsets found in the copy also fit the original text. Square-bracket
 * arguments all go through BracketReader, which settles either one opening or a whole text in a
 * single pass. The analysis markers are searched in the raw text instead, because blanking would
 * erase them.
 */
#include "src/parser.hpp"

#include <algorithm>
#include <unordered_map>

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

// The span must come from a search of this same text, since its offsets are relative to it; the
// result is a view that lives no longer than the text's storage.
std::string_view env_body(std::string_view text, const EnvSpan& span) {
  return text.substr(span.body_start, span.body_end - span.body_start);
}

// The body of the first question environment of comment-blanked text.
std::optional<std::string_view> question_body(std::string_view blanked) {
  auto q = find_environment(blanked, "question");
  if (!q) return std::nullopt;
  return env_body(blanked, *q);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tex_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::size_t skip_tex_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_tex_blank(text[pos])) ++pos;
  return pos;
}

// The character at `pos` is taken to be the backslash without a check. At offset 0, "\sqrt[3]"
// gives the name "sqrt" and end 5, while "\{" gives "{" and end 2.
ControlWord read_control_word(std::string_view text, std::size_t pos) {
  const std::size_t start = pos + 1;
  // A lone final backslash yields an end at the text's size, so scanning loops that jump to `end`
  // still move forward and stop.
  if (start >= text.size()) return ControlWord{std::string_view(), text.size()};
  std::size_t end = start;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  // With no letter after the backslash, decode_utf8 moves `end` past one whole character, so a
  // multi-byte character is never split.
  if (end == start) decode_utf8(text, end);
  return ControlWord{text.substr(start, end - start), end};
}

BracketReader::BracketReader(std::string_view text) : BracketReader(text, 0, false) {}

// Records every "[" together with the places where it could end, and leaves the choice to
// `reading`. In "[a[b]c]" the "]" at 4 closes the inner opening and is the first close of both;
// the "]" at 6 then closes the outer one. In "[[0,1)]" the only "]", at 6, closes the inner
// opening, so the outer one has just its first close, also 6.
BracketReader::BracketReader(std::string_view text, std::size_t from, bool first_only)
    : text_(text) {
  constexpr std::size_t npos = std::string_view::npos;
  // One frame per open brace group, the outermost first. A frame holds its own level's
  // openings whose nesting count is still open, innermost last; those from `waiting` on have
  // met no "]" at their level yet, so the next one is their first.
  struct Frame {
    // Indexes into `openings_` rather than pointers, because that vector grows during the walk.
    std::vector<std::size_t> open;
    std::size_t waiting = 0;
  };
  std::vector<Frame> frames(1);
  // A first close alone does not settle the opening, because a later "]" may still close its
  // nesting count, and that result is preferred. Index 0 is the wanted opening because the caller
  // starts the walk on its "[".
  const auto settled = [&] {
    return first_only && !openings_.empty() &&
           (openings_[0].nested_close != npos || openings_[0].stray_brace != npos);
  };
  std::size_t p = from;
  while (p < text.size() && !settled()) {
    const char c = text[p];
    if (c == '\\') {
      p = read_control_word(text, p).end;
      continue;
    }
    // Fetched anew for each character: opening a group may reallocate `frames` and leave an older
    // reference dangling.
    Frame& f = frames.back();
    if (c == '[') {
      f.open.push_back(openings_.size());
      openings_.push_back(Opening{p});
    } else if (c == ']') {
      // Starting at `waiting` gives each opening its first close once, so earlier values are not
      // overwritten and the total work stays linear.
      for (std::size_t k = f.waiting; k < f.open.size(); ++k) openings_[f.open[k]].first_close = p;
      if (!f.open.empty()) {
        openings_[f.open.back()].nested_close = p;
        f.open.pop_back();
      }
      // Set after the pop, so that it equals the number of openings left. Were it larger, the next
      // "[" pushed would lie below it and miss its first close.
      f.waiting = f.open.size();
    } else if (c == '{') {
      // A new frame keeps brackets inside the group from closing, or being closed by, brackets
      // outside it.
      frames.emplace_back();
    } else if (c == '}') {
      // No argument read inside this group runs past its end.
      for (std::size_t k : f.open) openings_[k].stray_brace = p;
      if (frames.size() > 1) {
        frames.pop_back();
      } else {
        // An unmatched "}" at the outermost level empties the frame instead of removing it, so
        // `frames` is never empty and back() stays valid. Openings before it can no longer be
        // closed by what follows.
        f = Frame{};
      }
    }
    ++p;
  }
}

// Preference runs from nested close to first close to stray brace. A stray brace is therefore
// reported only when no "]" was met at the opening's level before it: in "{[a}" the opening at 1
// fails with the brace at 3.
std::expected<BracketedArgument, ArgumentError> BracketReader::reading(const Opening& o) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t close = o.nested_close != npos ? o.nested_close : o.first_close;
  if (close != npos) return BracketedArgument{o.open + 1, close, close + 1};
  if (o.stray_brace != npos)
    return std::unexpected(ArgumentError{ArgumentFault::StrayBrace, o.stray_brace});
  return std::unexpected(ArgumentError{ArgumentFault::Unclosed, o.open});
}

std::expected<BracketedArgument, ArgumentError> BracketReader::read(std::size_t pos) const {
  const std::size_t q = skip_tex_blanks(text_, pos);
  if (q >= text_.size() || text_[q] != '[')
    return std::unexpected(ArgumentError{ArgumentFault::Missing, q});
  // The constructor appends openings in text order, which is the ascending order this binary
  // search relies on.
  const auto it = std::lower_bound(openings_.begin(), openings_.end(), q,
                                   [](const Opening& o, std::size_t at) { return o.open < at; });
  if (it != openings_.end() && it->open == q) return reading(*it);
  // Read from the start of the text, this "[" ends a control word ("\["): read it on its own.
  return read_tex_argument(text_, q, '[', ']');
}

std::expected<BracketedArgument, ArgumentError> read_tex_argument(std::string_view text,
                                                                  std::size_t pos, char open,
                                                                  char close) {
  const std::size_t q = skip_tex_blanks(text, pos);
  if (q >= text.size() || text[q] != open)
    return std::unexpected(ArgumentError{ArgumentFault::Missing, q});
  // front() exists because text[q] is "[" and the walk starts there, so it is the first opening
  // recorded. `reading` returns offsets by value, so the temporary reader may be destroyed
  // afterwards.
  if (open == '[') return BracketReader::reading(BracketReader(text, q, true).openings_.front());
  // Used for delimiters other than "[". In "{a{b}c}" the depth goes 1, 2, 1, 0 and the argument
  // closes at 6. `open` and `close` must differ: the opening test comes first, so equal characters
  // would only raise the depth.
  int depth = 1;
  for (std::size_t p = q + 1; p < text.size();) {
    const char c = text[p];
    if (c == '\\') {
      p = read_control_word(text, p).end;
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return BracketedArgument{q + 1, p, p + 1};
    }
    ++p;
  }
  return std::unexpected(ArgumentError{ArgumentFault::Unclosed, q});
}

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
  // Reached only by a value outside the enumerators; leaving out a default case lets compilers
  // point out an enumerator that has no name here.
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
      // The line feed is kept, so line numbers in the copy match the original as well as byte
      // offsets do.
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
    // A backslash escapes only the next byte, and an escaped backslash escapes nothing. So "\%"
    // stays text, while in "\\%" the second backslash clears the flag and the percent sign starts
    // a comment.
    escaped = c == '\\' && !escaped;
  }
  return out;
}

// Only the first opening marker is tried. If it never closes, the result is none, even when a
// complete environment of the same name lies inside it.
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
    // When no opening is left, `next_open` is npos, the largest value, so this comparison fails
    // and the closing branch runs.
    if (next_open < next_close) {
      ++depth;
      pos = next_open + open.size();
    } else {
      // At depth 1 this end marker belongs to the first opening. With two nested openings the
      // first end marker only lowers the depth from 2 to 1, and the second one returns.
      if (depth == 1) return EnvSpan{begin, body_start, next_close};
      --depth;
      pos = next_close + close.size();
    }
    if (next_open != std::string_view::npos && next_open < pos) next_open = text.find(open, pos);
    if (next_close < pos) next_close = text.find(close, pos);
  }
  return std::nullopt;
}

std::vector<EnvironmentMarkers> environment_markers(std::string_view text) {
  constexpr std::string_view kBegin = "\\begin{";
  constexpr std::string_view kEnd = "\\end{";
  constexpr std::size_t npos = std::string_view::npos;
  struct Walk {
    std::size_t depth = 0;
    std::size_t outermost = 0;  // the "\begin" that opened the current outermost environment
    bool stray_end = false;     // `unpaired` is settled by an "\end" with nothing open
  };
  std::vector<EnvironmentMarkers> out;
  std::vector<Walk> walks;
  // The keys are views into `text`, which outlives this map; the values are positions shared by
  // `out` and `walks`.
  std::unordered_map<std::string_view, std::size_t> index;
  // The first "}" at or after the name's start; names only move forward, so it is searched for
  // again only once the walk has passed it.
  std::size_t brace = 0;
  bool searched = false;
  for (std::size_t pos = text.find('\\'); pos != npos; pos = text.find('\\', pos + 1)) {
    const std::string_view rest = text.substr(pos);
    const bool opening = rest.starts_with(kBegin);
    if (!opening && !rest.starts_with(kEnd)) continue;
    const std::size_t name_start = pos + (opening ? kBegin : kEnd).size();
    if (!searched || brace < name_start) {
      brace = text.find('}', name_start);
      searched = true;
    }
    if (brace == npos) break;  // no marker after this one is closed either
    const std::string_view name = text.substr(name_start, brace - name_start);
    // Passing out.size() as the value gives a new name the slot that the two emplace_back calls
    // below are about to fill, so both vectors must grow together.
    auto [at, added] = index.try_emplace(name, out.size());
    if (added) {
      out.emplace_back().name = name;
      walks.emplace_back();
    }
    // Taken only after the vectors have grown, since growth could move their elements.
    EnvironmentMarkers& m = out[at->second];
    Walk& w = walks[at->second];
    if (opening) {
      ++m.begins;
      // The counts go on, but pairing stops at the first stray end, so `unpaired` keeps that
      // position. For "\end{a}\begin{a}" it stays 0, with one begin and one end counted.
      if (w.stray_end) continue;
      if (w.depth++ == 0) w.outermost = pos;
    } else {
      ++m.ends;
      if (w.stray_end) continue;
      if (w.depth == 0) {
        m.unpaired = pos;
        w.stray_end = true;
      } else {
        --w.depth;
      }
    }
  }
  // Names left open can be judged only now that the whole text has been read. A stray end takes
  // precedence over an unclosed begin.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!walks[i].stray_end && walks[i].depth > 0) out[i].unpaired = walks[i].outermost;
  return out;
}

ChoiceScan scan_choice_items(std::string_view choices_body) {
  ChoiceScan scan;
  std::size_t pos = 0;
  while ((pos = choices_body.find(kItem, pos)) != std::string_view::npos) {
    const std::size_t after = pos + kItem.size();
    // The star must follow directly, with no blank between. The letter uses the count before it is
    // raised: the third item gives "C", the twenty-seventh "A" again.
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
    // A bracket that cannot be read is not skipped, so its "[" counts as text and the result is
    // true. Only the part before the first item is read, so a bracket closing after that item is
    // unclosed here.
    if (const auto group = read_tex_argument(before, 0, '[', ']')) {
      before = before.substr(group->end);
      if (before.empty()) return false;
    }
  }
  return has_non_white_space(before);
}

std::optional<bool> find_paren_answer(std::string_view body) {
  constexpr std::string_view kParen = "\\paren[";
  const std::size_t start = body.find(kParen);
  if (start == std::string_view::npos) return std::nullopt;
  // The argument starts on the "[" that is the last character of the search string, hence the
  // minus one.
  const auto bracket = read_tex_argument(body, start + kParen.size() - 1, '[', ']');
  if (!bracket) return std::nullopt;
  const std::string_view inner =
      body.substr(bracket->inner_start, bracket->inner_end - bracket->inner_start);
  // Tested first, so it wins when the bracket holds both words. A bracket with neither gives none,
  // as does one that cannot be read.
  if (inner.find("\\true") != std::string_view::npos) return true;
  if (inner.find("\\false") != std::string_view::npos) return false;
  return std::nullopt;
}

std::vector<std::string> collect_fillin_answers(std::string_view body) {
  constexpr std::string_view kFillin = "\\fillin";
  std::vector<std::string> out;
  std::optional<BracketReader> brackets;  // read once, for the first blank with a bracket
  std::size_t pos = 0;
  while ((pos = body.find(kFillin, pos)) != std::string_view::npos) {
    pos = skip_tex_blanks(body, pos + kFillin.size());
    if (pos < body.size() && body[pos] == '*') pos = skip_tex_blanks(body, pos + 1);
    if (pos < body.size() && body[pos] == '[') {
      if (!brackets) brackets.emplace(body);
      if (const auto arg = brackets->read(pos)) {
        // CR LF pairs are replaced first so that each becomes one space; the loop below would turn
        // them into two.
        std::string content = replace_all(
            body.substr(arg->inner_start, arg->inner_end - arg->inner_start), "\r\n", " ");
        for (char& c : content)
          if (c == '\n' || c == '\r') c = ' ';
        out.emplace_back(trim(content));
        // Continuing after the bracket keeps a "\fillin" inside an answer from getting an entry of
        // its own. When the bracket cannot be read, the search goes on from its "[" instead.
        pos = arg->end;
        continue;
      }
    }
    // A blank without a readable bracket still gets an empty entry, so later answers keep their
    // positions in the list.
    out.emplace_back();
  }
  return out;
}

std::optional<ChoiceMode> infer_choice_mode(std::string_view text) {
  // Must stay alive as a named local: `body` and the choices cut from it are views into this
  // string.
  const std::string blanked = blank_tex_comments(text);
  const auto body = question_body(blanked);
  if (!body) return std::nullopt;
  // A question holding a "problem" environment gets no mode, matching detect_question_kind, which
  // calls it Material before looking at choices.
  if (find_environment(*body, "problem")) return std::nullopt;
  const auto choices = find_environment(*body, "choices");
  if (!choices) return std::nullopt;
  const ChoiceScan scan = scan_choice_items(env_body(*body, *choices));
  if (scan.starred_letters.size() == 1) return ChoiceMode::Single;
  if (scan.starred_letters.size() >= 2) return ChoiceMode::Multi;
  return std::nullopt;
}

// The order of the tests is the priority when several constructs occur together: Material, Choice,
// Judge, Fill, then Solve.
QuestionKind detect_question_kind(std::string_view text) {
  const std::string blanked = blank_tex_comments(text);
  const auto q = find_environment(blanked, "question");
  if (!q) return QuestionKind::Unknown;
  const std::string_view body = env_body(blanked, *q);
  if (find_environment(body, "problem")) return QuestionKind::Material;
  // A choices environment without items does not decide the kind; the later tests still run.
  if (const auto choices = find_environment(body, "choices");
      choices && scan_choice_items(env_body(body, *choices)).item_count > 0)
    return QuestionKind::Choice;
  if (find_paren_answer(body).has_value()) return QuestionKind::Judge;
  if (body.find("\\fillin") != std::string_view::npos) return QuestionKind::Fill;
  // Searched in the whole text, since the solution must stand after the question rather than in
  // it. `body_end` is the backslash of the 14-byte end marker, so with `body_end` at 100 the
  // solution must begin at 114 or later.
  if (const auto solution = find_environment(blanked, "solution");
      solution && solution->begin >= q->body_end + kEndQuestion.size())
    return QuestionKind::Solve;
  return QuestionKind::Unknown;
}

// Counts opening markers only, so nested or unclosed questions count too, while commented-out ones
// do not.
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
      // The kind must be a whole word: the end of the text, a colon or white space has to follow,
      // so "textual" is rejected. No kind is a prefix of another, so the first match can end the
      // loop.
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
        // `label_end` trails behind `p` and moves only past characters that are not white space,
        // so the terminator is left out. "%%ANALYSIS:video:intro next" gives the kind "video" and
        // the label "intro"; a colon with nothing after it leaves the label unset.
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
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned reference stays valid until static objects are destroyed at exit.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(kQuestionTypeText)) {
      const std::string_view t = trim(line);
      // Group headings are dropped here, so the list is flat and keeps the table's order.
      if (t.empty() || t.front() == '#') continue;
      out.emplace_back(t);
    }
    return out;
  }();
  return words;
}

}  // namespace kovrin
