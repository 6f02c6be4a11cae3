/*
 * Has an AI model split a window of text into questions and turns its reply into records. A window
 * is sent once, then again if fewer questions came back than expected, and once more if some have
 * a blank question text. When the first request fails because the output was truncated, the text
 * is cut in two and each part goes through the same steps, up to three levels deep, with the
 * results joined in text order. The context carries the provider settings and a shared counter of
 * sub-window calls through the recursion, and the raw replies are gathered as a JSON array beside
 * the parsed items.
 */
#include "app/import_extract/ai_split.hpp"

#include <memory>

#include "app/ai_usage/ai_gateway.hpp"
#include "app/ai_usage/json_reply.hpp"
#include "app/import_extract/split_prompt.hpp"
#include "app/import_store/expected_count.hpp"
#include "app/ocr/ocr_records.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// Looked for inside an error's message to decide whether cutting the window can help.
constexpr std::string_view kTruncatedCode = "E-EXT-AI-OUTPUT_TRUNCATED";
constexpr std::string_view kEmptyQuestion = "question 字段为空或缺失，无法作为题干使用";

// Length of the Unicode White_Space character at the front of `s`, 0 when there is none.
std::size_t white_space_at(std::string_view s) {
  // These are UTF-8 sequences of two or three bytes, so they are compared as whole strings; the
  // ASCII spaces are handled by the range test below.
  static constexpr std::string_view kMulti[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMulti) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the white space character at the end of the text, 0 when there is none. Tries tails of
// one to three bytes, the longest a white space character takes in UTF-8.
std::size_t white_space_before(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The match must fill the whole tail: for a text ending in " x" the two-byte tail starts with
    // a space of length 1, which does not count.
    if (white_space_at(tail) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before(s)) s.remove_suffix(n);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Accepts the three number kinds of the JSON reader, so a confidence written as 1 works like 1.0;
// a number inside a string is refused.
std::optional<double> number_of(const json::Value& v) {
  switch (v.kind()) {
    case json::ValueKind::integer:
      return static_cast<double>(v.as_int());
    case json::ValueKind::unsigned_integer:
      return static_cast<double>(v.as_uint());
    case json::ValueKind::floating:
      return v.as_double();
    default:
      return std::nullopt;
  }
}

// Reads one field by its place in the table; false on a wrong type. Null means absent.
bool read_field(std::size_t index, const json::Value& v, ParsedSplit& out,
                std::optional<double>& confidence) {
  if (v.is_null()) return true;
  auto text = [&](std::string& into) {
    if (!v.is_string()) return false;
    into = v.as_string();
    return true;
  };
  // The cases follow the order of kKeys, so a key moved or added there needs the same change here.
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      out.type = v.as_string();
      return true;
    case 1:
      confidence = number_of(v);
      return confidence.has_value();
    case 2: {
      // The choices are written back to JSON text so that the shared deserializer can judge their
      // form. A failure there refuses the item, while a successful but empty result leaves the
      // choices as they were.
      auto written = json::to_text(v);
      if (!written) return false;
      auto choices = deserialize_split_choices(*written);
      if (!choices) return false;
      if (*choices) out.choices = std::move(**choices);
      return true;
    }
    case 3:
      return text(out.question);
    case 4:
      return text(out.answer);
    case 5: {
      if (!v.is_array()) return false;
      for (const auto& e : v.as_array()) {
        if (!e.is_string()) return false;
        // Images read before a bad element stay in the output, which does no harm because the
        // caller drops the whole item on false.
        out.images.push_back(e.as_string());
      }
      return true;
    }
    case 6:
      return text(out.solution);
    case 7:
      return text(out.analysis);
    default:
      return true;
  }
}

// The order matters twice: the index selects the case in read_field, and an item sent as a bare
// array is read by these positions.
constexpr std::string_view kKeys[] = {"type",   "confidence", "choices",  "question",
                                      "answer", "images",     "solution", "analysis"};

// Brings the confidence into 0.01 to 1.0 and flags values below 0.7. A missing one becomes 0.3 and
// is flagged, 0 becomes 0.01, 85 becomes 1.0, and exactly 0.7 is not flagged.
void normalise(ParsedSplit& split, std::optional<double> confidence) {
  double c = confidence.value_or(0.3);
  if (c < 0.01) c = 0.01;
  if (c > 1.0) c = 1.0;
  split.confidence = c;
  split.low_confidence = c < 0.7;
}

// Reads an item from an object, where unknown keys are ignored and missing ones keep their
// defaults, or from an array with exactly one element per key. A single field of the wrong type
// refuses the whole item.
std::optional<ParsedSplit> read_split(const json::Value& v) {
  ParsedSplit out;
  std::optional<double> confidence;
  if (v.is_object()) {
    for (const auto& member : v.as_object()) {
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        if (member.key == kKeys[i] && !read_field(i, member.value, out, confidence)) {
          return std::nullopt;
        }
      }
    }
  } else if (v.is_array() && v.as_array().size() == std::size(kKeys)) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (!read_field(i, v.as_array()[i], out, confidence)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  normalise(out, confidence);
  return out;
}

std::string write_replies(const std::vector<std::string>& replies) {
  json::Array array;
  for (const auto& r : replies) array.emplace_back(r);
  auto text = json::to_text(json::Value(std::move(array)));
  return text ? std::move(*text) : std::string("[]");
}

// Reverses write_replies so that the replies of two halves can be joined; text that is not a JSON
// array gives an empty list.
std::vector<std::string> read_replies(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// The requests of one window share their provider, model, key and output limit.
struct CallRecord {
  // Held by reference, so the context must outlive the record.
  const WindowSplitContext& context;
  std::uint32_t max_tokens;
  std::vector<std::string> raw_replies;
};

std::expected<std::string, OcrError> request_window_split(CallRecord& call,
                                                          std::string system_prompt,
                                                          std::string user_message) {
  auto reply =
      call_ai_with_retry(call.context.library_path, std::move(system_prompt),
                         std::move(user_message), call.context.provider, call.context.model,
                         call.context.api_key, call.max_tokens, AiPurpose::extract, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only successful replies are recorded, in request order, including those whose items are later
  // discarded.
  call.raw_replies.push_back(reply->text);
  return std::move(reply->text);
}

}  // namespace

std::vector<ParsedSplit> parse_window_split_reply(std::string_view reply) {
  const std::string candidate = extract_json_from_reply(reply);
  // A repeated key makes the parse fail, and the reply then takes the plain-text path at the end.
  if (auto v = json::parse(candidate, json::RepeatedKey::refuse)) {
    if (v->is_array()) {
      std::vector<ParsedSplit> items;
      bool usable = true;
      for (const auto& e : v->as_array()) {
        auto item = read_split(e);
        if (!item) {
          // One unreadable element gives up the whole list, so that no question is dropped
          // unnoticed; the full reply then becomes a single item.
          usable = false;
          break;
        }
        items.push_back(std::move(*item));
      }
      if (usable) return items;
    } else if (v->is_object()) {
      if (auto item = read_split(*v)) {
        // A lone object with a blank question yields nothing, whereas blank items in an array are
        // kept so that the caller can ask for them again by position.
        if (blank(item->question)) return {};
        return {std::move(*item)};
      }
    }
  }
  // Anything not readable as items becomes one question holding the trimmed reply, with the
  // default confidence of 0.3 and so flagged as low. An empty reply gives no items.
  ParsedSplit fallback;
  fallback.question = std::string(trim(reply));
  normalise(fallback, std::nullopt);
  if (fallback.question.empty()) return {};
  return {std::move(fallback)};
}

std::expected<WindowSplitResult, OcrError> split_window_with_retries(
    const WindowSplitContext& context, std::string_view window_text, bool sub_window) {
  // Zero means no expectation. A sub-window keeps it, because the expected count belongs to the
  // whole window and says nothing about one part of it.
  std::uint64_t expected = 0;
  if (sub_window) {
    context.sub_window_calls.fetch_add(1);
  } else {
    expected = context.expected_count;
  }
  CallRecord call{
      context,
      window_max_tokens(expected, sub_window, context.provider, context.model, window_text),
      {}};

  auto [system_prompt, user_message] = build_split_system_prompt(window_text);
  // The prompts are passed as copies because the count retry below uses them again.
  auto first = request_window_split(call, system_prompt, user_message);
  // Only a failure of this first request fails the window; later failures keep the items already
  // in hand.
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<ParsedSplit> items = parse_window_split_reply(*first);
  const std::uint64_t f = items.size();

  WindowSplitResult result;
  // With 10 expected and 7 found, the note asks for about 3 more. A second reply with 6 is dropped
  // and the 7 stay; one with 8 replaces them but counts as a mismatch; one with 10 matches.
  if (expected != 0 && f < expected) {
    const std::string note =
        "上次遗漏了大概 " + std::to_string(expected - f) + " 处，请重新完整拆分覆盖所有题号。";
    auto retry = request_window_split(call, system_prompt + "\n\n" + note, user_message);
    if (!retry) {
      track_import_count_check(expected, f, f, CountRetryOutcome::Failed);
      result.retry_error = ocr_error_text(retry.error());
    } else {
      std::vector<ParsedSplit> second = parse_window_split_reply(*retry);
      const std::uint64_t s = second.size();
      if (s < f) {
        track_import_count_check(expected, f, f, CountRetryOutcome::Failed);
      } else {
        track_import_count_check(
            expected, f, s,
            s < expected ? CountRetryOutcome::Mismatch : CountRetryOutcome::Matched);
        // An equal count also replaces the first list, so the newer reply wins a tie.
        items = std::move(second);
      }
    }
  } else {
    track_import_count_check(expected, f, f, CountRetryOutcome::NotNeeded);
  }

  // Runs on whichever list was kept above. The numbers in the note start at 1, as the model would
  // count the questions.
  std::string problems;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!blank(items[i].question)) continue;
    if (!problems.empty()) problems += '\n';
    problems += "第 " + std::to_string(i + 1) + " 题：" + std::string(kEmptyQuestion);
  }
  if (!problems.empty()) {
    const std::string note = "上次输出中以下题目不合格：\n" + problems +
                             "\n\n请重新完整拆分，确保每道题都符合格式要求。";
    // Starts from a fresh prompt, so the note about missing questions is not repeated in this
    // request.
    auto [again_system, again_user] = build_split_system_prompt(window_text);
    auto retry = request_window_split(call, again_system + "\n\n" + note, again_user);
    // A failure here is not recorded in retry_error; the blank items simply stay.
    if (retry) {
      std::vector<ParsedSplit> fresh = parse_window_split_reply(*retry);
      // Items are paired by position, which means something only when both lists have the same
      // length. Just the blank ones are replaced, so good items from the earlier reply are not
      // disturbed.
      if (fresh.size() == items.size()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (blank(items[i].question) && !blank(fresh[i].question)) {
            items[i] = std::move(fresh[i]);
          }
        }
      }
    }
  }

  // Judged on the final list, in which items that are still blank count too.
  if (expected != 0 && items.size() < expected) {
    result.count_mismatch = std::pair{expected, static_cast<std::uint64_t>(items.size())};
  }
  result.items = std::move(items);
  result.raw_replies_json = write_replies(call.raw_replies);
  return result;
}

// Splits a window and, when its output was truncated, cuts the text and splits both parts with one
// level less. From depth 3 this gives at most 8 final pieces and 14 sub-window calls (2 + 4 + 8).
std::expected<WindowSplitResult, OcrError> ai_split_window_bisecting(
    std::string_view window_text, std::uint32_t depth, bool sub_window,
    const WindowSplitContext& context) {
  auto whole = split_window_with_retries(context, window_text, sub_window);
  if (whole) return whole;
  const OcrError& error = whole.error();
  // Other errors would not go away with a shorter text, so they are returned unchanged, as is a
  // truncation at depth 0.
  if (depth == 0 || error.kind != OcrErrorKind::AiSplit ||
      error.message.find(kTruncatedCode) == std::string::npos) {
    return whole;
  }
  const auto cut = bisection_cut_offset(window_text);
  if (!cut) return whole;

  // The parts go in as sub-windows, which drops the expected count and adds to the counter. If the
  // left part fails, the right one is not requested and the left items are not returned.
  auto left = ai_split_window_bisecting(window_text.substr(0, *cut), depth - 1, true, context);
  if (!left) return left;
  auto right = ai_split_window_bisecting(window_text.substr(*cut), depth - 1, true, context);
  if (!right) return right;

  WindowSplitResult merged;
  merged.items = std::move(left->items);
  for (auto& item : right->items) merged.items.push_back(std::move(item));
  // The two reply arrays are joined into one flat array: ["a"] and ["b","c"] become ["a","b","c"].
  std::vector<std::string> replies = read_replies(left->raw_replies_json);
  for (auto& r : read_replies(right->raw_replies_json)) replies.push_back(std::move(r));
  merged.raw_replies_json = write_replies(replies);
  // Only one retry error fits in the result, and the left part's comes first.
  merged.retry_error =
      left->retry_error ? std::move(left->retry_error) : std::move(right->retry_error);
  return merged;
}

std::expected<WindowSplitResult, OcrError> ai_split_window(
    const std::filesystem::path& library_path, std::string_view window_text,
    std::uint64_t expected_count, const Provider& provider, std::string_view model,
    const std::optional<std::string>& api_key) {
  // Lives for this one call, which is enough because the recursion finishes before returning.
  std::atomic<std::uint32_t> sub_window_calls{0};
  const WindowSplitContext context{sub_window_calls,   expected_count, provider,
                                   std::string(model), library_path,   api_key};
  return ai_split_window_bisecting(window_text, 3, false, context);
}

WindowSplitter ai_window_splitter(std::filesystem::path library_path, Provider provider,
                                  std::string model, std::optional<std::string> api_key) {
  // Creates a counter of its own for callers that do not need to see the number of sub-window
  // calls.
  return ai_window_splitter(std::move(library_path), std::move(provider), std::move(model),
                            std::move(api_key), std::make_shared<std::atomic<std::uint32_t>>(0));
}

WindowSplitter ai_window_splitter(std::filesystem::path library_path, Provider provider,
                                  std::string model, std::optional<std::string> api_key,
                                  std::shared_ptr<std::atomic<std::uint32_t>> counter) {
  // Everything is captured by value, so the splitter can outlive the arguments it was made from.
  // The shared pointer keeps the counter alive, and the count adds up over all windows this
  // splitter handles.
  return [=](std::string_view window_text,
             std::uint64_t expected) -> std::expected<WindowSplit, std::string> {
    const WindowSplitContext context{*counter, expected, provider, model, library_path, api_key};
    auto split = ai_split_window_bisecting(window_text, 3, false, context);
    if (!split) return std::unexpected(ocr_error_text(split.error()));
    WindowSplit out;
    out.questions = std::move(split->items);
    out.reply_json = std::move(split->raw_replies_json);
    out.check.mismatch = split->count_mismatch.has_value();
    // The two counts are set only on a mismatch. A window that was cut in parts reports none,
    // because its parts have no expected count.
    if (split->count_mismatch) {
      out.check.expected_count = split->count_mismatch->first;
      out.check.actual_count = split->count_mismatch->second;
    }
    out.check.retry_error = std::move(split->retry_error);
    return out;
  };
}

}  // namespace kovrin::app
