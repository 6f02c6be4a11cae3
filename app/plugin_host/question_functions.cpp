/*
 * Answers a plug-in's requests to read, search for and overwrite questions, giving back JSON text
 * or a coded error string. The calls pass the same gates in a fixed order: the call budget of the
 * context's clock, the permission, then the library root, so the first gate to fail names the
 * error. question_get and question_save work on an index opened for that one call, while
 * question_search reads its JSON arguments before the root check and hands the path itself to
 * search_by_subject. No state is kept here between calls.
 */
#include "app/plugin_host/question_functions.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "app/questions/question_raws.hpp"
#include "app/questions/save_source.hpp"
#include "app/search/question_raws.hpp"
#include "app/search/subject_search.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

namespace {

// Only query is required: a missing or null subject or limit reads as no value, and unknown keys
// are passed over.
constexpr json::FieldDesc kArgsFields[] = {
    json::field<&QuestionSearchArgs::query>("query"),
    json::field<&QuestionSearchArgs::subject>("subject"),
    json::field<&QuestionSearchArgs::limit>("limit"),
};
constexpr auto kArgs = json::record<QuestionSearchArgs>("QuestionSearchArgs", kArgsFields);

// The window passes an empty library root while no library is open. Such a root, and any
// other relative one, would open (and so create) an index under the program's working folder.
std::expected<void, std::string> check_library_root(const HostContext& context) {
  // An empty path is not absolute either, so it is caught first; otherwise the message would name
  // a blank path.
  if (context.lib_path.empty())
    return std::unexpected(
        plugin_failure_text(kPluginIo, "当前没有打开的题库，插件无法读写题目：请先打开一个题库"));
  if (!std::filesystem::path(context.lib_path).is_absolute())
    return std::unexpected(plugin_failure_text(
        kPluginIo, fmt::format("题库路径 {} 不是绝对路径，插件无法读写题目：请先打开一个题库",
                               context.lib_path)));
  return {};
}

std::expected<LibIndex, std::string> open_index(const HostContext& context) {
  if (auto ok = check_library_root(context); !ok) return std::unexpected(ok.error());
  auto index = open_library_index(context.lib_path);
  if (!index)
    return std::unexpected(
        plugin_failure_text(kPluginIo, fmt::format("打开题库索引失败：{}", index.error().message)));
  // The result carries its error as a plain string, unlike the one just received, so the index is
  // moved out into a new expected.
  return std::move(*index);
}

std::string compact(const json::Value& v) {
  auto text = json::to_text(v);
  // Only floats that are not finite fail to write, and these values hold none.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

std::expected<std::string, std::string> question_get(const HostContext& context,
                                                     std::string_view qid) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (auto ok = check_host_permission(context, "question_get", kPermQuestionRead); !ok)
    return std::unexpected(ok.error());
  auto index = open_index(context);
  if (!index) return std::unexpected(index.error());
  // The loader takes a list of ids, so one id gives at most the one entry that front() reads
  // below.
  const std::vector<std::string> ids{std::string(qid)};
  auto raws = load_question_raws(*index, ids);
  if (!raws)
    return std::unexpected(
        plugin_failure_text(kPluginIo, fmt::format("查询题目失败：{}", raws.error())));
  // Stays null when the id is unknown: that is a successful reply, {"question":null}, whereas
  // question_save fails on an unknown id.
  json::Value question = nullptr;
  if (!raws->empty()) question = serialize_question_raw(raws->front());
  return compact(json::Object{{"question", std::move(question)}});
}

std::expected<std::string, std::string> question_search(const HostContext& context,
                                                        std::string_view args_json) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (auto ok = check_host_permission(context, "question_search", kPermQuestionRead); !ok)
    return std::unexpected(ok.error());
  // Gives the array refusal and the reader's own errors the same code and prefix.
  const auto parse_failed = [](std::string_view reason) {
    return std::unexpected(
        plugin_failure_text(kPluginIo, fmt::format("question_search 参数解析失败：{}", reason)));
  };
  // The arguments are an object; the record reader would also take the array of its values.
  if (const auto first = args_json.find_first_not_of(" \t\r\n");
      first != std::string_view::npos && args_json[first] == '[')
    return parse_failed("invalid type: sequence, expected struct QuestionSearchArgs");
  // Blank text has no first character, so the array test lets it through and the reader judges it.
  auto args = json::from_text(args_json, kArgs);
  if (!args) return parse_failed(args.error().text());
  SubjectSearchRequest request;
  request.query = std::move(args->query);
  request.subject = std::move(args->subject);
  request.limit = args->limit;
  // Needed here because this function does not go through open_index. Coming after the parse, it
  // lets malformed arguments be reported even when no library is open.
  if (auto ok = check_library_root(context); !ok) return std::unexpected(ok.error());
  auto raws = search_by_subject(context.lib_path, request);
  if (!raws) return std::unexpected(plugin_failure_text(kPluginIo, raws.error()));
  json::Array list;
  list.reserve(raws->size());
  for (const QuestionRaw& q : *raws) list.push_back(serialize_question_raw(q));
  return compact(json::Object{{"questions", std::move(list)}});
}

std::expected<void, std::string> question_save(const HostContext& context, std::string_view qid,
                                               std::string_view content) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (auto ok = check_host_permission(context, "question_save", kPermQuestionWrite); !ok)
    return std::unexpected(ok.error());
  auto index = open_index(context);
  if (!index) return std::unexpected(index.error());
  // qid picks the question to overwrite; content whose META id differs from it is refused by the
  // store.
  auto saved = save_question_source(context.lib_path, qid, content, *index);
  // "CODE: detail" as the store gives its refusals: "E-CMD-IO: 题库中找不到 id …",
  // "E-FILE-LINT: …", "E-FILE-MULTI-Q: …".
  if (!saved) return std::unexpected(coded_error_text(saved.error()));
  return {};
}

}  // namespace kovrin::app
