// The plug-in's access to the questions of its library (the context's lib_path): one
// question's source, a search by words, subject and count, and overwriting an existing
// question through the same checks as the editor. Each call opens the library's index for
// itself and closes it before returning. Without a library (an empty root, as the window passes
// while none is open, or any relative one) each fails under E-PLUGIN-IO after its permission
// check ("当前没有打开的题库…", or naming the relative root) and touches no file.
//
//   kovrin::app::question_get(ctx, "q-1");                  // {"question":{"qid":…,"raw":…}}
//   kovrin::app::question_search(ctx, R"({"query":"函数"})"); // {"questions":[…]}
//   kovrin::app::question_save(ctx, "q-1", new_source);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/plugin_host/host_context.hpp"

namespace kovrin::app {

// The argument object of question_search.
struct QuestionSearchArgs {
  std::string query;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> limit;
};

// {"question": {"qid","raw"}} or {"question":null}; needs "question.read".
std::expected<std::string, std::string> question_get(const HostContext& context,
                                                     std::string_view qid);

// {"questions": [...]}: search_by_subject of the arguments (no type filter), its failure under
// E-PLUGIN-IO; needs "question.read". Without a subject the hits come subject by subject, the
// subject with most questions first (at most the first 50 subjects).
std::expected<std::string, std::string> question_search(const HostContext& context,
                                                        std::string_view args_json);

// Overwrites the existing question `qid` with `content` through the question store's save
// (its failure text passed on unchanged); needs "question.write". Runs no plug-in hook.
std::expected<void, std::string> question_save(const HostContext& context, std::string_view qid,
                                               std::string_view content);

}  // namespace kovrin::app
