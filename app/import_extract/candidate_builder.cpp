/*
 * Turns one split question into TeX source and a candidate record. The answer is first matched to
 * the choices, which helps settle the question type, and the type then selects how the answer
 * enters the stem: starred items, a true/false mark or filled blanks. What cannot be placed
 * usually adds a line to a shared list of notes. Picture names are bound to staged files before
 * the META block is rendered, Markdown links are replaced in the finished text, and only then is
 * that text parsed and linted to fill the record.
 */
#include "app/import_extract/candidate_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/import_extract/answer_words.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_extract/matches_internal.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

// The last path component with "/" and "\" both separating; "." components and trailing
// separators skipped; none when that component is ".." or there is none.
std::optional<std::string_view> file_name_of(std::string_view path) {
  // Works from the end of the path: "a/b/." yields "." first, which is skipped, and then "b". For
  // "a/.." the result is none, because ".." is no file name.
  while (!path.empty()) {
    const std::size_t cut = path.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

// A path without a usable file name is compared as a whole, so the lookup always has some text to
// work with.
std::string_view file_name_or_whole(std::string_view path) {
  return file_name_of(path).value_or(path);
}

template <typename T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(quote_meta_scalar(item));
  return "[" + join(quoted, ", ") + "]";
}

std::size_t count_of(std::string_view s, char c) {
  return static_cast<std::size_t>(std::ranges::count(s, c));
}

// The token becomes the argument of \fillin*[...], where a bracket would disturb the delimiters
// and an open formula or brace would run past the end. "$x" has one dollar and is refused, "$x$"
// has two and passes.
bool fits_in_fillin(std::string_view token) {
  return token.find_first_of("[]") == std::string_view::npos && count_of(token, '$') % 2 == 0 &&
         count_of(token, '{') == count_of(token, '}');
}

std::optional<std::string> meta_text(const ParsedMeta& meta, const std::string& key) {
  const auto it = meta.fields.find(key);
  if (it == meta.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

}  // namespace

AttachmentLookup resolve_attachment_by_name(std::string_view name,
                                            const std::vector<StagedImage>& images) {
  auto pick = [](const std::vector<const StagedImage*>& fits) {
    if (fits.empty()) return AttachmentLookup{};
    if (fits.size() > 1) return AttachmentLookup{AttachmentLookup::Kind::Ambiguous, nullptr};
    return AttachmentLookup{AttachmentLookup::Kind::Found, fits.front()};
  };
  std::vector<const StagedImage*> fits;
  for (const StagedImage& image : images) {
    if (image.reference == name) fits.push_back(&image);
  }
  // Exact matches settle the lookup before file names are tried, even when there are two of them
  // and the result is ambiguous.
  if (!fits.empty()) return pick(fits);
  // A name with a directory is not reduced to its file name: "img/a.png" must not bind to
  // "images/a.png", which may be another picture.
  if (name.find_first_of("/\\") != std::string_view::npos) return {};
  const std::string_view wanted = file_name_or_whole(name);
  for (const StagedImage& image : images) {
    if (file_name_or_whole(image.reference) == wanted) fits.push_back(&image);
  }
  return pick(fits);
}

std::string choice_letters(std::size_t position) {
  std::string letters;
  // Base 26 without a zero digit, hence the step down by one in each round. Position 52 starts
  // with n = 53: 52 % 26 = 0 gives "A", 52 / 26 = 2 goes on, and 2 - 1 = 1 puts "B" in front,
  // making "BA".
  std::size_t n = position + 1;
  for (;;) {
    n -= 1;
    letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
    if (n <= 25) break;
    n /= 26;
  }
  return letters;
}

std::pair<CandidateQuestion, std::vector<std::string>> build_candidate_from_split(
    const ParsedSplit& split, std::string_view source_type, std::string_view source_ref,
    std::string_view subject, bool subject_fallback,
    const std::optional<CountMismatchWarning>& count_mismatch_warning,
    const std::vector<StagedImage>& staged_images) {
  std::vector<std::string> notes;
  if (split.low_confidence) notes.emplace_back("置信度 < 0.7，请仔细校对");
  if (subject_fallback) {
    notes.emplace_back("未能读取库默认学科，subject 暂填「待定」，请确认后修改");
  }
  const std::string_view answer = trim(split.answer);
  const std::string_view given_type = split.type ? trim(*split.type) : std::string_view();
  const bool has_choices = !split.choices.empty();

  // Which choices the answer names; a token that matches any label overrides isCorrect.
  std::vector<std::string> unmatched;
  // Zero-based choice positions in ascending order without duplicates; the binary search below
  // relies on that order.
  std::vector<std::size_t> positions;
  if (has_choices) {
    std::vector<std::string> expanded;
    for (const std::string& token : split_answer_tokens(split.answer)) {
      for (std::string& part : expand_answer_token(token, split.choices)) {
        expanded.push_back(std::move(part));
      }
    }
    // The set drops repeated letters and sorts them, so "B、A、B" becomes positions 0 and 1.
    std::set<std::size_t> matched;
    for (const std::string& token : expanded) {
      if (auto at = choice_position_of_token(token, split.choices)) {
        matched.insert(*at);
      } else {
        unmatched.push_back(token);
      }
    }
    // The isCorrect flags count only if no token matched at all; a partly matching answer is not
    // topped up from them.
    if (matched.empty()) {
      for (std::size_t i = 0; i < split.choices.size(); ++i) {
        if (split.choices[i].is_correct) matched.insert(i);
      }
    }
    positions.assign(matched.begin(), matched.end());
  }

  std::string type;
  // With choices present, the number of correct ones decides the type and overrides the given one.
  // Only when none is known does a given type containing "选" survive.
  if (!has_choices) {
    type = given_type.empty() ? "解答题" : std::string(given_type);
  } else if (positions.size() == 1) {
    type = "单选题";
  } else if (positions.size() > 1) {
    type = "多选题";
  } else {
    type = given_type.find("选") != std::string_view::npos ? std::string(given_type) : "单选题";
  }

  std::string body(trim(split.question));
  std::optional<std::string> answer_value;
  if (has_choices) {
    // A stem that already has a \paren keeps its own, so that no second answer slot appears.
    if (body.find("\\paren") == std::string::npos) body += "\n  \\paren[]";
    body += "\n  \\begin{choices}\n";
    std::vector<std::string> letters;
    for (std::size_t i = 0; i < split.choices.size(); ++i) {
      const bool starred = std::ranges::binary_search(positions, i);
      if (starred) letters.push_back(choice_letters(i));
      body += starred ? "    \\item* " : "    \\item ";
      body += trim(split.choices[i].content);
      body += '\n';
    }
    body += "  \\end{choices}";
    if (!letters.empty()) {
      // Reached with unmatched tokens in two ways: some other token matched, or the letters came
      // from the isCorrect flags. Either way the note names the leftovers.
      if (!unmatched.empty()) {
        notes.push_back(fmt::format("选择题原始答案中「{}」无法完全对应选项，请人工确认",
                                    join(unmatched, "、")));
      }
      answer_value = quoted_list(letters);
    } else if (!answer.empty()) {
      notes.push_back(
          fmt::format("选择题原始答案：{}；无法与选项对应，请人工补全后再入库", answer));
    } else {
      notes.emplace_back("选择题答案无法与选项对应，请人工补全后再入库");
    }
  } else if (is_judge_type(type)) {
    // An existing \paren may already hold an answer, so the stem is left alone and answer_value
    // stays unset.
    if (body.find("\\paren") != std::string::npos) {
      notes.push_back(
          answer.empty()
              ? std::string("判断题已有 \\paren，但 AI 未给出可写入的答案，请人工确认")
              : fmt::format("判断题已有 \\paren，未改写以避免与 AI 原始答案「{}」冲突，请人工确认",
                            answer));
    } else {
      switch (parse_judge_answer(split.answer)) {
        case JudgeAnswer::True:
          body += "\n  \\paren[\\true]";
          answer_value = "true";
          break;
        case JudgeAnswer::False:
          body += "\n  \\paren[\\false]";
          answer_value = "false";
          break;
        case JudgeAnswer::Undetermined:
          notes.emplace_back("判断题答案无法识别为 true/false，请人工补全");
          break;
      }
    }
  } else if (is_fill_type(type)) {
    const std::vector<std::string> tokens = split_answer_tokens(split.answer);
    const std::vector<ImportPattern::Match> blanks =
        internal::all_matches(blank_underscore_regex(), body);
    // Blanks and tokens are paired by position, so their counts must agree. An existing \fillin
    // would make the pairing uncertain, and one unfit token stops the writing of all of them.
    const bool writable = !blanks.empty() && blanks.size() == tokens.size() &&
                          body.find("\\fillin") == std::string::npos &&
                          std::ranges::all_of(tokens, fits_in_fillin);
    if (writable) {
      // Goes from the last blank to the first, because the offsets were taken from the unchanged
      // body and each replacement may alter the length of what follows it. The test in the loop
      // head also ends the unsigned countdown after index 0.
      for (std::size_t i = blanks.size(); i-- > 0;) {
        body.replace(blanks[i].begin(), blanks[i].end() - blanks[i].begin(),
                     "\\fillin*[" + tokens[i] + "]");
      }
      answer_value = quoted_list(tokens);
    } else if (!answer.empty()) {
      notes.emplace_back("填空答案已保留在参考解答；请在审核中定位每个 \\fillin* 后再确认入库");
    }
  }

  std::string solution(trim(split.solution));
  // A choice question normally shows its answer through the starred items. It gets this line too
  // only if its type also reads as fill-in, such as "选择填空题" kept from the reply when no choice is
  // known to be correct.
  if ((is_fill_type(type) || !has_choices) && !answer.empty()) {
    solution = solution.empty() ? fmt::format("参考答案：{}", answer)
                                : fmt::format("参考答案：{}\n\n{}", answer, solution);
  }

  // Pictures the item names, tied to staged files only when the name fits exactly one.
  std::vector<std::string> names;
  // Repeated names are merged first, otherwise one picture would be bound twice and its note
  // written twice.
  for (const std::string& name : split.images) push_unique(names, name);
  std::vector<const StagedImage*> bound;
  for (const std::string& name : names) {
    const AttachmentLookup found = resolve_attachment_by_name(name, staged_images);
    switch (found.kind) {
      case AttachmentLookup::Kind::Missing:
        notes.push_back(
            fmt::format("图片 {} 未能在 OCR 识别结果中找到实际文件，已跳过（不会写入 "
                        "assets），请人工核查原始文档",
                        name));
        break;
      case AttachmentLookup::Kind::Ambiguous:
        notes.push_back(fmt::format(
            "图片 {} 在 OCR 识别结果中对应多个同名文件，已跳过以避免绑定错误图片，请使用 ZIP "
            "完整路径后重试或人工核查",
            name));
        break;
      case AttachmentLookup::Kind::Found:
        bound.push_back(found.image);
        break;
    }
  }
  std::vector<std::string> media;
  // Different names can lead to the same staged file, so the list is made unique again by staged
  // name.
  for (const StagedImage* image : bound) push_unique(media, image->staged_name);

  CandidateMetaFields fields;
  fields.id = new_question_id(false);
  fields.type = type;
  fields.subject = std::string(subject);
  fields.answer = answer_value;
  fields.media = media;
  std::string tex = render_candidate_meta_block(fields);
  tex += "\n\\begin{question}\n  " + body + "\n\\end{question}\n";
  if (!solution.empty()) tex += "\n\\begin{solution}\n  " + solution + "\n\\end{solution}\n";
  if (const std::string_view analysis = trim(split.analysis); !analysis.empty()) {
    tex += "\n\\iffalse %%ANALYSIS:text\n" + std::string(analysis) + "\n\\fi\n";
  }

  // Links are looked up only among the pictures this item named; a link to any other file stays as
  // Markdown. The search runs over the whole source, so links in the solution and the analysis are
  // replaced too.
  if (!bound.empty()) {
    std::vector<StagedImage> bound_images;
    for (const StagedImage* image : bound) bound_images.push_back(*image);
    std::set<std::string> referenced;
    std::string linked;
    std::size_t copied = 0;
    for (const ImportPattern::Match& m : internal::all_matches(markdown_image_regex(), tex)) {
      const AttachmentLookup found =
          resolve_attachment_by_name(trim(m.group(tex, 1)), bound_images);
      if (found.kind != AttachmentLookup::Kind::Found) continue;
      // Match offsets refer to the untouched tex, so the result is assembled in a second string:
      // the text since the last replaced link, then the new command. A skipped link is carried
      // over with the next piece.
      linked.append(tex, copied, m.begin() - copied);
      linked += "\\includegraphics{assets/" + found.image->staged_name + "}";
      referenced.insert(found.image->staged_name);
      copied = m.end();
    }
    linked.append(tex, copied);
    tex = std::move(linked);
    for (const StagedImage& image : bound_images) {
      if (referenced.contains(image.staged_name)) continue;
      notes.push_back(
          fmt::format("图片 {} 已登记，但正文中未找到匹配的图片引用，请人工确认是否需要补充 "
                      "\\includegraphics{{assets/{}}}",
                      image.staged_name, image.staged_name));
    }
  }

  // Type, subject and answer are read back from the rendered block, so the record agrees with what
  // a reader of the source will find there.
  const ParsedMeta meta = parse_meta_block(tex);
  CandidateQuestion c;
  c.type = meta_text(meta, "type");
  c.subject = meta_text(meta, "subject");
  if (const auto it = meta.fields.find("answer"); it != meta.fields.end()) {
    c.answer = meta_value_text(it->second);
  }
  // A separate id for the candidate itself; the question id inside the META block is a different
  // one.
  c.item_id = new_question_id(false);
  // Must come before the move in the next statement, which empties tex.
  c.lint = lint_snippet(tex);
  c.tex = std::move(tex);
  c.confidence = split.confidence;
  c.source_type = std::string(source_type);
  c.source_ref = std::string(source_ref);
  c.status = "pending";
  c.created_at = now_iso8601_utc();
  if (!notes.empty()) c.note = join(notes, "\n");
  c.count_mismatch_warning = count_mismatch_warning;
  return {std::move(c), std::move(media)};
}

}  // namespace kovrin::app
