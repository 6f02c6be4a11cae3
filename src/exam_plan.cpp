/*
 * Turns an exam plan into a LaTeX source in separate steps: checking the plan, building a
 * preamble, and writing the document with its META block. Checking collects all problems instead
 * of stopping at the first, whereas the writer checks nothing and copies most texts verbatim, so
 * the line-break checks are what keep the line structure of its output intact. The preamble text
 * is handed to the writer by the caller. Ids built by derive_exam_id follow the same rule that
 * is_plan_id enforces.
 */
#include "src/exam_plan.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <limits>
#include <set>

#include "base/text.hpp"
#include "src/meta_scalar.hpp"
#include "src/slug.hpp"

namespace kovrin {

namespace {

// Ends in a space so that messages can be appended directly.
constexpr std::string_view kParse = "[E_CMD_PARSE] ";

// A lone CR counts as a break too, not only LF.
bool has_line_break(std::string_view s) noexcept {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool is_id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_template_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Characters that the quoted form writes as \u{…} rather than as themselves.
bool is_non_printable(char32_t cp) noexcept {
  // U+0020 is itself a space separator, so it must be let through before the category test; U+3000
  // gets no such exception and is escaped.
  if (cp == U' ') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2147483647 + 1 stays
// 2147483647.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

void append_line(std::string& out, std::string_view a, std::string_view b = {}) {
  out.append(a);
  out.append(b);
  out.push_back('\n');
}

}  // namespace

std::string_view exam_variant_source_text(ExamVariant v) noexcept {
  switch (v) {
    case ExamVariant::Student:
      return "student";
    case ExamVariant::Teacher:
      return "teacher";
    case ExamVariant::AnswersOnly:
      return "answers_only";
    case ExamVariant::Mixed:
      return "mixed";
  }
  // Reached only for a value outside the enumerators; leaving out a default lets compilers warn
  // when a new one is not handled.
  return "student";
}

bool is_plan_id(std::string_view id) noexcept {
  // Length is in bytes, and the bytes of non-ASCII characters fail the test below.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!is_id_char(c)) return false;
  return true;
}

std::string quote_plan_value(std::string_view s) { return debug_quoted(s, is_non_printable); }

std::expected<void, std::string> validate_exam_id(std::string_view id) {
  if (is_plan_id(id)) return {};
  return std::unexpected(
      fmt::format("{}exam_id {} 非法，允许 [a-z0-9-] 长度 1..=64", kParse, quote_plan_value(id)));
}

std::expected<void, std::vector<std::string>> validate_exam_plan(const ExamPlan& plan) {
  std::vector<std::string> errs;
  auto add = [&errs](std::string msg) { errs.push_back(fmt::format("{}{}", kParse, msg)); };

  if (plan.exam_id) {
    // The message already carries the prefix, so it bypasses `add`, which would write it twice.
    if (auto r = validate_exam_id(*plan.exam_id); !r) errs.push_back(std::move(r.error()));
  }
  // Counted in characters: 200 CJK characters take 600 bytes and still pass.
  const std::size_t name_chars = utf8_char_count(plan.name);
  if (name_chars < 1 || name_chars > 200) add("name 必须非空且 ≤ 200 字符");
  if (has_line_break(plan.name)) add("name 不能含换行");
  if (plan.notice && has_line_break(*plan.notice))
    add("notice 不能含换行（多行用 LaTeX \"\\\\\" 表达）");
  if (plan.subject.empty()) {
    add("subject 必须非空");
  } else if (has_line_break(plan.subject)) {
    add("subject 不能含换行");
  }
  // The date goes into the META block as is; a line break would end its line there.
  if (plan.exam_date && has_line_break(*plan.exam_date)) add("exam_date 不能含换行");
  if (plan.total_score < 1) add("total_score 必须 ≥ 1");
  if (plan.groups.empty()) add("groups 至少 1 个");
  if (plan.template_name) {
    const std::string& t = *plan.template_name;
    if (t.empty() || t.size() > 64) {
      add("template 长度必须 1..=64");
    } else {
      for (char c : t) {
        if (!is_template_char(c)) {
          add(fmt::format("template {} 非法字符集,允许 [a-zA-Z0-9_-]", quote_plan_value(t)));
          break;
        }
      }
    }
  }

  // Views into the qids of `plan`, which does not change during the check.
  std::set<std::string_view> seen;
  std::int32_t sum = 0;
  for (const ExamGroup& g : plan.groups) {
    // Title and instruction share the "\kovringroup" line with nothing after them; a line
    // break would let the rest pass for a line of its own, such as a "\kovrinq" line.
    if (has_line_break(g.title))
      add(fmt::format("group {} title 不能含换行", quote_plan_value(g.title)));
    if (g.instruction && has_line_break(*g.instruction))
      add(fmt::format("group {} instruction 不能含换行", quote_plan_value(g.title)));
    if (g.items.empty()) add(fmt::format("group {} items 至少 1 项", quote_plan_value(g.title)));
    for (const ExamItem& it : g.items) {
      if (!is_plan_id(it.qid)) add(fmt::format("qid {} 非法字符集", quote_plan_value(it.qid)));
      // Ids that broke the character rule are recorded too, so a second "Q" is reported as both
      // invalid and repeated.
      if (!seen.insert(it.qid).second)
        add(fmt::format("qid {} 在 plan 内重复出现", quote_plan_value(it.qid)));
      if (it.score < 0) add(fmt::format("item({}).score 必须 ≥ 0", it.qid));
      if (it.spacing_after_mm < 0 || it.spacing_after_mm > 100)
        add(fmt::format("item({}).spacing_after_mm 必须在 0..=100 之间", it.qid));
      // Negative scores are added as well, so scores -4 and 6 show a sum of 2 in the last message.
      sum = saturating_add(sum, it.score);
    }
  }
  // Without groups the sum would be 0 and differ from any valid total, repeating the problem
  // already reported for the groups.
  if (!plan.groups.empty() && sum != plan.total_score)
    add(fmt::format("分值不一致：items sum={} ≠ total_score={}", sum, plan.total_score));

  if (errs.empty()) return {};
  return std::unexpected(std::move(errs));
}

std::string derive_exam_id(std::string_view name, std::string_view fallback, std::uint64_t number) {
  std::string slug = slugify(name);
  if (slug.empty()) slug = slugify(fallback);
  if (slug.empty()) slug = "exam";
  // 36 becomes "10" and then "000010"; 36^6 becomes "1000000" and is cut to "000000", so numbers
  // 36^6 apart give the same digits.
  std::string digits = to_base36(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  if (digits.size() > 6) digits.erase(0, digits.size() - 6);
  // Ids are at most 64 bytes; a slug never starts with "-", so cutting it leaves at least one
  // character once a trailing "-" is dropped.
  constexpr std::size_t kMaxSlug = 64 - 1 - 6;
  if (slug.size() > kMaxSlug) {
    // For a slug of 56 letters, "-" and more letters, the cut keeps the dash as byte 57 and the
    // next line removes it.
    slug.resize(kMaxSlug);
    while (slug.back() == '-') slug.pop_back();
  }
  return slug + "-" + digits;
}

std::string exam_preamble_tex(const ExamPreambleLayout& layout) {
  // A raw preamble wins outright and the other layout fields have no effect. An empty one becomes
  // a single line feed.
  if (layout.raw_preamble) {
    std::string out = *layout.raw_preamble;
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
  }
  // On A3 the class option for A4 is left out and the size is set through \examsetup below.
  std::string out = fmt::format("\\documentclass[{}zihao={}]{{exam-zh}}\n",
                                layout.a3_paper ? "" : "a4paper, ", layout.zihao);
  out += "\\usepackage{kovrin-macros}\n";
  if (layout.a3_paper || layout.sealline) {
    out += "\\examsetup{\n";
    if (layout.a3_paper) out += "  page/size=a3paper,\n";
    if (layout.sealline) out += "  sealline/show=true,\n";
    out += "}\n";
  }
  return out;
}

std::string write_exam_source(const ExamPlan& plan, std::string_view preamble,
                              std::string_view created_at, std::string_view title_preset) {
  const std::string_view variant = exam_variant_source_text(plan.variant);
  std::string out;
  append_line(out, "%%KOVRIN-EXAM-META v=0.1");
  // The name and the notice are quoted here, while subject, date and creation time are written raw
  // and depend on holding no line break.
  append_line(out, "%% name: ", quote_meta_string(plan.name));
  append_line(out, "%% subject: ", plan.subject);
  append_line(out, "%% total_score: ", fmt::format("{}", plan.total_score));
  if (plan.exam_date) append_line(out, "%% exam_date: ", *plan.exam_date);
  if (plan.duration_min)
    append_line(out, "%% duration_min: ", fmt::format("{}", *plan.duration_min));
  if (plan.notice) append_line(out, "%% notice: ", quote_meta_string(*plan.notice));
  append_line(out, "%% variant: ", variant);
  append_line(out, "%% created_at: ", created_at);
  append_line(
      out, "%% template: ",
      plan.template_name ? std::string_view(*plan.template_name) : std::string_view("default"));
  append_line(out, "%%END-EXAM-META");
  append_line(out, "");
  // Unless empty, it must end in a line feed, or the first \providecommand would join its last
  // line. exam_preamble_tex sees to that.
  out.append(preamble);
  append_line(out, "\\providecommand{\\true}{\\ensuremath{\\checkmark}}");
  append_line(out, "\\providecommand{\\false}{\\ensuremath{\\times}}");
  // Escaped for the "_" of "answers_only", which becomes "answers\_only". In the format strings a
  // doubled brace prints as one.
  append_line(out, fmt::format("\\kovrinvariant{{{}}}", escape_latex_text(variant)));
  append_line(out, "\\examsetup{question/show-answer=false, solution/show-solution=hide}");
  append_line(out, fmt::format("\\kovrinname{{{}}}", plan.name));
  append_line(out, fmt::format("\\kovrinsubject{{{}}}", plan.subject));
  if (plan.exam_date) append_line(out, fmt::format("\\kovrinexamdate{{{}}}", *plan.exam_date));
  if (plan.duration_min)
    append_line(out, fmt::format("\\kovrinduration{{{}}}", *plan.duration_min));
  if (plan.notice) append_line(out, fmt::format("\\kovrinnotice{{{}}}", *plan.notice));
  append_line(out, fmt::format("\\kovrintotalscore{{{}}}", plan.total_score));
  append_line(out, "\\begin{document}");
  append_line(out, "");
  // The presets must match exactly; "Compact" leaves the header as it is.
  const bool grouped = title_preset == "compact" || title_preset == "minimal";
  if (grouped) {
    append_line(out, "\\begingroup");
    append_line(out, title_preset == "compact" ? "\\small" : "\\footnotesize");
  }
  append_line(out, "\\kovrinexamheader");
  // Closing the group right after the header keeps the smaller font out of the questions.
  if (grouped) append_line(out, "\\endgroup");
  for (std::size_t i = 0; i < plan.groups.size(); ++i) {
    const ExamGroup& g = plan.groups[i];
    append_line(out, "");
    std::string line = fmt::format("\\kovringroup{{{}}}{{{}}}", i, g.title);
    if (g.instruction) line += fmt::format("[{}]", *g.instruction);
    append_line(out, line);
    for (const ExamItem& it : g.items) {
      append_line(out, fmt::format("\\kovrinq{{{}}}{{{}}}", it.qid, it.score));
      if (it.spacing_after_mm > 0)
        append_line(out, fmt::format("\\vspace{{{}mm}}", it.spacing_after_mm));
    }
  }
  append_line(out, "");
  append_line(out, "\\end{document}");
  return out;
}

}  // namespace kovrin
