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
#include "app/search/browse_query.hpp"
#include "app/search/facets.hpp"
#include "app/search/query_builder.hpp"
#include "base/json/codec.hpp"
#include "src/lint.hpp"

namespace kovrin::app::mcp_tools_internal {

namespace {

struct SearchArgs {
  std::string query;
  std::optional<std::string> subject;
  std::optional<std::string> type_filter;
  std::optional<std::uint64_t> limit;
};
constexpr auto kOptionalString = json::optional_of(json::kString);
constexpr auto kOptionalUsize = json::optional_of(json::kUsize);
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

// What a search without a subject is told at most, and how many subjects it walks.
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;
constexpr std::size_t kMaxSubjects = 50;

json::Value question_json(const QuestionRaw& q) {
  return json::Object{{"qid", q.qid}, {"raw", q.raw}};
}

// The ids of one subject's search, at most `limit` of them.
std::expected<std::vector<std::string>, std::string> search_subject(
    LibIndex& index, const SearchArgs& args, std::optional<std::string> subject,
    std::uint64_t limit) {
  BrowseQuery q;
  q.query = args.query;
  q.subject = std::move(subject);
  q.type_filter = args.type_filter;
  q.limit = limit;
  q.sel_kind = "all";
  return search_questions(index, q);
}

// Members in ascending order, like every object the tools build.
json::Value library_meta_json(const LibraryMeta& m) {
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

std::expected<CallIndex, IndexError> reading_index(const std::filesystem::path& root,
                                                   LibraryIndexReaders* readers) {
  if (readers != nullptr) {
    auto lease = readers->acquire();
    if (!lease) return std::unexpected(std::move(lease.error()));
    return CallIndex(std::move(*lease));
  }
  auto opened = open_library_index(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return CallIndex(std::move(*opened));
}

ToolCallOutcome search_tool(const json::Object& arguments, const std::filesystem::path& root,
                            LibraryIndexReaders* readers) {
  auto args = read_arguments("search", arguments, kSearchArgs);
  if (!args) return failed(std::move(args.error()));
  auto call_index = reading_index(root, readers);
  if (!call_index) return failed("E-MCP-IO: 打开题库索引失败：" + call_index.error().message);
  LibIndex& index = **call_index;

  const std::uint64_t wanted = args->limit ? std::min(*args->limit, kMaxLimit) : kDefaultLimit;
  std::vector<std::string> ids;
  if (args->subject) {
    auto found = search_subject(index, *args, args->subject, wanted);
    if (!found) return failed("E-MCP-IO: 搜索失败：" + found.error());
    ids = std::move(*found);
  } else {
    // Grouped by subject, the most populous first, so that a short answer still covers the
    // library's main subjects before its small ones.
    auto subjects = subject_counts(index);
    if (!subjects) return failed("E-MCP-IO: 获取学科列表失败：" + subjects.error());
    std::uint64_t remaining = wanted;
    const std::size_t walked = std::min(subjects->size(), kMaxSubjects);
    for (std::size_t i = 0; i < walked && remaining > 0; ++i) {
      auto found = search_subject(index, *args, (*subjects)[i].name, remaining);
      if (!found) return failed("E-MCP-IO: 搜索失败：" + found.error());
      remaining -= std::min<std::uint64_t>(remaining, found->size());
      for (std::string& id : *found) ids.push_back(std::move(id));
    }
  }

  auto raws = load_question_raws(index, ids);
  if (!raws) return failed("E-MCP-IO: 取题正文失败：" + raws.error());
  json::Array out;
  out.reserve(raws->size());
  for (const QuestionRaw& q : *raws) out.push_back(question_json(q));
  return done(std::move(out));
}

ToolCallOutcome get_question_tool(const json::Object& arguments, const std::filesystem::path& root,
                                  LibraryIndexReaders* readers) {
  auto args = read_arguments("get_question", arguments, kGetQuestionArgs);
  if (!args) return failed(std::move(args.error()));
  auto call_index = reading_index(root, readers);
  if (!call_index) return failed("E-MCP-IO: 打开题库索引失败：" + call_index.error().message);
  LibIndex& index = **call_index;
  const std::vector<std::string> ids{args->id};
  auto raws = load_question_raws(index, ids);
  if (!raws) return failed("E-MCP-IO: 查题失败：" + raws.error());
  if (raws->empty()) return failed("E-MCP-NOTFOUND: 题目 " + args->id + " 不存在");
  return done(question_json(raws->front()));
}

ToolCallOutcome list_libraries_tool(const std::filesystem::path& root) {
  // A library whose descriptor cannot be read is still listed, with the reason.
  auto meta = library::read_library(root);
  json::Object entry{
      {"error", meta ? json::Value(nullptr) : json::Value(meta.error().message)},
      {"meta", meta ? library_meta_json(*meta) : json::Value(nullptr)},
      {"path", root.string()},
  };
  return done(json::Array{json::Value(std::move(entry))});
}

ToolCallOutcome lint_question_tool(const json::Object& arguments) {
  auto args = read_arguments("lint_question", arguments, kLintQuestionArgs);
  if (!args) return failed(std::move(args.error()));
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
