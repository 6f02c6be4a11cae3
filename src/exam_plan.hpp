// Exam plans: the validated plan record, its checks, exam and document ids, the LaTeX
// preamble and the exam source that the exam renderer reads back.
//
//   if (auto ok = kovrin::validate_exam_plan(plan); !ok)
//     report(join(ok.error(), "; "));
//   std::string src = kovrin::write_exam_source(plan, kovrin::exam_preamble_tex(layout),
//                                               kovrin::format_rfc3339_utc(now), "standard");
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

// Which paper is produced.
enum class ExamVariant { Student, Teacher, AnswersOnly, Mixed };

// "student", "teacher", "answers_only" or "mixed": the variant's text in the exam source.
std::string_view exam_variant_source_text(ExamVariant v) noexcept;

struct ExamItem {
  std::string qid;
  std::int32_t score = 0;
  std::int32_t spacing_after_mm = 0;  // blank space after the question; valid 0..=100

  friend bool operator==(const ExamItem&, const ExamItem&) = default;
};

struct ExamGroup {
  std::string title;
  std::vector<ExamItem> items;
  std::optional<std::string> instruction;  // LaTeX source

  friend bool operator==(const ExamGroup&, const ExamGroup&) = default;
};

struct ExamPlan {
  std::string name;
  std::string subject;
  std::int32_t total_score = 0;
  ExamVariant variant = ExamVariant::Student;
  std::vector<ExamGroup> groups;
  std::optional<std::string> exam_id;
  std::optional<std::int32_t> duration_min;
  std::optional<std::string> exam_date;  // free text, used unchanged
  bool allow_missing = false;
  std::optional<std::string> notice;         // LaTeX source on one line
  std::optional<std::string> template_name;  // layout template
};

// Input of exam_preamble_tex, filled from the chosen layout template.
struct ExamPreambleLayout {
  std::string zihao;                        // font-size option of the document class
  std::optional<std::string> raw_preamble;  // replaces the generated preamble
  bool a3_paper = false;
  bool sealline = false;
};

// Checks a plan. Success, or every problem in check order as "[E_CMD_PARSE] …" messages:
// exam id, name (1..=200 characters, no line break), notice, subject, exam date (no line
// break), total score, groups, template, then per group its title and instruction (no line
// break), its items (qid rule, repetition, score, spacing), and finally the score sum.
std::expected<void, std::vector<std::string>> validate_exam_plan(const ExamPlan& plan);

// Success when `id` has 1..=64 bytes of [a-z0-9-]; else the message
// "[E_CMD_PARSE] exam_id <quoted id> 非法，允许 [a-z0-9-] 长度 1..=64".
std::expected<void, std::string> validate_exam_id(std::string_view id);

// "<slug>-<6 base-36 digits>": the slug of `name`, else of `fallback`, else "exam"; the
// digits are `number` in base 36, zero-padded or cut to its last six. The slug is shortened
// (without leaving a trailing "-") so that the id always passes validate_exam_id.
std::string derive_exam_id(std::string_view name, std::string_view fallback, std::uint64_t number);

// The LaTeX preamble of an exam source; always ends with a line feed.
std::string exam_preamble_tex(const ExamPreambleLayout& layout);

// The exam source of a plan: the "%%KOVRIN-EXAM-META" block, `preamble`, the header
// macros, one "\kovringroup" line per group and one "\kovrinq{qid}{score}" line per item.
// Checks nothing: callers validate the plan first. `title_preset` "compact" or "minimal"
// wraps the header in a smaller font; any other text leaves it as it is.
std::string write_exam_source(const ExamPlan& plan, std::string_view preamble,
                              std::string_view created_at, std::string_view title_preset);

// True when `id` has 1..=64 bytes and only a-z, 0-9 and "-" (the rule for exam, document
// and question ids in plans).
bool is_plan_id(std::string_view id) noexcept;

// The quoted form used in plan messages: between double quotes, `"` and `\` escaped with a
// backslash, tab, CR, LF and NUL as \t \r \n \0, other control, format, separator (except
// U+0020), private-use, surrogate-range and unassigned characters as \u{hex}, everything
// else (CJK included) unchanged. An invalid UTF-8 byte becomes U+FFFD.
std::string quote_plan_value(std::string_view s);

}  // namespace kovrin
