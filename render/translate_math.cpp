// Formulas: the small fixed set of math commands and the group, script and spacing rules that
// turn a LaTeX-like formula into Typst math.
#include <array>

#include "base/text.hpp"
#include "render/translate_internal.hpp"
#include "render/translate_text.hpp"

namespace kovrin::render::internal {

namespace {

// Both names serve as the payload of missing_argument errors where no command name applies.
constexpr std::string_view kMathGroup = "math group";
constexpr std::string_view kMathAtom = "math atom";

// The accepted characters are ASCII, which push_math_char relies on when it casts one to a single
// byte. Square brackets and "!" are absent, so [0,1] in a formula is refused with "[" as the
// payload.
bool is_plain_math_char(char32_t c) noexcept {
  if (is_ascii_letter(c) || (c >= U'0' && c <= U'9')) return true;
  switch (c) {
    case U'\'':
    case U'(':
    case U')':
    case U'*':
    case U'+':
    case U',':
    case U'-':
    case U'.':
    case U'/':
    case U':':
    case U'<':
    case U'=':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 32> kGreek = {
    "mu",    "nu",    "xi",    "pi",    "Xi",    "Pi",     "eta",    "rho",
    "tau",   "phi",   "chi",   "psi",   "Phi",   "Psi",    "beta",   "zeta",
    "iota",  "alpha", "gamma", "delta", "theta", "kappa",  "sigma",  "omega",
    "Gamma", "Delta", "Theta", "Sigma", "Omega", "lambda", "Lambda", "epsilon",
};

// The spaces inside an output stand in for source blanks, which sequence drops: a\gt b gives "a >
// b". As "sin " ends in a blank, needs_space is false after it and the next letter gets no second
// one.
struct Symbol {
  std::string_view name;
  std::string_view output;
};

// Commands without arguments whose output is a fixed text.
constexpr std::array<Symbol, 19> kSymbols = {{
    {"ln", "ln "},     {"sin", "sin "},       {"cos", "cos "},      {"tan", "tan "},
    {"ge", " >= "},    {"geq", " >= "},       {"geqslant", " >= "}, {"le", " <= "},
    {"leq", " <= "},   {"leqslant", " <= "},  {"gt", " > "},        {"lt", " < "},
    {"ne", " != "},    {"neq", " != "},       {"in", " in "},       {"times", " times "},
    {"ldots", "dots"}, {"infty", "infinity"}, {"circ", "degree"},
}};

// A formula and a byte position in it.
struct MathCursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const noexcept { return pos >= text.size(); }
  char32_t peek() const noexcept {
    std::size_t p = pos;
    return decode_utf8(text, p);
  }
  char32_t next() noexcept { return decode_utf8(text, pos); }
  // The bytes of the character at the position.
  std::string_view peek_bytes() const noexcept {
    std::size_t p = pos;
    decode_utf8(text, p);
    return text.substr(pos, p - pos);
  }
};

// Recursive descent over one shared cursor: sequence reads a run, atom a single item, and command
// and argument call back into both. Output is appended while the input is read, so a failure
// leaves a half-written formula in ctx_.out for the caller to drop.
class MathTranslator {
 public:
  MathTranslator(std::string_view formula, TextContext& ctx) : cur_{formula}, ctx_(ctx) {}

  Status formula() { return sequence(false); }

 private:
  std::string& out() { return ctx_.out; }

  // True when the output of the sequence that began at `start` ends in a letter or ")", so
  // that a following letter needs a space to stay a separate symbol.
  bool needs_space(std::size_t start) const {
    // Output before start belongs to whatever encloses the sequence and is not looked at. In "ab"
    // the output ends in "a" when "b" arrives, which gives "a b"; after a digit nothing is added,
    // so 2\pi gives "2pi".
    const std::string& o = ctx_.out;
    if (o.size() <= start) return false;
    const char last = o.back();
    return is_ascii_letter(static_cast<unsigned char>(last)) || last == ')';
  }

  void skip_white_space() {
    while (!cur_.at_end() && is_white_space(cur_.peek())) cur_.next();
  }

  void push_math_char(char32_t c, std::size_t start) {
    if (is_ascii_letter(c) && needs_space(start)) out() += ' ';
    // A bare slash makes Typst build a fraction, so a/b goes out with the slash escaped.
    if (c == U'/')
      out() += "\\/";
    else
      out() += static_cast<char>(c);  // plain math characters are ASCII
  }

  // A group after its "{": the sequence up to the matching "}".
  Status group() {
    // The counter lives in the context, so text macros around the formula and groups inside it
    // draw on the same allowance. The guard holds its level until the nested sequence returns.
    DepthGuard guard(ctx_.depth);
    if (!guard.ok()) return std::unexpected(missing_argument_error(kMathGroup));
    return sequence(true);
  }

  // `brace`: the sequence ends at a "}" (consumed), else at the end of the formula.
  Status sequence(bool brace) {
    const std::size_t start = out().size();
    while (true) {
      if (cur_.at_end()) {
        if (!brace) return {};
        return std::unexpected(missing_argument_error(kMathGroup));
      }
      const char32_t c = cur_.peek();
      if (c == U'}') {
        // A "}" with no open group gives the same error as a group left open: $x}$ and ${x$ both
        // name the math group.
        if (!brace) return std::unexpected(missing_argument_error(kMathGroup));
        cur_.next();
        return {};
      }
      if (is_white_space(c)) {
        cur_.next();
      } else if (c == U'\\') {
        // Whether a space is needed is settled here because command does not know where this
        // sequence's output began.
        if (auto ok = command(needs_space(start)); !ok) return ok;
      } else if (c == U'^' || c == U'_') {
        cur_.next();
        skip_white_space();
        out() += static_cast<char>(c);
        out() += '(';
        // The brace is taken here and not left to atom, which would write a second pair of
        // parentheses: x_{ij} must give x_(i j), just as x^2 gives x^(2).
        if (!cur_.at_end() && cur_.peek() == U'{') {
          cur_.next();
          if (auto ok = group(); !ok) return ok;
        } else if (auto ok = atom(); !ok) {
          return ok;
        }
        out() += ')';
      } else if (c == U'{') {
        cur_.next();
        out() += '(';
        if (auto ok = group(); !ok) return ok;
        out() += ')';
      } else if (is_plain_math_char(c)) {
        cur_.next();
        push_math_char(c, start);
      } else {
        return std::unexpected(unsupported_macro_error(cur_.peek_bytes()));
      }
    }
  }

  Status atom() {
    skip_white_space();
    if (cur_.at_end()) return std::unexpected(missing_argument_error(kMathAtom));
    const char32_t c = cur_.peek();
    // Callers have already set the atom apart where that is needed, with an opening parenthesis, a
    // comma or the space of \mathbb, so no further one is requested.
    if (c == U'\\') return command(false);
    if (c == U'{') {
      cur_.next();
      out() += '(';
      if (auto ok = group(); !ok) return ok;
      out() += ')';
      return {};
    }
    if (is_plain_math_char(c)) {
      cur_.next();
      // Passing the current end as the start makes the output look empty to needs_space, so the
      // atom gets no leading space.
      push_math_char(c, out().size());
      return {};
    }
    return std::unexpected(unsupported_macro_error(cur_.peek_bytes()));
  }

  // The argument of command `name`: a braced sequence (without parentheses) or one atom.
  Status argument(std::string_view name) {
    // Counting a level here also bounds chains without braces, such as \sqrt \sqrt x, and lets the
    // error name the command. A braced argument goes straight to sequence and not through group,
    // so it costs one level instead of two. Empty braces are accepted: \sqrt{} gives sqrt().
    DepthGuard guard(ctx_.depth);
    if (!guard.ok()) return std::unexpected(missing_argument_error(name));
    skip_white_space();
    if (!cur_.at_end() && cur_.peek() == U'{') {
      cur_.next();
      return sequence(true);
    }
    const std::size_t before = out().size();
    if (auto ok = atom(); !ok) return ok;
    if (out().size() == before) return std::unexpected(missing_argument_error(name));
    return {};
  }

  // The cursor stands on a backslash. `space_before`: a letter that begins the output must be
  // set apart from what precedes it.
  Status command(bool space_before) {
    cur_.next();
    if (cur_.at_end()) return std::unexpected(unsupported_macro_error(""));
    const char32_t first = cur_.peek();
    if (!is_ascii_letter(first)) {
      // Read before the cursor moves, so that an unsupported character is reported whole even when
      // it takes several bytes.
      const std::string_view bytes = cur_.peek_bytes();
      cur_.next();
      switch (first) {
        case U' ':
        case U',':
          out() += ' ';
          return {};
        // These keep their backslash so that Typst takes them as plain characters; "%" below goes
        // out bare.
        case U'#':
        case U'&':
        case U'_':
        case U'{':
        case U'}':
          out() += '\\';
          out() += static_cast<char>(first);
          return {};
        case U'%':
          out() += '%';
          return {};
        default:
          return std::unexpected(unsupported_macro_error(bytes));
      }
    }
    // The name is the longest run of letters and is compared whole below, so \infty is not taken
    // for \in followed by "fty".
    const std::size_t name_start = cur_.pos;
    while (!cur_.at_end() && is_ascii_letter(cur_.peek())) cur_.next();
    const std::string_view name = cur_.text.substr(name_start, cur_.pos - name_start);
    // The text must not be empty, since front() is read; the calls below pass non-empty literals,
    // table outputs or a matched name. An output such as " in " starts with a blank and so gets no
    // extra one.
    const auto emit = [&](std::string_view text) {
      if (space_before && is_ascii_letter(static_cast<unsigned char>(text.front()))) out() += ' ';
      out() += text;
    };

    for (const Symbol& s : kSymbols) {
      if (s.name == name) {
        emit(s.output);
        return {};
      }
    }
    for (std::string_view g : kGreek) {
      if (g == name) {
        emit(name);
        return {};
      }
    }
    if (name == "frac" || name == "dfrac") {
      // Without braces an argument is one atom, so \frac12 reads 1, then 2, and gives frac(1,2).
      emit("frac(");
      if (auto ok = argument(name); !ok) return ok;
      out() += ',';
      if (auto ok = argument(name); !ok) return ok;
      out() += ')';
      return {};
    }
    if (name == "sqrt" || name == "mathrm") {
      emit(name == "sqrt" ? "sqrt(" : "upright(");
      if (auto ok = argument(name); !ok) return ok;
      out() += ')';
      return {};
    }
    if (name == "mathbb") {
      // Only the five number sets; the letter is doubled ("R" gives "RR").
      if (space_before) out() += ' ';
      // Taken after the optional space, so that got is exactly what the argument wrote. Testing
      // the output and not the source treats \mathbb Z and \mathbb{Z} alike, while {RR} becomes "R
      // R" and is refused.
      const std::size_t start = out().size();
      if (auto ok = argument(name); !ok) return ok;
      const std::string_view got = std::string_view(out()).substr(start);
      if (got != "C" && got != "N" && got != "Q" && got != "R" && got != "Z")
        return std::unexpected(unsupported_macro_error(name));
      // The view got points into this buffer, which may move as it grows, so got must not be used
      // from here on.
      out().push_back(out().back());
      return {};
    }
    if (name == "fillin") {
      // The star must follow the name directly, while blanks before "[" are skipped by the
      // argument reader. The bracket's content is dropped without being translated.
      if (!cur_.at_end() && cur_.peek() == U'*') cur_.next();
      auto arg = read_delimited_argument(cur_.text, cur_.pos, '[', ']', name);
      if (!arg) return std::unexpected(arg.error());
      cur_.pos = arg->next;
      out() += '?';
      return {};
    }
    return std::unexpected(unsupported_macro_error(name));
  }

  MathCursor cur_;
  TextContext& ctx_;
};

}  // namespace

// Appends the formula without its dollar signs, which the caller writes around it.
Status translate_formula(std::string_view formula, TextContext& ctx) {
  return MathTranslator(formula, ctx).formula();
}

}  // namespace kovrin::render::internal
