/*
 * Turns question text into Typst markup in two steps: matched \( \) and \[ \] pairs are first
 * rewritten to dollar signs, then one walk from left to right produces the output. The walk copies
 * plain runs, escapes markup characters, hands formulas to translate_formula and sends backslashes
 * to the raw block or macro code; a wrapped argument re-enters the same walk as a slice of the
 * text. Output, nesting depth and the argument caches are shared through one TextContext. The
 * caches hold offsets into the normalised string, so that string must outlive the walk and the
 * slices must point into it. The first error passes straight up through the levels, and the
 * partial output is dropped.
 */
#include "render/translate_text.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "render/translate_internal.hpp"
#include "render/typst_block.hpp"

namespace kovrin::render {

namespace {

using internal::ArgumentMatches;
using internal::DepthGuard;
using internal::NextOccurrence;
using internal::Status;
using internal::TextContext;

using internal::is_ascii_letter;
using internal::kRawBegin;
using internal::kRawEnd;
constexpr std::string_view kIdeographicSpace = "\u3000";

// Whether the backslash at `pos` begins a raw block (the second byte is tested first: most
// backslashes begin something else).
bool starts_raw_block(std::string_view text, std::size_t pos) noexcept {
  return pos + 1 < text.size() && text[pos + 1] == 'b' &&
         text.substr(pos, kRawBegin.size()) == kRawBegin;
}

// These are ASCII characters, so no byte of a multi-byte UTF-8 character, which has its high bit
// set, can match. That lets the main walk test single bytes without decoding.
bool is_markup_special(char c) noexcept {
  switch (c) {
    case '"':
    case '#':
    case '$':
    case '\'':
    case '*':
    case '-':
    case '/':
    case '<':
    case '>':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Decodes whole characters, so the result lies on a character boundary. It equals text.size() when
// nothing but white space is left, which callers must check before indexing.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return pos;
}

// The bytes of the (UTF-8) character at `pos`.
std::string_view char_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  decode_utf8(text, next);
  return text.substr(pos, next - pos);
}

// The closing delimiter of a formula opened just before `pos`: the next `close` ("$" or "$$")
// with the character after each backslash stepped over.
std::size_t find_math_close(std::string_view text, std::size_t pos, std::string_view close) {
  // While looking for "$$", a single "$" is passed over and becomes part of the formula, where it
  // is refused. After a trailing backslash pos ends one past the size, the loop stops and the
  // formula counts as unterminated.
  while (pos < text.size()) {
    if (text[pos] == '\\') {
      pos += 2;
    } else if (text.substr(pos, close.size()) == close) {
      return pos;
    } else {
      ++pos;
    }
  }
  return std::string_view::npos;
}

enum class Delimiter : unsigned char { inline_open, inline_close, display_open, display_close };

// One backslash delimiter found by normalise_delimiters. pos is the offset of its backslash, and
// matched stays false until the pairing step finds its partner.
struct DelimiterToken {
  std::size_t pos = 0;
  Delimiter kind = Delimiter::inline_open;
  bool matched = false;
};

// An argument opens right after a macro name or after white space. A byte of 0x80 or above may be
// the last byte of a wide white space character, so it is let through too. Accepting too much
// costs an unused record; an opening left out is scanned afresh when it is needed.
bool may_open_argument(char before) noexcept {
  return is_ascii_letter(before) || before == ' ' || before == '\t' || before == '\n' ||
         before == '\r' || before == '\f' || before == '\v' ||
         static_cast<unsigned char>(before) >= 0x80;
}

// The argument of a macro whose translation nests (emphasis, answer boxes), as
// read_delimited_argument reads it. The scan of an outermost argument records the matching
// close of every opening character inside it that could open a nested argument; a nested
// argument then looks its close up. A recorded close past the end of `text` means the nested
// argument is not closed within it.
std::expected<DelimitedArgument, TranslateError> read_nested_argument(std::string_view text,
                                                                      std::size_t pos, char open,
                                                                      char close,
                                                                      std::string_view name,
                                                                      TextContext& ctx) {
  // Without the cache, text at the bottom of nested macros is scanned again for each argument
  // around it. Both paths must give the same results and errors.
  if (!ctx.memoise) return read_delimited_argument(text, pos, open, close, name);
  const std::size_t q = skip_white_space(text, pos);
  if (q >= text.size() || text[q] != open) return std::unexpected(missing_argument_error(name));
  // Turns positions in this slice into positions in the base text, which stay comparable between
  // nesting levels. The subtraction is defined only while text points into ctx.base.
  const std::size_t offset = static_cast<std::size_t>(text.data() - ctx.base.data());
  const std::size_t abs = offset + q;
  const std::size_t text_end = offset + text.size();
  // Braces and brackets are cached apart because a scan for one kind ignores the other.
  ArgumentMatches& cache = open == '{' ? ctx.braces : ctx.brackets;
  const auto found =
      [&](std::size_t close_abs) -> std::expected<DelimitedArgument, TranslateError> {
    // The outer scan may have found a close beyond this slice. In \emph{\paren[\emph{a]}} the
    // inner brace at 18 closes at 21, but the bracket argument ends at 20, so the inner \emph is
    // unclosed, just as a scan of the slice alone would find.
    if (close_abs >= text_end) return std::unexpected(missing_argument_error(name));
    return DelimitedArgument{text.substr(q + 1, close_abs - abs - 1), close_abs - offset + 1};
  };
  // Strictly inside the last outermost argument, so its records apply. Anything outside starts a
  // new scan, which replaces them.
  if (abs > cache.begin && abs < cache.end) {
    // The matches were appended in scan order and are therefore sorted by opening position.
    // Searching for {abs, 0} lands on the pair that opens at abs, whatever its close is.
    const auto it = std::lower_bound(cache.matches.begin(), cache.matches.end(),
                                     std::pair<std::size_t, std::size_t>{abs, 0});
    if (it != cache.matches.end() && it->first == abs) return found(it->second);
    return read_delimited_argument(text, pos, open, close, name);
  }

  // A new outermost argument: scan it once, remembering its inner matches.
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::vector<std::size_t> open_stack;  // indexes into `matches`, or npos for unrecorded opens
  for (std::size_t i = q + 1; i < text.size(); ++i) {
    const char c = text[i];
    // Escapes are stepped over as in read_delimited_argument; a difference here would make the two
    // readers disagree on where an argument ends.
    if (c == '\\') {
      ++i;
    } else if (c == open) {
      // The outermost opening is not on the stack, hence the + 1. With kMaxNestingDepth at 200,
      // 199 inner openings pass and the next one fails, which is the limit read_delimited_argument
      // sets with its own counter.
      if (open_stack.size() + 1 >= kMaxNestingDepth) break;
      if (may_open_argument(text[i - 1])) {
        open_stack.push_back(matches.size());
        matches.emplace_back(offset + i, 0);
      } else {
        // Unrecorded openings still take a stack slot, so that their closes are not credited to an
        // enclosing opening.
        open_stack.push_back(std::string_view::npos);
      }
    } else if (c == close) {
      // An empty stack means that this close belongs to the outermost opening and that the
      // recorded matches have their closes filled in. The cache is replaced only here, so a failed
      // scan leaves the earlier one in place. Cached positions are absolute, the returned ones
      // relative to text.
      if (open_stack.empty()) {
        cache = ArgumentMatches{abs, offset + i, std::move(matches)};
        return DelimitedArgument{text.substr(q + 1, i - q - 1), i + 1};
      }
      if (open_stack.back() != std::string_view::npos)
        matches[open_stack.back()].second = offset + i;
      open_stack.pop_back();
    }
  }
  return std::unexpected(missing_argument_error(name));
}

// Whether `arg` (a slice of the base text) holds `word`, finding each occurrence once.
bool holds_word(std::string_view arg, std::string_view word, NextOccurrence& next,
                const TextContext& ctx) {
  if (!ctx.memoise) return arg.find(word) != std::string_view::npos;
  const std::size_t start = static_cast<std::size_t>(arg.data() - ctx.base.data());
  // The remembered hit still serves if the search began at or before start and the hit is not
  // behind it, as no occurrence lies between the two. In \paren[a]\paren[true] the first argument
  // starts at 7 and finds "true" at 16, past its own end; the second starts at 16 and reuses that
  // hit without searching.
  const bool still_valid = next.from != std::string_view::npos && start >= next.from &&
                           (next.at == std::string_view::npos || next.at >= start);
  if (!still_valid) next = NextOccurrence{start, ctx.base.find(word, start)};
  return next.at != std::string_view::npos && next.at + word.size() <= start + arg.size();
}

// The translated argument of a macro that wraps text: prefix, the text, suffix.
Status wrap_argument(std::string_view arg, std::string_view name, std::string_view prefix,
                     std::string_view suffix, TextContext& ctx) {
  // The level is held while the argument is translated, so this bounds the recursion through
  // translate_normalised. The argument is a slice of normalised text and is not normalised again,
  // which keeps it inside ctx.base.
  DepthGuard guard(ctx.depth);
  if (!guard.ok()) return std::unexpected(missing_argument_error(name));
  ctx.out += prefix;
  if (auto ok = internal::translate_normalised(arg, ctx); !ok) return ok;
  ctx.out += suffix;
  return {};
}

std::expected<std::size_t, TranslateError> translate_includegraphics(std::string_view text,
                                                                     std::size_t pos,
                                                                     TextContext& ctx) {
  constexpr std::string_view kName = "includegraphics";
  // Refused before its arguments are read, so where images are not accepted a malformed reference
  // gives the same error as a well-formed one.
  if (!ctx.allow_assets && ctx.pictures == nullptr)
    return std::unexpected(unsupported_macro_error(kName));
  std::string_view options;
  // The option bracket must follow the name directly. With a blank before it, the path reader
  // below meets "[" where it needs "{" and reports a missing argument.
  if (pos < text.size() && text[pos] == '[') {
    auto arg = read_delimited_argument(text, pos, '[', ']', kName);
    if (!arg) return std::unexpected(arg.error());
    options = arg->text;
    pos = arg->next;
  }
  auto path_arg = read_delimited_argument(text, pos, '{', '}', kName);
  if (!path_arg) return std::unexpected(path_arg.error());
  constexpr std::string_view kPrefix = "assets/";
  const std::string_view path = trim(path_arg->text);
  // A placed picture's failure names the picture, for the caller's words.
  const auto refused = [&](TranslateError e) {
    if (ctx.pictures != nullptr) e.reference = std::string(path);
    return std::unexpected(std::move(e));
  };
  std::string target;
  // The resolver's answer replaces the strict path rules entirely, so an upper-case or Chinese
  // file name is acceptable here. Without a resolver the prefix and then the file name are
  // checked.
  if (ctx.pictures != nullptr) {
    auto placed = (*ctx.pictures)(path);
    if (!placed) return refused(invalid_asset_reference_error(placed.error()));
    target = std::move(*placed);
  } else {
    if (!starts_with(path, kPrefix)) return refused(invalid_asset_reference_error("prefix"));
    const std::string_view name = path.substr(kPrefix.size());
    if (auto ok = check_asset_file_name(name); !ok) return refused(ok.error());
    target = std::string(path.substr(0, kPrefix.size() + name.size()));
  }
  std::string_view width;
  options = trim(options);
  // Blank options count as none, so [] is accepted. Otherwise the text must start with exactly
  // "width="; "width =5cm" fails as an option, while "width=5 cm" gets past this test and fails on
  // its value.
  if (!options.empty()) {
    constexpr std::string_view kWidth = "width=";
    if (!starts_with(options, kWidth)) return refused(invalid_asset_reference_error("option"));
    width = trim(options.substr(kWidth.size()));
    if (auto ok = check_width_value(width); !ok) return refused(ok.error());
  }
  // The target goes into a Typst string literal without escaping, so the resolver must return text
  // free of quotes and backslashes.
  ctx.out += "#image(\"";
  ctx.out += target;
  ctx.out += '"';
  if (!options.empty()) {
    ctx.out += ", width: ";
    ctx.out += width;
  }
  ctx.out += ')';
  return path_arg->next;
}

// The text macro `name` whose arguments start at `pos`; returns where the walk goes on.
std::expected<std::size_t, TranslateError> translate_macro(std::string_view text,
                                                           std::string_view name, std::size_t pos,
                                                           TextContext& ctx) {
  if (name == "emph" || name == "textit" || name == "textbf") {
    auto arg = read_nested_argument(text, pos, '{', '}', name, ctx);
    if (!arg) return std::unexpected(arg.error());
    const bool strong = name == "textbf";
    if (auto ok = wrap_argument(arg->text, name, strong ? "#strong[" : "#emph[", "]", ctx); !ok)
      return std::unexpected(ok.error());
    return arg->next;
  }
  // \true and \false take no argument. Returning pos keeps the blank after the name as ordinary
  // text.
  if (name == "true") {
    ctx.out += "正确";
    return pos;
  }
  if (name == "false") {
    ctx.out += "错误";
    return pos;
  }
  if (name == "paren") {
    // Blanks before "[" are not skipped here: \paren [B] gives an empty answer box, and the
    // bracket then goes out as escaped text.
    if (pos >= text.size() || text[pos] != '[') {
      ctx.out += "（";
      ctx.out += kIdeographicSpace;
      ctx.out += "）";
      return pos;
    }
    auto arg = read_nested_argument(text, pos, '[', ']', name, ctx);
    if (!arg) return std::unexpected(arg.error());
    // The order decides the result: a blank argument gives an empty box, then "true" is looked for
    // ahead of "false", and other text is translated. The search is for a substring, so "untrue"
    // also gives 正确.
    if (is_blank(arg->text)) {
      ctx.out += "（";
      ctx.out += kIdeographicSpace;
      ctx.out += "）";
    } else if (holds_word(arg->text, "true", ctx.next_true, ctx)) {
      ctx.out += "（正确）";
    } else if (holds_word(arg->text, "false", ctx.next_false, ctx)) {
      ctx.out += "（错误）";
    } else if (auto ok = wrap_argument(arg->text, name, "（", "）", ctx); !ok) {
      return std::unexpected(ok.error());
    }
    return arg->next;
  }
  if (name == "fillin") {
    // The answer between the brackets is dropped without being translated, so an unknown macro
    // inside it raises no error.
    if (pos < text.size() && text[pos] == '*') ++pos;
    auto arg = read_delimited_argument(text, pos, '[', ']', name);
    if (!arg) return std::unexpected(arg.error());
    ctx.out += "（";
    ctx.out += kIdeographicSpace;
    ctx.out += kIdeographicSpace;
    ctx.out += "）";
    return arg->next;
  }
  if (name == "begin") {
    // The raw block marker has been recognised before this point, so an environment that arrives
    // here is refused. Its argument is read so that the error can name it: \begin{ material }
    // reports "material".
    auto arg = read_delimited_argument(text, pos, '{', '}', name);
    if (!arg) return std::unexpected(arg.error());
    return std::unexpected(unsupported_macro_error(trim(arg->text)));
  }
  if (name == "includegraphics") return translate_includegraphics(text, pos, ctx);
  return std::unexpected(unsupported_macro_error(name));
}

// A raw block starting at `pos`: checked, then copied between line feeds.
std::expected<std::size_t, TranslateError> translate_raw_block(std::string_view text,
                                                               std::size_t pos, TextContext& ctx) {
  const std::size_t code_start = pos + kRawBegin.size();
  // The first end marker closes the block; blocks do not nest. The search stays within text, so a
  // block that starts inside a macro argument must also end there.
  const std::size_t end = text.find(kRawEnd, code_start);
  if (end == std::string_view::npos)
    return std::unexpected(malformed_environment_error("kvqtypst"));
  const std::string_view code = trim(text.substr(code_start, end - code_start));
  // Checked before anything is appended. The code is then copied without escaping, so this check
  // is what restricts its content.
  if (auto ok = check_kvqtypst_block(code); !ok) return std::unexpected(ok.error());
  ctx.out += '\n';
  ctx.out += code;
  ctx.out += '\n';
  return end + kRawEnd.size();
}

// A backslash at `pos` (not a raw block); returns where the walk goes on.
std::expected<std::size_t, TranslateError> translate_backslash(std::string_view text,
                                                               std::size_t pos, TextContext& ctx) {
  if (pos + 1 >= text.size()) return std::unexpected(unsupported_macro_error(""));
  const char next = text[pos + 1];
  if (next == '\\') {
    ctx.out += '\n';
    return pos + 2;
  }
  if (is_ascii_letter(next)) {
    // Includes the first letter, already tested. The longest run of letters is the name, so digits
    // and "*" end it.
    std::size_t end = pos + 1;
    while (end < text.size() && is_ascii_letter(text[end])) ++end;
    return translate_macro(text, text.substr(pos + 1, end - pos - 1), end, ctx);
  }
  switch (next) {
    case '#':
    case '%':
    case '&':
    case '_':
    case '{':
    case '}':
      // The macro's backslash is dropped and the escape is decided anew: \# gives \# again, while
      // \% gives a bare "%".
      escape_typst_char(ctx.out, next);
      return pos + 2;
    case ' ':
      ctx.out += ' ';
      return pos + 2;
    default:
      return std::unexpected(unsupported_macro_error(char_at(text, pos + 1)));
  }
}

}  // namespace

void escape_typst_char(std::string& out, char c) {
  if (is_markup_special(c)) out.push_back('\\');
  out.push_back(c);
}

std::expected<DelimitedArgument, TranslateError> read_delimited_argument(
    std::string_view text, std::size_t pos, char open, char close, std::string_view macro_name) {
  pos = skip_white_space(text, pos);
  if (pos >= text.size() || text[pos] != open)
    return std::unexpected(missing_argument_error(macro_name));
  // Only the given pair of characters is counted. For {a{b}c} the depth goes 1, 2, 1, 0, and the
  // text between the outer braces is a{b}c. Dollar signs have no effect, so a "}" inside a formula
  // can close the argument.
  std::size_t depth = 1;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == open) {
      if (++depth > kMaxNestingDepth) break;
    } else if (c == close) {
      if (--depth == 0) return DelimitedArgument{text.substr(pos + 1, i - pos - 1), i + 1};
    }
  }
  return std::unexpected(missing_argument_error(macro_name));
}

std::expected<std::string, TranslateError> translate_text(std::string_view text,
                                                          bool allow_assets) {
  return internal::translate_text_with(text, allow_assets, true);
}

std::expected<std::string, TranslateError> translate_text(std::string_view text, bool allow_assets,
                                                          const PictureResolver* pictures) {
  return internal::translate_text_with(text, allow_assets, true, pictures);
}

namespace internal {

std::expected<std::string, TranslateError> translate_text_with(std::string_view text,
                                                               bool allow_assets, bool memoise,
                                                               const PictureResolver* pictures) {
  // Must stay alive and unchanged until the walk ends: ctx.base and the argument slices are views
  // into it, and the caches store offsets into it.
  const std::string normalised = normalise_delimiters(text);
  std::string out;
  out.reserve(normalised.size() + normalised.size() / 4);
  TextContext ctx{out, allow_assets, pictures};
  ctx.base = normalised;
  ctx.memoise = memoise;
  if (auto ok = translate_normalised(normalised, ctx); !ok) return std::unexpected(ok.error());
  return out;
}

// The constructor counts the level even when it exceeds the limit, and the destructor takes it
// back, so the counter stays balanced on early returns. Callers must test ok() before going
// deeper.
DepthGuard::DepthGuard(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
DepthGuard::~DepthGuard() { --depth_; }
bool DepthGuard::ok() const noexcept { return depth_ <= kMaxNestingDepth; }

std::string normalise_delimiters(std::string_view text) {
  std::vector<DelimiterToken> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find('\\', pos);
    if (pos == std::string_view::npos) break;
    // Raw blocks are stepped over whole, so delimiters in their code stay as written. An unclosed
    // block runs to the end of the text.
    if (starts_raw_block(text, pos)) {
      const std::size_t end = text.find(kRawEnd, pos + kRawBegin.size());
      pos = end == std::string_view::npos ? text.size() : end + kRawEnd.size();
      continue;
    }
    if (pos + 1 < text.size()) {
      switch (text[pos + 1]) {
        case '(':
          tokens.push_back({pos, Delimiter::inline_open});
          break;
        case ')':
          tokens.push_back({pos, Delimiter::inline_close});
          break;
        case '[':
          tokens.push_back({pos, Delimiter::display_open});
          break;
        case ']':
          tokens.push_back({pos, Delimiter::display_close});
          break;
        default:
          break;
      }
    }
    // Steps over the character after the backslash as well, so in \\( the second backslash is not
    // read as the start of a delimiter.
    pos += 2;
  }
  if (tokens.empty()) return std::string(text);

  // Inline and display delimiters pair independently, so interleaved pairs both match: \[\(a\]\)
  // becomes $$$a$$$. Each stack holds indexes into tokens, and a close takes the nearest open one
  // of its kind.
  std::vector<std::size_t> inline_stack;
  std::vector<std::size_t> display_stack;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Delimiter kind = tokens[i].kind;
    const bool is_inline = kind == Delimiter::inline_open || kind == Delimiter::inline_close;
    std::vector<std::size_t>& stack = is_inline ? inline_stack : display_stack;
    if (kind == Delimiter::inline_open || kind == Delimiter::display_open) {
      stack.push_back(i);
    } else if (!stack.empty()) {
      tokens[stack.back()].matched = true;
      tokens[i].matched = true;
      stack.pop_back();
    }
  }

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const DelimiterToken& t : tokens) {
    // An unmatched delimiter does not move copied, so it goes out unchanged with the next stretch
    // of text. The walk refuses it later as an unsupported macro.
    if (!t.matched) continue;
    out.append(text.substr(copied, t.pos - copied));
    const bool is_inline = t.kind == Delimiter::inline_open || t.kind == Delimiter::inline_close;
    out += is_inline ? "$" : "$$";
    copied = t.pos + 2;
  }
  out.append(text.substr(copied));
  return out;
}

Status translate_normalised(std::string_view text, TextContext& ctx) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const char c = text[pos];
    if (c == '\\') {
      // The raw block test must come first, since translate_macro refuses \begin.
      auto next = starts_raw_block(text, pos) ? translate_raw_block(text, pos, ctx)
                                              : translate_backslash(text, pos, ctx);
      if (!next) return std::unexpected(next.error());
      pos = *next;
    } else if (c == '$') {
      const bool display = pos + 1 < n && text[pos + 1] == '$';
      const std::string_view delimiter = display ? "$$" : "$";
      const std::size_t start = pos + delimiter.size();
      const std::size_t close = find_math_close(text, start, delimiter);
      if (close == std::string_view::npos) return std::unexpected(unterminated_math_error());
      // Blanks just inside the dollar signs are how Typst tells display from inline mathematics.
      // translate_formula drops source blanks, so $ 5 $ stays inline as $5$ and $$x$$ gives $ x $.
      ctx.out += display ? "$ " : "$";
      if (auto ok = translate_formula(text.substr(start, close - start), ctx); !ok) return ok;
      ctx.out += display ? " $" : "$";
      pos = close + delimiter.size();
    } else {
      // Copy the run up to the next byte that needs attention in one go.
      std::size_t end = pos;
      while (end < n && text[end] != '\\' && text[end] != '$' && !is_markup_special(text[end]))
        ++end;
      // An empty run means that c itself is a markup character. It is escaped alone, so pos moves
      // on in either branch.
      if (end == pos) {
        escape_typst_char(ctx.out, c);
        ++pos;
      } else {
        ctx.out.append(text.substr(pos, end - pos));
        pos = end;
      }
    }
  }
  return {};
}

}  // namespace internal

}  // namespace kovrin::render
