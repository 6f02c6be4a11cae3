#include "app/exam/exam_tex.hpp"

#include <fmt/format.h>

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

constexpr std::string_view kUnsafePrimitives[] = {
    "input",   "@@input", "@input",      "openout",           "write",  "closeout",
    "include", "includeonly", "openin",  "read",              "readline", "InputIfFileExists",
    "import",  "subimport",   "lstinputlisting", "verbatiminput"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
std::expected<std::size_t, std::string> read_brace_group(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '{')
      return std::unexpected(fmt::format("[E_CMD_PARSE] \\kovrinq 参数含嵌套 {{}} (byte {})", i));
    if (c == '}') {
      const std::string_view content = s.substr(open + 1, i - open - 1);
      if (!is_valid_utf8(content))
        return std::unexpected(
            fmt::format("[E_CMD_PARSE] \\kovrinq 参数非 UTF-8: invalid utf-8 sequence at byte {}",
                        open + 1));
      return i + 1;
    }
  }
  return std::unexpected(fmt::format("[E_CMD_PARSE] \\kovrinq 参数未闭合 (start byte {})", open));
}

std::expected<std::vector<Range>, std::string> locate_references(std::string_view blanked) {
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
      return std::unexpected(fmt::format("[E_CMD_PARSE] \\kovrinq 后未找到 {{ at byte {}", found));
    auto after_id = read_brace_group(blanked, i);
    if (!after_id) return std::unexpected(std::move(after_id.error()));
    i = skip_blanks(blanked, *after_id);
    if (i >= blanked.size() || blanked[i] != '{')
      return std::unexpected(
          fmt::format("[E_CMD_PARSE] \\kovrinq 后未找到 score {{ at byte {}", *after_id));
    auto after_score = read_brace_group(blanked, i);
    if (!after_score) return std::unexpected(std::move(after_score.error()));
    out.push_back({found, *after_score});
    at = *after_score;
  }
}

std::string answers_heading(std::size_t n, std::int32_t score) {
  return fmt::format("\\par\\noindent\\textbf{{第 {} 题（{} 分）}}\\par\n", n, score);
}

}  // namespace

std::optional<std::string> find_unsafe_tex_primitive(std::string_view text) {
  std::string normalised =
      text.find('\r') != std::string_view::npos ? normalise_line_ends(text) : std::string(text);
  const std::string blanked = blank_tex_comments(normalised);
  for (std::string_view name : kUnsafePrimitives) {
    const std::string needle = "\\" + std::string(name);
    std::size_t at = 0;
    while (true) {
      const std::size_t found = blanked.find(needle, at);
      if (found == std::string::npos) break;
      const std::size_t after = found + needle.size();
      if (after >= blanked.size() || !is_ascii_letter(blanked[after])) return std::string(name);
      at = after;
    }
  }
  return std::nullopt;
}

std::string unsafe_tex_error(std::string_view what, std::string_view primitive) {
  return fmt::format(
      "E-RENDER-UNSAFE-TEX: {} 含文件读写原语 \\{}，出于安全拒绝装配。题目内容只应包含排版内容，"
      "不应读写外部文件；请移除该原语或改用受管资源。",
      what, primitive);
}

std::expected<void, std::string> find_unsafe_exam_texts(
    const ExamPlan& plan, const std::optional<std::string>& raw_preamble) {
  const auto check = [](std::string_view what, std::string_view text)
      -> std::expected<void, std::string> {
    if (auto bad = find_unsafe_tex_primitive(text)) return std::unexpected(unsafe_tex_error(what, *bad));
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

std::expected<std::string, std::string> question_graphicspath_group(const fs::path& source_path,
                                                                    std::string_view body) {
  const fs::path folder = source_path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("[E_CMD_PARSE] 题源缺少父目录"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("[E_CMD_IO] 读取题源目录失败: {}", ec.message()));
  std::string text = path_text(canonical);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.find_first_of(std::string_view("\0\n\r{}", 5)) != std::string::npos)
    return std::unexpected(std::string("[E_CMD_PARSE] 题源目录包含 LaTeX 不支持的路径字符"));
  // "%" and "#" are made ordinary characters while the path is read: \detokenize would
  // double a parameter "#" and the path would name another folder.
  std::string out = "\\begingroup\n\\catcode37=12\\catcode35=12\\relax\n\\graphicspath{{\\detokenize{";
  out += text;
  out += "/}}}\n\\catcode37=14\\catcode35=6\\relax\n";
  out += body;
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

std::expected<std::string, std::string> expand_exam_tex(
    std::string_view exam_source, std::size_t question_ref_count,
    const std::vector<ResolvedQuestion>& resolved, ExamVariant variant) {
  if (question_ref_count != resolved.size())
    return std::unexpected(
        fmt::format("[E_CMD_PARSE] expand_exam_tex: qrefs.len()={} 与 resolved.len()={} 不一致",
                    question_ref_count, resolved.size()));
  const std::string blanked = blank_tex_comments(exam_source);
  auto ranges = locate_references(blanked);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  if (ranges->size() != question_ref_count)
    return std::unexpected(
        fmt::format("[E_CMD_PARSE] expand_exam_tex: scan ranges={} 与 resolved={} 不一致",
                    ranges->size(), question_ref_count));
  std::string out;
  out.reserve(exam_source.size() * 4);
  std::string appendix;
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
      return std::unexpected(fmt::format("[E_CMD_IO] 读题源 {} 失败: {}", path_text(*q.source_path),
                                         bytes.error().message()));
    if (!is_valid_utf8(*bytes))
      return std::unexpected(fmt::format("[E_CMD_IO] 读题源 {} 失败: stream did not contain valid UTF-8",
                                         path_text(*q.source_path)));
    std::string_view raw = *bytes;
    while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    const std::string text = crlf_to_lf(raw);
    if (auto bad = find_unsafe_tex_primitive(text))
      return std::unexpected(unsafe_tex_error(fmt::format("题目 {} 的源码", q.qid), *bad));
    if (is_blank(strip_meta_block(text)))
      return std::unexpected(fmt::format("[E_CMD_PARSE] 题目 {} 没有题目内容", q.qid));
    auto projection = project_answers(text);
    if (!projection)
      return std::unexpected(
          fmt::format("[E_CMD_PARSE] 题目 {} 答案投影失败: {}", q.qid, projection.error()));
    const std::string answers = replace_kvqtypst_blocks(answer_appendix_tex(projection->blocks));
    if (variant == ExamVariant::AnswersOnly) {
      out += answers_heading(n, q.score);
      auto group = question_graphicspath_group(*q.source_path, answers);
      if (!group) return std::unexpected(std::move(group.error()));
      out += *group;
      continue;
    }
    out += fmt::format("\\kovrinqbegin{{{}}}{{{}}}\n", q.qid, q.score);
    std::string body = fmt::format("\\examsetup{{question/index={}}}\n", n);
    body += projection->source;
    if (variant == ExamVariant::Teacher) {
      body += "\n";
      body += answers;
    }
    auto group = question_graphicspath_group(*q.source_path, replace_kvqtypst_blocks(body));
    if (!group) return std::unexpected(std::move(group.error()));
    out += *group;
    out += "\\kovrinqend{}\n";
    if (variant == ExamVariant::Mixed) {
      appendix += answers_heading(n, q.score);
      auto answer_group = question_graphicspath_group(*q.source_path, answers);
      if (!answer_group) return std::unexpected(std::move(answer_group.error()));
      appendix += *answer_group;
    }
  }
  out.append(exam_source.substr(copied));
  if (variant == ExamVariant::Mixed && !appendix.empty()) {
    const std::string blanked_out = blank_tex_comments(out);
    const std::size_t end = blanked_out.rfind("\\end{document}");
    if (end == std::string::npos)
      return std::unexpected(std::string("[E_CMD_PARSE] mixed 试卷缺少 \\end{document}"));
    out.insert(end, "\n\\clearpage\n\\section*{参考答案与解析}\n" + appendix + "\n");
  }
  return out;
}

}  // namespace kovrin::app
