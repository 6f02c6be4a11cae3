#include "app/exam/exam_tex.hpp"

#include <fmt/format.h>

#include "app/exam/exam_error.hpp"
#include "app/exam/paper_pictures.hpp"
#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

const std::string_view kTypstPlaceholderBox =
    "\\par\\noindent\\fbox{\\parbox{0.85\\linewidth}{\\centering\\small "
    "（Typst 图形占位：本图为 Typst 原生绘图，当前 XeLaTeX 链路仅显示占位）}}\\par\\medskip";

namespace {

// Names that must never reach TeX from a text the program did not write, in the order they
// are reported: reading and writing files and asking about them, pictures and driver commands
// that open any path, and the means of building a name or changing how characters are read,
// which would hide any of these from the scan.
// clang-format off
constexpr std::string_view kUnsafePrimitives[] = {
    // files read, written or asked about
    "input", "@@input", "@input", "@iinput", "openout", "write", "closeout", "include",
    "includeonly", "openin", "read", "readline", "InputIfFileExists", "IfFileExists",
    "@iffileonpath", "import", "subimport", "inputfrom", "subinputfrom", "includefrom",
    "subincludefrom", "lstinputlisting", "verbatiminput", "VerbatimInput", "BVerbatimInput",
    "LVerbatimInput", "inputminted", "filesize", "pdffilesize", "filemoddate", "pdffilemoddate",
    "filedump", "pdffiledump", "mdfivesum", "pdfmdfivesum",
    // pictures and driver commands that open any path
    "XeTeXpicfile", "XeTeXpdffile", "XeTeXpdfpagecount", "special", "attachfile",
    "textattachfile", "embedfile",
    // names built from text, characters read otherwise
    "scantokens", "csname", "primitive", "UseName", "ExpandArgs", "@nameuse", "csuse", "letcs",
    "csletcs", "ExplSyntaxOn", "ProvidesExplPackage", "ProvidesExplClass", "ProvidesExplFile",
    "endlinechar", "lccode", "uccode", "XeTeXinputencoding", "XeTeXdefaultencoding",
    "XeTeXinputnormalization"};
// clang-format on

// What can make "%" an ordinary character, so that TeX reads on where a comment seemed to
// begin: verbatim commands and environments, URLs, category changes, and commands defined
// with verbatim arguments.
// clang-format off
constexpr std::string_view kPercentOrdinaryCommands[] = {
    "verb", "Verb", "lstinline", "mintinline", "url", "path", "href", "nolinkurl", "catcode",
    "@makeother", "dospecials", "@sanitize", "MakeShortVerb", "DefineShortVerb", "shortverb",
    "SaveVerb", "NewDocumentCommand", "RenewDocumentCommand", "ProvideDocumentCommand",
    "DeclareDocumentCommand", "NewDocumentEnvironment", "RenewDocumentEnvironment",
    "ProvideDocumentEnvironment", "DeclareDocumentEnvironment"};
constexpr std::string_view kPercentOrdinaryEnvironments[] = {
    "verbatim", "Verbatim", "BVerbatim", "LVerbatim", "lstlisting", "minted", "alltt"};
// clang-format on

// Commands whose braced argument names a picture file or folder.
constexpr std::string_view kPictureCommands[] = {"includegraphics", "graphicspath"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
};

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

// The group whose "{" is at `open`; returns the offset just after its "}".
std::expected<std::size_t, AppError> read_brace_group(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '{')
      return std::unexpected(
          exam_error("E-CMD-PARSE", fmt::format("\\kovrinq 参数含嵌套 {{}} (byte {})", i)));
    if (c == '}') {
      const std::string_view content = s.substr(open + 1, i - open - 1);
      if (!is_valid_utf8(content))
        return std::unexpected(exam_error(
            "E-CMD-PARSE",
            fmt::format("\\kovrinq 参数非 UTF-8: invalid utf-8 sequence at byte {}", open + 1)));
      return i + 1;
    }
  }
  return std::unexpected(
      exam_error("E-CMD-PARSE", fmt::format("\\kovrinq 参数未闭合 (start byte {})", open)));
}

std::expected<std::vector<Range>, AppError> locate_references(std::string_view blanked) {
  constexpr std::string_view kWord = "\\kovrinq";
  std::vector<Range> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = blanked.find(kWord, at);
    if (found == std::string_view::npos) return out;
    std::size_t i = found + kWord.size();
    if (i < blanked.size() && is_ascii_letter(blanked[i])) {
      at = found + 1;
      continue;
    }
    i = skip_blanks(blanked, i);
    if (i >= blanked.size() || blanked[i] != '{')
      return std::unexpected(
          exam_error("E-CMD-PARSE", fmt::format("\\kovrinq 后未找到 {{ at byte {}", found)));
    auto after_id = read_brace_group(blanked, i);
    if (!after_id) return std::unexpected(std::move(after_id.error()));
    i = skip_blanks(blanked, *after_id);
    if (i >= blanked.size() || blanked[i] != '{')
      return std::unexpected(exam_error(
          "E-CMD-PARSE", fmt::format("\\kovrinq 后未找到 score {{ at byte {}", *after_id)));
    auto after_score = read_brace_group(blanked, i);
    if (!after_score) return std::unexpected(std::move(after_score.error()));
    out.push_back({found, *after_score});
    at = *after_score;
  }
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of `n` lowercase hexadecimal digits at `at`, when they are all there.
std::optional<char32_t> lower_hex_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_lower_hex(s[i])) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(s[i] <= '9' ? s[i] - '0' : s[i] - 'a' + 10);
  }
  return value;
}

// `text` as TeX reads it: each "^^" form (XeTeX's "^^^^^^" with six and "^^^^" with four
// lowercase hexadecimal digits, "^^" with two, "^^" with one character below 128) replaced by
// the character it stands for, which is read again as TeX reads it again ("^^5e^5c" is a
// backslash). Every replacement is shorter than what it replaces.
std::string decode_caret_forms(std::string_view text) {
  std::string s(text);
  std::size_t i = 0;
  while (i + 2 < s.size()) {
    if (s[i] != '^' || s[i + 1] != '^') {
      ++i;
      continue;
    }
    std::size_t run = 2;
    while (i + run < s.size() && s[i + run] == '^') ++run;
    std::optional<char32_t> cp;
    std::size_t used = 0;
    if (run >= 6 && (cp = lower_hex_at(s, i + 6, 6)) && *cp <= 0x10FFFF) {
      used = 12;
    } else if (run >= 4 && (cp = lower_hex_at(s, i + 4, 4))) {
      used = 8;
    } else if ((cp = lower_hex_at(s, i + 2, 2))) {
      used = 4;
    } else if (const auto c = static_cast<unsigned char>(s[i + 2]); c < 0x80) {
      cp = c < 0x40 ? c + 0x40 : c - 0x40;
      used = 3;
    } else {
      ++i;
      continue;
    }
    std::string replacement;
    append_utf8(replacement, *cp);
    s.replace(i, used, replacement);
  }
  return s;
}

// Where "\<name>" starts in `text` at or after `from`, not followed by an ASCII letter (which
// would make it a longer name).
std::size_t find_command(std::string_view text, std::string_view name, std::size_t from = 0) {
  for (std::size_t at = text.find('\\', from); at != std::string_view::npos;
       at = text.find('\\', at + 1)) {
    const std::size_t after = at + 1 + name.size();
    if (text.substr(at + 1, name.size()) == name &&
        (after >= text.size() || !is_ascii_letter(text[after])))
      return at;
  }
  return std::string_view::npos;
}

bool is_tex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_tex_spaces(std::string_view s, std::size_t at) {
  while (at < s.size() && is_tex_space(s[at])) ++at;
  return at;
}

// A number written out as TeX reads it (decimal digits, upper-case "hex, 'octal, or `c and `\c
// for a character's code), with `at` moved past it and its optional space. None for any other
// form, such as a register, a macro or a sign, whose value the scan cannot know; digits ending
// at a control sequence count only before \relax or \catcode, which end a number without
// expanding into more digits.
std::optional<long> read_literal_number(std::string_view s, std::size_t& at) {
  std::size_t i = skip_tex_spaces(s, at);
  if (i >= s.size()) return std::nullopt;
  long value = 0;
  if (s[i] == '`') {
    ++i;
    if (i < s.size() && s[i] == '\\') ++i;
    if (i >= s.size()) return std::nullopt;
    value = static_cast<long>(decode_utf8(s, i));
  } else {
    int base = 10;
    if (s[i] == '"' || s[i] == '\'') base = s[i++] == '"' ? 16 : 8;
    const std::size_t digits = i;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0 || d >= base) break;
      value = value * base + d;
      if (value > 0x10FFFF) return std::nullopt;
    }
    if (i == digits) return std::nullopt;
    if (i < s.size() && s[i] == '\\') {
      std::size_t end = i + 1;
      while (end < s.size() && is_ascii_letter(s[end])) ++end;
      const std::string_view next = s.substr(i + 1, end - i - 1);
      if (next != "relax" && next != "catcode") return std::nullopt;
    }
  }
  if (i < s.size() && is_tex_space(s[i])) ++i;
  at = i;
  return value;
}

// Whether giving `ch` category `value` leaves the characters the scan relies on as it reads
// them: only "\" an escape character, only "^" a superscript, only "~" active, and ASCII
// letters letters (with "@" and characters beyond ASCII the only other letters).
bool is_harmless_catcode(long ch, long value) {
  if (ch < 0x80 && is_ascii_letter(static_cast<char>(ch))) return value == 11;
  switch (value) {
    case 0:
      return ch == '\\';
    case 7:
      return ch == '^';
    case 11:
      return ch == '@' || ch >= 0x80;
    case 13:
      return ch == '~';
    default:
      return value > 0 && value <= 15;
  }
}

// Whether every \catcode of `text` is a written-out assignment that is harmless.
bool catcodes_are_harmless(std::string_view text) {
  for (std::size_t at = find_command(text, "catcode"); at != std::string_view::npos;
       at = find_command(text, "catcode", at + 1)) {
    std::size_t i = at + 1 + std::string_view("catcode").size();
    const auto ch = read_literal_number(text, i);
    if (!ch) return false;
    i = skip_tex_spaces(text, i);
    if (i < text.size() && text[i] == '=') ++i;
    const auto value = read_literal_number(text, i);
    if (!value || !is_harmless_catcode(*ch, *value)) return false;
  }
  return true;
}

// The offset just after the group whose "{" (or "[" for `open`) is at `at`, nesting counted;
// npos when it does not close.
std::size_t group_end(std::string_view s, std::size_t at, char open, char close) {
  int depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == open) {
      ++depth;
    } else if (s[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether a written-out picture path could name a file outside the library: absolute, in the
// home folder, on a drive, or climbing out with "..". A path that starts with a macro is left
// to TeX, which reads pictures only where it may read files.
bool leaves_the_library(std::string_view path) {
  path = trim(path);
  if (path.starts_with('"')) path.remove_prefix(1);
  if (path.empty() || path.front() == '\\') return false;
  if (path.front() == '/' || path.front() == '~') return true;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (trim(path.substr(start, end - start)) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether some \<command>'s braced path argument (every inner group of \graphicspath's)
// leaves the library.
bool names_path_outside(std::string_view text, std::string_view command) {
  for (std::size_t at = find_command(text, command); at != std::string_view::npos;
       at = find_command(text, command, at + 1)) {
    std::size_t i = at + 1 + command.size();
    if (i < text.size() && text[i] == '*') ++i;
    i = skip_tex_spaces(text, i);
    while (i < text.size() && text[i] == '[') {
      i = group_end(text, i, '[', ']');
      if (i == std::string_view::npos) return false;
      i = skip_tex_spaces(text, i);
    }
    if (i >= text.size() || text[i] != '{') continue;
    const std::size_t end = group_end(text, i, '{', '}');
    if (end == std::string_view::npos) return false;
    const std::string_view arg = text.substr(i + 1, end - i - 2);
    if (command != "graphicspath") {
      if (leaves_the_library(arg)) return true;
      continue;
    }
    for (std::size_t j = arg.find('{'); j != std::string_view::npos; j = arg.find('{', j)) {
      const std::size_t inner_end = group_end(arg, j, '{', '}');
      if (inner_end == std::string_view::npos) break;
      if (leaves_the_library(arg.substr(j + 1, inner_end - j - 2))) return true;
      j = inner_end;
    }
  }
  return false;
}

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether something in `text` can make "%" ordinary; then comments are read as well.
bool may_read_past_percent(std::string_view text) {
  for (std::string_view name : kPercentOrdinaryCommands) {
    if (find_command(text, name) != std::string_view::npos) return true;
  }
  for (std::string_view env : kPercentOrdinaryEnvironments) {
    for (std::size_t at = find_command(text, "begin"); at != std::string_view::npos;
         at = find_command(text, "begin", at + 1)) {
      std::size_t i = skip_tex_spaces(text, at + 6);
      if (i < text.size() && text[i] == '{' && text.substr(i + 1).starts_with(env)) return true;
    }
  }
  return false;
}

std::string answers_heading(std::size_t n, std::int32_t score) {
  return fmt::format("\\par\\noindent\\textbf{{第 {} 题（{} 分）}}\\par\n", n, score);
}

}  // namespace

std::optional<std::string> find_unsafe_tex_primitive(std::string_view text) {
  std::string seen = decode_caret_forms(
      text.find('\r') != std::string_view::npos ? normalise_line_ends(text) : std::string(text));
  if (!may_read_past_percent(seen)) seen = blank_tex_comments(seen);
  for (std::string_view name : kUnsafePrimitives) {
    if (find_command(seen, name) != std::string::npos) return std::string(name);
  }
  if (!catcodes_are_harmless(seen)) return std::string("catcode");
  for (std::string_view name : kPictureCommands) {
    if (names_path_outside(seen, name)) return std::string(name);
  }
  return std::nullopt;
}

std::string unsafe_tex_error(std::string_view what, std::string_view primitive) {
  return fmt::format(
      "E-RENDER-UNSAFE-TEX: {} 含文件读写原语 \\{}，出于安全拒绝装配。题目内容只应包含排版内容，"
      "不应读写外部文件；请移除该原语或改用受管资源。",
      what, primitive);
}

AppError unsafe_tex_app_error(std::string_view what, std::string_view primitive) {
  // The refusal's code is part of its text, which also goes to AI repair prompts and figure
  // diagnostics as written; the interface has always received it as an "E-CMD-IO" detail.
  return command_error("E-CMD-IO", "errors.cmd.io", unsafe_tex_error(what, primitive));
}

std::expected<void, AppError> find_unsafe_exam_texts(
    const ExamPlan& plan, const std::optional<std::string>& raw_preamble) {
  const auto check = [](std::string_view what,
                        std::string_view text) -> std::expected<void, AppError> {
    if (auto bad = find_unsafe_tex_primitive(text))
      return std::unexpected(unsafe_tex_app_error(what, *bad));
    return {};
  };
  if (auto ok = check("试卷名称", plan.name); !ok) return ok;
  if (auto ok = check("试卷科目", plan.subject); !ok) return ok;
  if (plan.notice) {
    if (auto ok = check("试卷注意事项", *plan.notice); !ok) return ok;
  }
  for (std::size_t i = 0; i < plan.groups.size(); ++i) {
    const ExamGroup& g = plan.groups[i];
    if (auto ok = check(fmt::format("第 {} 大题的标题", i + 1), g.title); !ok) return ok;
    if (g.instruction) {
      if (auto ok = check(fmt::format("第 {} 大题的说明", i + 1), *g.instruction); !ok) return ok;
    }
  }
  if (raw_preamble) {
    if (auto ok = check("排版模板的 rawPreamble", *raw_preamble); !ok) return ok;
  }
  return {};
}

std::string answer_appendix_tex(const std::vector<AnswerBlock>& blocks) {
  std::string out;
  for (const AnswerBlock& b : blocks) {
    out += "\\par\\noindent\\textbf{";
    out += escape_latex_text(b.label);
    out += "}\\par\n";
    out += b.body;
    out += "\n\\par\\medskip\n";
  }
  return out;
}

namespace {

// `p` made absolute and normal, without a trailing separator.
fs::path absolute_normal(const fs::path& p, std::error_code& ec) {
  fs::path out = fs::absolute(p, ec).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

bool is_under(const fs::path& relative) { return !relative.empty() && *relative.begin() != ".."; }

}  // namespace

std::expected<std::string, AppError> question_graphicspath_group(const fs::path& library_root,
                                                                 const fs::path& source_path,
                                                                 std::string_view body,
                                                                 PaperPictures* pictures) {
  const fs::path folder = source_path.parent_path();
  if (folder.empty()) return std::unexpected(exam_error("E-CMD-PARSE", "题源缺少父目录"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("读取题源目录失败: {}", ec.message())));
  // As written first, so that a folder reached through a link inside the library keeps its
  // place there; TeX reads the library only by names relative to it.
  std::error_code folder_ec, root_ec;
  fs::path relative =
      absolute_normal(folder, folder_ec).lexically_relative(absolute_normal(library_root, root_ec));
  if (folder_ec || root_ec || !is_under(relative)) {
    const fs::path canonical_root = fs::canonical(library_root, ec);
    relative = ec ? fs::path() : canonical.lexically_relative(canonical_root);
  }
  if (!is_under(relative))
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("题源目录 {} 不在题库 {} 内，无法读取其中的图片",
                                              path_text(folder), path_text(library_root))));
  std::string text = relative == "." ? std::string() : path_text(relative) + "/";
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.find_first_of(std::string_view("\0\n\r{}", 5)) != std::string::npos)
    return std::unexpected(exam_error("E-CMD-PARSE", "题源目录包含 LaTeX 不支持的路径字符"));
  // "%", "#" and "^" are made ordinary characters while the path is read: \detokenize would
  // double a parameter "#", and "^^" forms would be read as other characters (a "^^7d" as
  // the group's end).
  // The question's folder first, so that every reference reads as it always has; then its
  // assets folder, where the editor puts the pictures it adds and where every screen finds a
  // picture named bare.
  std::string out =
      "\\begingroup\n\\catcode37=12\\catcode35=12\\catcode94=12\\relax\n"
      "\\graphicspath{{\\detokenize{";
  out += text;
  out += "}}{\\detokenize{";
  out += text;
  out += "assets/}}}\n\\catcode37=14\\catcode35=6\\catcode94=7\\relax\n";
  if (pictures != nullptr) {
    auto handed = pictures->hand_over(body, folder);
    if (!handed) return std::unexpected(std::move(handed.error()));
    out += *handed;
  } else {
    out += body;
  }
  out += "\n\\endgroup\n";
  return out;
}

std::string replace_kvqtypst_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "\\begin{kvqtypst}";
  constexpr std::string_view kEnd = "\\end{kvqtypst}";
  if (text.find(kBegin) == std::string_view::npos) return std::string(text);
  const std::string blanked = blank_tex_comments(text);
  std::string out;
  std::size_t p = 0;
  while (true) {
    const std::size_t begin = blanked.find(kBegin, p);
    if (begin == std::string::npos) {
      out.append(text.substr(p));
      return out;
    }
    out.append(text.substr(p, begin - p));
    out.append(kTypstPlaceholderBox);
    const std::size_t end = blanked.find(kEnd, begin + kBegin.size());
    if (end == std::string::npos) return out;
    p = end + kEnd.size();
  }
}

namespace {

// A question's bytes [start, end) in the text it was written to.
struct ByteSpan {
  std::size_t index = 0;  // into the resolved questions
  std::size_t number = 0;
  std::size_t start = 0, end = 0;
};

// The spans of `text` as lines.
std::vector<QuestionTexLines> lines_of(std::string_view text, const std::vector<ByteSpan>& spans,
                                       const std::vector<ResolvedQuestion>& resolved) {
  const LineIndex lines(text);
  std::vector<QuestionTexLines> out;
  for (const ByteSpan& s : spans) {
    // The text ends with its line feed: its last line is the one before it.
    const std::size_t last_byte = s.end > s.start ? s.end - 1 : s.end;
    out.push_back(
        {resolved[s.index].qid, s.number, lines.line_of(s.start), lines.line_of(last_byte)});
  }
  return out;
}

}  // namespace

std::string question_folder_text(const fs::path& library_root, const fs::path& source_path) {
  std::error_code a, b;
  const fs::path rel = fs::absolute(source_path.parent_path(), a)
                           .lexically_normal()
                           .lexically_relative(fs::absolute(library_root, b).lexically_normal());
  if (a || b) return {};
  return rel.generic_string();
}

AppError placed_picture_refusal(AppError error, json::Object place) {
  auto* command = std::get_if<AppError::Command>(&error.value);
  if (command == nullptr || command->context.find("picture") == nullptr) return error;
  json::Object& context = command->context.as_object();
  for (json::Member& m : place) context.push_back(std::move(m));
  return error;
}

const QuestionTexLines* question_at_tex_line(const std::vector<QuestionTexLines>& places,
                                             std::size_t line) {
  for (const QuestionTexLines& p : places)
    if (p.first_line <= line && line <= p.last_line) return &p;
  return nullptr;
}

std::expected<std::string, AppError> expand_exam_tex(
    std::string_view exam_source, std::size_t question_ref_count,
    const std::vector<ResolvedQuestion>& resolved, ExamVariant variant,
    const fs::path& library_root, std::vector<QuestionTexLines>* places, PaperPictures* pictures) {
  if (question_ref_count != resolved.size())
    return std::unexpected(exam_error(
        "E-CMD-PARSE", fmt::format("expand_exam_tex: qrefs.len()={} 与 resolved.len()={} 不一致",
                                   question_ref_count, resolved.size())));
  const std::string blanked = blank_tex_comments(exam_source);
  auto ranges = locate_references(blanked);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  if (ranges->size() != question_ref_count)
    return std::unexpected(exam_error(
        "E-CMD-PARSE", fmt::format("expand_exam_tex: scan ranges={} 与 resolved={} 不一致",
                                   ranges->size(), question_ref_count)));
  std::string out;
  out.reserve(exam_source.size() * 4);
  std::string appendix;
  std::vector<ByteSpan> spans, appendix_spans;
  std::size_t n = 0;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < ranges->size(); ++k) {
    const Range& range = (*ranges)[k];
    const ResolvedQuestion& q = resolved[k];
    out.append(exam_source.substr(copied, range.start - copied));
    copied = range.end;
    ++n;
    if (!q.source_path) {
      out += "\\kovrinmissing{" + q.qid + "}\n";
      continue;
    }
    auto bytes = read_file_bytes(*q.source_path);
    if (!bytes)
      return std::unexpected(exam_error(
          "E-CMD-IO",
          fmt::format("读题源 {} 失败: {}", path_text(*q.source_path), bytes.error().message())));
    if (!is_valid_utf8(*bytes))
      return std::unexpected(
          exam_error("E-CMD-IO", fmt::format("读题源 {} 失败: stream did not contain valid UTF-8",
                                             path_text(*q.source_path))));
    std::string_view raw = *bytes;
    while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    const std::string text = crlf_to_lf(raw);
    if (auto bad = find_unsafe_tex_primitive(text))
      return std::unexpected(unsafe_tex_app_error(fmt::format("题目 {} 的源码", q.qid), *bad));
    if (is_blank(strip_meta_block(text)))
      return std::unexpected(exam_error("E-CMD-PARSE", fmt::format("题目 {} 没有题目内容", q.qid)));
    auto projection = project_answers(text);
    if (!projection)
      return std::unexpected(exam_error(
          "E-CMD-PARSE", fmt::format("题目 {} 答案投影失败: {}", q.qid, projection.error())));
    const std::string answers = replace_kvqtypst_blocks(answer_appendix_tex(projection->blocks));
    // Where the question stands, for a picture of it the paper cannot print.
    const auto place = [&] {
      return json::Object{{"qid", q.qid},
                          {"number", static_cast<std::uint64_t>(n)},
                          {"folder", question_folder_text(library_root, *q.source_path)}};
    };
    // A question's place starts at its group, not at the line before it: TeX reads that line
    // ahead while it finishes what precedes (an optional argument's look-ahead), and reports
    // an error there on it.
    if (variant == ExamVariant::AnswersOnly) {
      out += answers_heading(n, q.score);
      const std::size_t start = out.size();
      auto group = question_graphicspath_group(library_root, *q.source_path, answers, pictures);
      if (!group) return std::unexpected(placed_picture_refusal(std::move(group.error()), place()));
      out += *group;
      spans.push_back({k, n, start, out.size()});
      continue;
    }
    out += fmt::format("\\kovrinqbegin{{{}}}{{{}}}\n", q.qid, q.score);
    std::string body = fmt::format("\\examsetup{{question/index={}}}\n", n);
    body += projection->source;
    if (variant == ExamVariant::Teacher) {
      body += "\n";
      body += answers;
    }
    auto group = question_graphicspath_group(library_root, *q.source_path,
                                             replace_kvqtypst_blocks(body), pictures);
    if (!group) return std::unexpected(placed_picture_refusal(std::move(group.error()), place()));
    const std::size_t start = out.size();
    out += *group;
    out += "\\kovrinqend{}\n";
    spans.push_back({k, n, start, out.size()});
    if (variant == ExamVariant::Mixed) {
      appendix += answers_heading(n, q.score);
      const std::size_t answer_start = appendix.size();
      auto answer_group =
          question_graphicspath_group(library_root, *q.source_path, answers, pictures);
      if (!answer_group)
        return std::unexpected(placed_picture_refusal(std::move(answer_group.error()), place()));
      appendix += *answer_group;
      appendix_spans.push_back({k, n, answer_start, appendix.size()});
    }
  }
  out.append(exam_source.substr(copied));
  if (variant == ExamVariant::Mixed && !appendix.empty()) {
    const std::string blanked_out = blank_tex_comments(out);
    const std::size_t end = blanked_out.rfind("\\end{document}");
    if (end == std::string::npos)
      return std::unexpected(exam_error("E-CMD-PARSE", "mixed 试卷缺少 \\end{document}"));
    const std::string head = "\n\\clearpage\n\\section*{参考答案与解析}\n";
    out.insert(end, head + appendix + "\n");
    // Only the questions' own places lie before \end{document}; the appendix follows them.
    for (ByteSpan s : appendix_spans) {
      s.start += end + head.size();
      s.end += end + head.size();
      spans.push_back(s);
    }
  }
  if (places) *places = lines_of(out, spans, resolved);
  return out;
}

}  // namespace kovrin::app
