// The four tools that only read: search, get_question, list_libraries and lint_question.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/library/descriptor.hpp"
#include "app/mcp_tools/tool_internal.hpp"
#include "app/questions/question_raws.hpp"
#include "app/search/subject_search.hpp"
#include "base/json/codec.hpp"
#include "src/lint.hpp"

namespace kovrin::app::mcp_tools_internal {

namespace {

struct SearchArgs {
  std::string query;
  // The three optional arguments stay empty when the caller leaves them out, and search_tool hands
  // them on that way.
  std::optional<std::string> subject;
  std::optional<std::string> type_filter;
  std::optional<std::uint64_t> limit;
};
constexpr auto kOptionalString = json::optional_of(json::kString);
constexpr auto kOptionalUsize = json::optional_of(json::kUsize);
// The quoted names are the keys a caller sends, so "typeFilter" in the JSON fills type_filter
// here; renaming a member leaves the tool's arguments unchanged, renaming a key does not.
constexpr json::FieldDesc kSearchArgsFields[] = {
    json::field<&SearchArgs::query>("query"),
    json::field<&SearchArgs::subject>("subject", kOptionalString),
    json::field<&SearchArgs::type_filter>("typeFilter", kOptionalString),
    json::field<&SearchArgs::limit>("limit", kOptionalUsize),
};
constexpr auto kSearchArgs = json::record<SearchArgs>("SearchArgs", kSearchArgsFields);

struct GetQuestionArgs {
  std::string id;
};
constexpr json::FieldDesc kGetQuestionArgsFields[] = {json::field<&GetQuestionArgs::id>("id")};
constexpr auto kGetQuestionArgs =
    json::record<GetQuestionArgs>("GetQuestionArgs", kGetQuestionArgsFields);

struct LintQuestionArgs {
  std::string source;
};
constexpr json::FieldDesc kLintQuestionArgsFields[] = {
    json::field<&LintQuestionArgs::source>("source")};
constexpr auto kLintQuestionArgs =
    json::record<LintQuestionArgs>("LintQuestionArgs", kLintQuestionArgsFields);

// Shared by search_tool and get_question_tool, so a question has the same shape whether it was
// searched for or fetched by id.
json::Value question_json(const QuestionRaw& q) {
  return json::Object{{"qid", q.qid}, {"raw", q.raw}};
}

// Members in ascending order, like every object the tools build.
json::Value library_meta_json(const LibraryMeta& m) {
  // A missing legacyId or uuid is written as null rather than left out, so the object has the same
  // eight members for every library.
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
  };
  return json::Object{
      {"createdAt", m.created_at},
      {"id", m.id},
      {"legacyId", text_or_null(m.legacy_id)},
      {"name", m.name},
      {"schema", m.schema},
      {"stage", m.stage},
      {"subject", m.subject},
      {"uuid", text_or_null(m.uuid)},
  };
}

}  // namespace

ToolCallOutcome search_tool(const json::Object& arguments, const std::filesystem::path& root) {
  auto args = read_arguments("search", arguments, kSearchArgs);
  if (!args) return failed(std::move(args.error()));
  SubjectSearchRequest request;
  request.query = std::move(args->query);
  request.subject = std::move(args->subject);
  request.type_filter = std::move(args->type_filter);
  // Passed on as given, absent or large: this function sets neither a default nor a ceiling.
  request.limit = args->limit;
  auto raws = search_by_subject(root, request);
  // The search reports its failure as plain text, which gets the I/O code here; argument failures
  // above keep the error that read_arguments made.
  if (!raws) return failed(mcp_error(kMcpIo, std::move(raws.error())));
  json::Array out;
  out.reserve(raws->size());
  // Keeps the order the search returned. No match gives an empty array and still counts as done.
  for (const QuestionRaw& q : *raws) out.push_back(question_json(q));
  return done(std::move(out));
}

ToolCallOutcome get_question_tool(const json::Object& arguments,
                                  const std::filesystem::path& root) {
  auto args = read_arguments("get_question", arguments, kGetQuestionArgs);
  if (!args) return failed(std::move(args.error()));
  auto index = open_library_index(root);
  if (!index) return failed(mcp_error(kMcpIo, "打开题库索引失败：" + index.error().message));
  // The loader takes a list of ids, so the single id is wrapped in one.
  const std::vector<std::string> ids{args->id};
  auto raws = load_question_raws(*index, ids);
  if (!raws) return failed(mcp_error(kMcpIo, "查题失败：" + raws.error()));
  // An unknown id is not a loader failure: it comes back as an empty list and gets its own code,
  // apart from the I/O failure above. This check also makes front() below valid.
  if (raws->empty()) return failed(mcp_error(kMcpNotFound, "题目 " + args->id + " 不存在"));
  return done(question_json(raws->front()));
}

ToolCallOutcome list_libraries_tool(const std::filesystem::path& root) {
  // A library whose descriptor cannot be read is still listed, with the reason.
  auto meta = library::read_library(root);
  // Exactly one of error and meta is non-null: a readable descriptor gives {error: null, meta:
  // {...}}, an unreadable one {error: "...", meta: null}. The path is present either way, so the
  // caller can tell which folder is meant.
  json::Object entry{
      {"error", meta ? json::Value(nullptr) : json::Value(meta.error().message)},
      {"meta", meta ? library_meta_json(*meta) : json::Value(nullptr)},
      {"path", root.string()},
  };
  // An array although one root gives one entry; the outcome is done even when the descriptor could
  // not be read.
  return done(json::Array{json::Value(std::move(entry))});
}

ToolCallOutcome lint_question_tool(const json::Object& arguments) {
  auto args = read_arguments("lint_question", arguments, kLintQuestionArgs);
  if (!args) return failed(std::move(args.error()));
  // Findings are the tool's result, not its failure: a source with three issues gives done with
  // three entries, one without issues gives done with an empty array. Only unreadable arguments
  // make the call fail.
  json::Array findings;
  for (const LintIssue& issue : lint_question_snippet(args->source)) {
    const LintItem item = to_lint_item(issue);
    findings.push_back(json::Object{
        {"level", item.severity},
        {"line", item.line},
        {"msg", item.message},
        {"rule", item.rule},
    });
  }
  return done(std::move(findings));
}

}  // namespace kovrin::app::mcp_tools_internal
