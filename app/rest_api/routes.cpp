/*
 * Turns the text of a request into the tool call it asks for, and the tool's outcome back into a
 * status and a JSON body. A target yields its path, path and method choose a route, and the route
 * names its tool; for a GET of questions the query string becomes the tool's arguments. On the way
 * back an error code is looked up in the status table, which gives both the HTTP status and the
 * code the client sees. The functions keep no state between calls, and the query is returned as a
 * view into the target it was cut from.
 */
#include "app/rest_api/routes.hpp"

#include <map>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using Kind = RestRoute::Kind;

// Yields at least one segment, an empty one for "/". The views point into the characters of path,
// so that text has to outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A scheme as an absolute-form target starts with it: a letter, then letters, digits, "+",
// "-" or ".", then "://".
std::size_t scheme_end(std::string_view target) {
  const std::size_t at = target.find("://");
  if (at == std::string_view::npos || at == 0) return std::string_view::npos;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return std::string_view::npos;
  for (std::size_t i = 1; i < at; ++i) {
    const char c = target[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::string_view::npos;
  }
  return at + 3;
}

std::string form_decode(std::string_view text) {
  // The blanks go in before the escapes are decoded; the other way round, the plus that "%2B"
  // stands for would turn into a blank as well. "a+b%2Bc" gives "a b+c".
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode_lossy(plus);
}

}  // namespace

std::string_view rest_route_tool(Kind kind) noexcept {
  switch (kind) {
    case Kind::list_libraries:
      return "list_libraries";
    // Listing questions is a search whose arguments come from the query string, so both routes run
    // one tool.
    case Kind::list_questions:
    case Kind::search:
      return "search";
    case Kind::get_question:
      return "get_question";
    case Kind::compose:
      return "compose_draft";
    case Kind::create_question:
      return "create_question";
    case Kind::lint:
      return "lint_question";
  }
  return "";
}

std::string rest_target_path(std::string_view target) {
  if (const std::size_t after = scheme_end(target); after != std::string_view::npos) {
    const std::size_t slash = target.find('/', after);
    const std::size_t query = target.find('?', after);
    if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash))
      return "/";
    target = target.substr(slash);
  } else if (!target.starts_with('/')) {
    return target == "*" ? std::string("*") : std::string();
  }
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string("/") : std::string(path);
}

std::optional<std::string_view> rest_target_query(std::string_view target) {
  const std::size_t at = target.find('?');
  if (at == std::string_view::npos) return std::nullopt;
  return target.substr(at + 1);
}

std::optional<RestRoute> match_rest_route(std::string_view method, std::string_view path) {
  const bool get = method == "GET";
  if (!get && method != "POST") return std::nullopt;
  if (path.empty()) return std::nullopt;
  const std::vector<std::string_view> s = segments_of(path);
  if (s.size() < 3 || s[0] != "api" || s[1] != "v1" || s[2] != "libraries") return std::nullopt;
  if (s.size() == 3) {
    if (get) return RestRoute{Kind::list_libraries, {}, {}};
    return std::nullopt;
  }
  // Decoding follows splitting, so an escaped slash cannot add a segment: "questions/q%2F1" stays
  // two segments and gives the id "q/1". A path of exactly four segments gets this far but matches
  // nothing below.
  const std::string lib = percent_decode_lossy(s[3]);
  if (s.size() == 5) {
    const std::string_view tail = s[4];
    if (get && tail == "questions") return RestRoute{Kind::list_questions, lib, {}};
    if (!get && tail == "questions") return RestRoute{Kind::create_question, lib, {}};
    if (!get && tail == "search") return RestRoute{Kind::search, lib, {}};
    if (!get && tail == "compose") return RestRoute{Kind::compose, lib, {}};
    if (!get && tail == "lint") return RestRoute{Kind::lint, lib, {}};
    return std::nullopt;
  }
  if (s.size() == 6 && get && s[4] == "questions")
    return RestRoute{Kind::get_question, lib, percent_decode_lossy(s[5])};
  return std::nullopt;
}

json::Value rest_error_value(std::string_view code, std::string_view message) {
  json::Value inner = json::Object{};
  inner.set("code", std::string(code));
  inner.set("message", std::string(message));
  json::Value v = json::Object{};
  v.set("error", std::move(inner));
  return v;
}

std::string rest_error_body(std::string_view code, std::string_view message) {
  return json::to_sorted_text(rest_error_value(code, message)).value_or(std::string());
}

std::string served_library_name(const std::filesystem::path& root) {
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // For the root "/" the loop above leaves the one separator, so slash is 0 and the text after it
  // is empty.
  const std::size_t slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  return lossy_utf8(last);
}

std::optional<std::uint64_t> parse_rest_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. At the last digit of
    // 18446744073709551615, v is 1844674407370955161 and the bound for d = 5 is the same number,
    // so it passes; a last digit of 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool declares_too_large_body(std::string_view content_length) noexcept {
  for (const char c : content_length) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  // A number too big for 64 bits gives none and so counts as not too large here; the limit set on
  // reading the body still applies to such a request.
  const auto n = parse_rest_unsigned(content_length);
  return n && *n > kRestBodyLimit;
}

json::Object rest_list_questions_arguments(std::optional<std::string_view> query) {
  std::map<std::string, std::string> pairs;
  if (query) {
    std::string_view rest = *query;
    while (true) {
      const std::size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (!piece.empty()) {
        const std::size_t eq = piece.find('=');
        // Without a "=" eq is npos and substr takes the whole piece, so "flag" becomes a key with
        // an empty value.
        std::string key = form_decode(piece.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        pairs.insert_or_assign(std::move(key), std::move(value));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Absent and empty stay apart: without "subject" the member is null, with "subject=" it is "".
  auto text_or_null = [&](const std::string& key) -> json::Value {
    auto it = pairs.find(key);
    if (it == pairs.end()) return json::Value(nullptr);
    return json::Value(it->second);
  };
  json::Value limit(nullptr);
  // An unreadable limit is dropped, not refused. "limit=abc&limit=" leaves the later, empty value,
  // which is no number, so limit stays null.
  if (auto it = pairs.find("limit"); it != pairs.end()) {
    if (auto n = parse_rest_unsigned(it->second)) limit = json::Value(*n);
  }
  auto query_text = pairs.find("query");
  return json::Object{
      {"query", json::Value(query_text == pairs.end() ? std::string() : query_text->second)},
      {"subject", text_or_null("subject")},
      {"typeFilter", text_or_null("type")},
      {"limit", std::move(limit)}};
}

RestAnswer rest_refusal(std::string_view code, std::string message) {
  // The row may show the client another code than the one passed in: E-MCP-ARGS answers 400 with
  // the body code E-CMD-IFACE-DISPATCH.
  const RestStatusInfo& info = rest_status_of(code);
  return {info.status, rest_error_value(info.body_code, message)};
}

RestAnswer rest_tool_answer(const ToolCallOutcome& outcome) {
  switch (outcome.kind) {
    case ToolCallOutcome::Kind::done:
      return {200, outcome.value};
    case ToolCallOutcome::Kind::no_such_tool:
      return rest_refusal("E-CMD-IFACE-NOT_FOUND", "未知 tool");
    case ToolCallOutcome::Kind::failed:
      break;
  }
  // The tools' refusals answer by the code they carry, the message being their text; any other
  // failure is the gateway's. A failure of the question store that a tool passed on under its
  // own code is told in the store's words, as the question-writing step gave them.
  const std::string_view code = outcome.error ? app_error_code(*outcome.error) : "";
  // beneath changes only the message; the status still follows the code in outcome.error.
  std::string text =
      outcome.beneath ? coded_error_text(*outcome.beneath) : tool_failure_text(outcome);
  // The list is closed on purpose of the fallback below it: a code with its own row in the table,
  // such as E-CMD-IFACE-AUTH, still ends as a dispatch failure when a tool's error carries it.
  for (std::string_view refusal : {"E-MCP-ARGS", "E-MCP-NOTFOUND", "E-CMD-IMPORT-LINT"})
    if (code == refusal) return rest_refusal(code, std::move(text));
  return rest_refusal("E-CMD-IFACE-DISPATCH", std::move(text));
}

}  // namespace kovrin::app
