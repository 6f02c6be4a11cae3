/*
 * Turns page texts into groups of numbered entries in two passes over the trimmed, non-empty
 * lines. The first pass records the pages on which short lines occur and whether an exercise
 * heading exists anywhere, because the second needs both facts before it can judge its first line.
 * In the second pass headings change the current side, chapter and section and leave a pending
 * heading, which the next accepted number turns into a new group. The order of tests matters:
 * section heading, chapter, kind heading, noise, inline answers, numbered entry, and last
 * continuation text.
 */
#include "app/answer_pairing/answer_reader.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "app/answer_pairing/pairing_keys.hpp"
#include "app/import_store/pattern.hpp"
#include "base/text.hpp"

namespace kovrin::app {

// The whitespace before the number belongs to the match, so in "1. A 2. C" the second item begins
// at offset 4 and the first answer ends there.
const ImportPattern& inline_answer_item_regex() {
  static const ImportPattern p(R"((?:^|\s)(\d{1,3})\s*[.．、]\s*)", "固定行内答案正则");
  return p;
}
// One "…" anywhere is enough, and so is whitespace plus one to three digits at the end: "习题 12"
// counts as a contents line, while "习题12" can still be a heading.
const ImportPattern& toc_line_regex() {
  static const ImportPattern p(R"(…|\.{3,}|·{3,}|(?:\s\d{1,3})$)", "固定目录行正则");
  return p;
}
const ImportPattern& page_number_line_regex() {
  static const ImportPattern p(R"(^(?:\d{1,4}|[IVXLivxl]{1,6}|-\s*\d{1,4}\s*-)$)", "固定页码正则");
  return p;
}
const ImportPattern& answer_heading_regex() {
  static const ImportPattern p(
      R"(^(?:[一二三四五六七八九十]{1,3}\s*[、.．]\s*)?(?:第\s*[0-9０-９一二三四五六七八九十百]{1,4}\s*[章节]\s*)?)"
      R"((?:(?:课后|本章|章末|综合|单元|附录)?\s*(?:习题|练习题?|思考题|测试题|试题|试卷|复习题|作业题?)\s*)"
      R"([0-9０-９A-Za-z一二三四五六七八九十]{0,3}\s*)?(?:参考答案|答案)(?:与解析|及解析|与提示|及提示|解析|详解)?\s*[:：]?$)",
      "固定答案标题正则");
  return p;
}
const ImportPattern& exercise_heading_regex() {
  static const ImportPattern p(
      R"(^(?:[一二三四五六七八九十]{1,3}\s*[、.．]\s*)?(?:第\s*\S{1,4}\s*[章节]\s*)?)"
      R"((?:课后|本章|章末|综合|单元)?(?:习题|练习题?|思考题|测试题|复习题|作业题?)\s*[0-9０-９A-Za-z一二三四五六七八九十]{0,3}$)",
      "固定习题标题正则");
  return p;
}
// The character after 章 must not be 节, so "第二章节" is no chapter heading.
const ImportPattern& chapter_heading_regex() {
  static const ImportPattern p(
      R"(^第\s*([0-9０-９]{1,3}|[一二三四五六七八九十百]{1,4})\s*章(?:\s|$|[^节]))",
      "固定章标题正则");
  return p;
}
const ImportPattern& paren_kind_heading_regex() {
  static const ImportPattern p(R"(^[（(]\s*([一二三四五六七八九十]{1,3})\s*[)）]\s*(.{0,60})$)",
                               "固定括号题型正则");
  return p;
}
// The title must contain 题, because ordinary sentences are numbered "一、" too; the parenthesised
// form above has no such condition.
const ImportPattern& kind_heading_regex() {
  static const ImportPattern p(R"(^([一二三四五六七八九十]{1,3})\s*[、.．]\s*(.{0,30}题.{0,40})$)",
                               "固定题型标题正则");
  return p;
}

namespace {

// Searched from the top and the first word found wins, so longer words must precede the ones they
// contain: "单项选择题" also contains "选择" and would become "choice" if that row came first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kKindWords{{
    {"填空", "fill"},      {"判断", "judge"},     {"是非", "judge"}, {"单项选择", "single"},
    {"单选", "single"},    {"多项选择", "multi"}, {"多选", "multi"}, {"不定项", "multi"},
    {"选择", "choice"},    {"问答", "short"},     {"简答", "short"}, {"思考", "short"},
    {"名词解释", "short"}, {"论述", "short"},     {"计算", "calc"},  {"解答", "calc"},
    {"应用", "calc"},      {"证明", "calc"},      {"设计", "calc"},
}};

// The digit check also turns away signs and fullwidth digits; a value too large for 32 bits yields
// nullopt through the from_chars error.
std::optional<std::uint32_t> ascii_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool matches(const ImportPattern& p, std::string_view s) { return p.find(s).has_value(); }

class Reader {
 public:
  AnswerSectionReader r;

  // False right after a switch of side, until the first entry of the new side has opened its
  // group.
  bool last_has_side() const { return !r.groups.empty() && r.groups.back().side == r.side; }

  // Returns false when the number does not belong to the run, and the caller then treats the line
  // as continuation text. Outside a section that is always so; inside one it happens when the mark
  // differs from the one that started the group, as with "1、" inside a "1." list. A pending
  // heading lifts this restriction, since a new group is due anyway.
  bool push(std::uint32_t number, std::string_view punct_text, std::uint32_t page,
            std::string_view text) {
    if (r.side == SectionSide::None) return false;
    const char punct = punct_text == "、" ? ',' : '.';
    if (!r.pending_heading && last_has_side() && r.groups.back().punct &&
        *r.groups.back().punct != punct)
      return false;
    // The heading is taken by value because callers pass strings living in pending_heading or in
    // groups, and the body resets the one and may reallocate the other. Chapter and section are
    // copied here, so later changes do not reach a group already open.
    auto open = [&](std::string heading) {
      r.groups.push_back(EntryGroup{.heading = std::move(heading),
                                    .entries = {},
                                    .chapter = r.chapter,
                                    .section = r.section,
                                    .punct = std::nullopt,
                                    .side = r.side});
      r.pending_heading.reset();
    };
    if (r.groups.empty()) {
      open(r.pending_heading.value_or(""));
    } else if (r.pending_heading) {
      open(*r.pending_heading);
    } else if (r.groups.back().side != r.side) {
      open("");
    } else if (number == 1 && !r.groups.back().entries.empty()) {
      // A number 1 without a new heading restarts the numbering, so the new group inherits the
      // previous heading.
      open(r.groups.back().heading);
    }
    EntryGroup& g = r.groups.back();
    if (!g.punct) g.punct = punct;
    g.entries.push_back(
        NumberedEntry{.text = std::string(trim(text)), .number = number, .page = page});
    return true;
  }
};

// The text is a view into the caller's page text, which must outlive the reading; what goes into
// the result is copied.
struct Line {
  std::string_view text;
  std::uint32_t page;
};

}  // namespace

// Folds fullwidth digits and tries a plain decimal first, with one optional leading '+', then
// falls back to Chinese numerals.
std::optional<std::uint32_t> parse_chapter_number(std::string_view text) {
  const std::string_view t = trim(text);
  std::string ascii;
  for (std::size_t pos = 0; pos < t.size();) {
    const char32_t c = decode_utf8(t, pos);
    if (c >= U'０' && c <= U'９')
      ascii.push_back(static_cast<char>('0' + (c - U'０')));
    else
      append_utf8(ascii, c);
  }
  if (ascii.empty()) return 0;
  if (auto v = ascii_u32(ascii.starts_with('+') ? std::string_view(ascii).substr(1) : ascii))
    return v;
  static constexpr std::u32string_view kDigits = U"零一二三四五六七八九";
  std::uint64_t sum = 0;
  std::uint64_t d = 0;
  for (std::size_t pos = 0; pos < t.size();) {
    const char32_t c = decode_utf8(t, pos);
    if (c == U'十' || c == U'百') {
      // A unit without a digit before it counts once, so "十" is 10. "二十三" gives 2*10, then 3 is
      // left in d and added at the end. A digit directly after another replaces it: "三五" is 5.
      sum += (d == 0 ? 1 : d) * (c == U'十' ? 10 : 100);
      d = 0;
    } else if (const std::size_t i = kDigits.find(c); i != std::u32string_view::npos) {
      d = i;
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(sum + d);
}

AnswerSectionReader read_answer_sections(const std::vector<PairingPage>& pages) {
  std::vector<Line> lines;
  for (const PairingPage& p : pages) {
    std::string_view rest = p.text;
    while (true) {
      const std::size_t lf = rest.find('\n');
      const std::string_view line = trim(rest.substr(0, lf));
      if (!line.empty()) lines.push_back({line, p.page});
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  Reader reader;
  AnswerSectionReader& r = reader.r;
  for (const Line& l : lines) {
    // Pages are kept in a set, so a line printed twice on one page counts once. Longer lines are
    // not recorded and therefore never count as repeated.
    if (utf8_char_count(l.text) <= 40) r.repeated_lines[std::string(l.text)].insert(l.page);
    if (!matches(toc_line_regex(), l.text) && matches(exercise_heading_regex(), l.text))
      r.has_exercise_headings = true;
  }
  auto repeated = [&](std::string_view s) {
    const auto it = r.repeated_lines.find(std::string(s));
    return it != r.repeated_lines.end() && it->second.size() >= 3;
  };

  for (const Line& l : lines) {
    const std::size_t n = utf8_char_count(l.text);
    const bool toc = matches(toc_line_regex(), l.text);
    // Runs before the line is classified, so noise lines mark their page too; the heading that
    // opens the answers has to add its own page below.
    if (r.side == SectionSide::Answer) r.answer_pages.insert(l.page);
    bool ordinary = n > 40 || toc;
    if (!ordinary) {
      std::optional<SectionSide> heading;
      if (!matches(numbered_line_regex(), l.text) && matches(answer_heading_regex(), l.text))
        heading = SectionSide::Answer;
      else if (matches(exercise_heading_regex(), l.text))
        heading = SectionSide::Question;
      if (heading) {
        // A repeated heading still opens its section the first time, or when the side changes.
        // Only while its own side is already active is it taken for a running header.
        if (!(r.side != SectionSide::None && r.side == *heading && repeated(l.text))) {
          r.side = *heading;
          r.section += 1;
          // An empty pending heading is not the same as none: it forces a new group and keeps the
          // lines before the first number from joining the previous entry.
          r.pending_heading = "";
        }
        if (*heading == SectionSide::Answer) {
          r.answer_pages.insert(l.page);
          if (auto m = chapter_heading_regex().find(l.text))
            if (auto v = parse_chapter_number(m->group(l.text, 1))) r.chapter = v;
        }
        continue;
      }
      if (repeated(l.text)) {
        ordinary = true;
      } else if (auto m = chapter_heading_regex().find(l.text)) {
        const std::optional<std::uint32_t> v = parse_chapter_number(m->group(l.text, 1));
        if (v && r.chapter != v) {
          // Highest chapter that already has questions. Within answers, a chapter above it starts
          // new questions if the text has no exercise headings; after questions of chapters 1 and
          // 2, "第1章" merely divides the answers.
          std::optional<std::uint32_t> maxq;
          for (const EntryGroup& g : r.groups)
            if (g.side == SectionSide::Question && g.chapter && (!maxq || *g.chapter > *maxq))
              maxq = g.chapter;
          r.chapter = v;
          auto start_questions = [&] {
            r.side = SectionSide::Question;
            r.section += 1;
            r.pending_heading = "";
          };
          if (r.side == SectionSide::None) {
            if (!r.has_exercise_headings) start_questions();
          } else if (r.side == SectionSide::Answer) {
            if (!r.has_exercise_headings && (!maxq || *v > *maxq))
              start_questions();
            else
              r.section += 1;
          }
        }
        continue;
      } else {
        ordinary = true;
      }
    }

    // An ordinary line.
    if (r.side != SectionSide::None && !toc && n <= 70) {
      // Tested before the repeated-line filter, so a heading such as "一、选择题" keeps working when it
      // appears on three or more pages.
      std::optional<ImportPattern::Match> m = paren_kind_heading_regex().find(l.text);
      if (!m) m = kind_heading_regex().find(l.text);
      if (m) {
        std::string_view title = m->group(l.text, 2);
        // Cuts off a remark such as "（每题3分）" at the earlier bracket of either width; with neither,
        // npos keeps the whole title.
        title = title.substr(0, std::min(title.find("（"), title.find('(')));
        title = trim(title);
        std::string heading(title);
        for (const auto& [word, code] : kKindWords) {
          if (title.find(word) != std::string_view::npos) {
            heading = code;
            break;
          }
        }
        r.pending_heading = std::move(heading);
        continue;
      }
    }
    if (repeated(l.text) || matches(page_number_line_regex(), l.text)) continue;
    if (r.side == SectionSide::Answer) {
      struct Item {
        std::size_t begin, end;
        std::uint32_t number;
      };
      std::vector<Item> items;
      for (std::size_t at = 0; at <= l.text.size();) {
        const std::optional<ImportPattern::Match> m = inline_answer_item_regex().find(l.text, at);
        if (!m) break;
        at = m->end() > m->begin() ? m->end() : m->end() + 1;
        const std::optional<std::uint32_t> num = ascii_u32(m->group(l.text, 1));
        if (!num) continue;
        // A point directly followed by a digit is a decimal, as in "3.14"; in "3. 14" the match
        // ends with the space and the item stands.
        if (l.text[m->end() - 1] == '.' && m->end() < l.text.size() && l.text[m->end()] >= '0' &&
            l.text[m->end()] <= '9')
          continue;
        items.push_back({m->begin(), m->end(), *num});
      }
      // All or nothing: each text must be non-empty and at most 24 characters, and the numbers
      // must rise, though gaps are allowed. Otherwise the whole line goes on to the numbered-line
      // test.
      if (items.size() >= 2 && items.front().begin == 0) {
        bool ok = true;
        std::vector<std::string_view> texts;
        for (std::size_t i = 0; i < items.size(); ++i) {
          const std::size_t stop = i + 1 < items.size() ? items[i + 1].begin : l.text.size();
          const std::string_view t = trim(l.text.substr(items[i].end, stop - items[i].end));
          if (t.empty() || utf8_char_count(t) > 24) ok = false;
          if (i > 0 && items[i].number <= items[i - 1].number) ok = false;
          texts.push_back(t);
        }
        if (ok) {
          for (std::size_t i = 0; i < items.size(); ++i)
            reader.push(items[i].number, ".", l.page, texts[i]);
          continue;
        }
      }
    }
    if (auto m = numbered_line_regex().find(l.text)) {
      const std::string_view rest = l.text.substr(m->end());
      const bool decimal =
          !rest.empty() && l.text[m->end() - 1] == '.' && rest[0] >= '0' && rest[0] <= '9';
      const std::optional<std::uint32_t> num = ascii_u32(m->group(l.text, 1));
      if (!decimal && num && reader.push(*num, m->group(l.text, 2), l.page, rest)) continue;
    }
    // Lines between a heading and its first entry are dropped here.
    if (!r.pending_heading && r.side != SectionSide::None && reader.last_has_side() &&
        !r.groups.back().entries.empty()) {
      std::string& text = r.groups.back().entries.back().text;
      if (!text.empty()) text += '\n';
      text.append(l.text);
    }
  }
  // A member is not moved implicitly on return; without std::move the whole result would be
  // copied.
  return std::move(reader.r);
}

}  // namespace kovrin::app
