// `kovrin search` and `kovrin get`: the question ids that match a full-text query, and the
// stored sources of questions by id, read from a library's index.
//
//   int status = kovrin::cli::run_search_cli({"三角函数", "--lib", "/data/数学.library"});
//   int status = kovrin::cli::run_get_cli({"q-1", "q-2", "--lib", lib, "--json"});
#pragma once

#include <string>
#include <vector>

namespace kovrin::cli {

// `search <query> --lib <路径> [--type T] [--subject S] [--json]`: searches the given subject,
// or every subject of the index in order of their question counts, and prints the ids, one a
// line or as one JSON array. "--type" and "--subject" take the next argument unless it begins
// with "--" (else they clear their value). Usage, "--lib 缺少值", "未知参数：{}", the library
// path error, "打开索引失败：{}", "列出 subject 失败：{}" and "search 失败：{}" go to standard
// error with status 1 and nothing on standard output; otherwise status 0.
int run_search_cli(const std::vector<std::string>& args);

// `get <id...> --lib <路径> [--json]`: prints the source of each id found, in the order given
// (repeats kept, ids not found left out): "--- id ---", the source and an empty line each,
// or one JSON array of {"qid","raw"} objects. Failures as for search, "get 失败：{}" for the
// lookup; status 0 or 1.
int run_get_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
