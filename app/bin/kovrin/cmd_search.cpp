#include "app/bin/kovrin/cmd_search.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/bin/kovrin/config.hpp"
#include "app/bin/kovrin/json_text.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/segmenter.hpp"
#include "app/search/facets.hpp"
#include "app/search/query_builder.hpp"
#include "app/search/question_raws.hpp"
#include "base/text.hpp"

namespace kovrin::cli {
namespace {

bool begins_with_dashes(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The library folder and its index; prints the failure and gives none. Both commands only
// read, so a library the user cannot write (a read-only share) is still searched.
std::optional<app::LibIndex> open_index(const std::optional<std::string>& lib) {
  auto root = resolve_library_path(lib);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return std::nullopt;
  }
  auto index = app::open_library_index_for_reading(*root);
  if (!index) {
    fmt::print(stderr, "打开索引失败：{}\n", index.error().message);
    return std::nullopt;
  }
  // A command that runs once reads each page it needs once: mapping a large index into memory
  // and tearing the mapping down costs it more than reading those pages (a third of a search
  // on 100,000 questions). The memory map serves the long-running program's repeated queries.
  app::read_index_without_memory_map(*index);
  return std::move(*index);
}

// Whether some word of `query` is looked up through the word segmenter: two or more
// characters, one of them Chinese (or CJK punctuation or a full-width form).
bool needs_word_segmenter(std::string_view query) {
  for (const std::string& word : app::query_words(query)) {
    if (utf8_char_count(word) < 2) continue;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const char32_t cp = decode_utf8(word, pos);
      if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x4DBF) ||
          (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF))
        return true;
    }
  }
  return false;
}

// Loads the word segmenter on a thread of its own while the index is opened and the subjects
// are counted, instead of after them; the search waits for it only if the load takes longer.
class SegmenterWarmUp {
 public:
  explicit SegmenterWarmUp(bool needed) {
    if (!needed) return;
    try {
      thread_ = std::thread([] { app::warm_word_segmenter(); });
    } catch (const std::system_error&) {
      // No thread: the search loads it when it first needs it.
    }
  }
  ~SegmenterWarmUp() {
    if (thread_.joinable()) thread_.join();
  }
  SegmenterWarmUp(const SegmenterWarmUp&) = delete;
  SegmenterWarmUp& operator=(const SegmenterWarmUp&) = delete;

 private:
  std::thread thread_;
};

}  // namespace

int run_search_cli(const std::vector<std::string>& args) {
  std::optional<std::string> lib;
  std::optional<std::string> query;
  std::optional<std::string> type;
  std::optional<std::string> subject;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--lib") {
      auto v = take_option_value(args, i, "--lib");
      if (!v) {
        fmt::print(stderr, "{}\n", v.error());
        return 1;
      }
      lib = std::move(*v);
    } else if (a == "--json") {
      json = true;
    } else if (a == "--type" || a == "--subject") {
      // Without a usable value the option clears what an earlier one set.
      auto v = take_option_value(args, i, a);
      (a == "--type" ? type : subject) = v ? std::optional(std::move(*v)) : std::nullopt;
    } else if (begins_with_dashes(a)) {
      fmt::print(stderr, "未知参数：{}\n", a);
      return 1;
    } else {
      query = a;
    }
  }
  if (!query) {
    std::fputs("用法：kovrin search <query> --lib <路径> [--type T] [--subject S] [--json]\n",
               stderr);
    return 1;
  }
  SegmenterWarmUp warm_up(needs_word_segmenter(*query));
  auto index = open_index(lib);
  if (!index) return 1;

  std::vector<std::string> ids;
  app::BrowseQuery q;
  q.query = *query;
  q.type_filter = type;
  q.sel_kind = "all";
  if (subject) {
    q.subject = *subject;
    auto found = app::search_questions(*index, q);
    if (!found) {
      fmt::print(stderr, "{}\n", fmt::format("search 失败：{}", found.error()));
      return 1;
    }
    ids = std::move(*found);
  } else {
    auto found = app::search_in_subject_order(*index, std::move(q));
    if (!found) {
      const app::SubjectOrderFailure& f = found.error();
      fmt::print(
          stderr, "{}\n",
          fmt::format("{}{}", f.listing ? "列出 subject 失败：" : "search 失败：", f.message));
      return 1;
    }
    ids = std::move(*found);
  }

  std::string out;
  if (json) {
    out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ",";
      out += json_quote(ids[i]);
    }
    out += "]\n";
  } else {
    for (const std::string& id : ids) out += id + "\n";
  }
  write_out(out);
  return 0;
}

int run_get_cli(const std::vector<std::string>& args) {
  std::optional<std::string> lib;
  std::vector<std::string> ids;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--lib") {
      auto v = take_option_value(args, i, "--lib");
      if (!v) {
        fmt::print(stderr, "{}\n", v.error());
        return 1;
      }
      lib = std::move(*v);
    } else if (a == "--json") {
      json = true;
    } else if (begins_with_dashes(a)) {
      fmt::print(stderr, "未知参数：{}\n", a);
      return 1;
    } else {
      ids.push_back(a);
    }
  }
  if (ids.empty()) {
    std::fputs("用法：kovrin get <id...> --lib <路径> [--json]\n", stderr);
    return 1;
  }
  auto index = open_index(lib);
  if (!index) return 1;
  auto raws = app::load_question_raws(*index, ids);
  if (!raws) {
    fmt::print(stderr, "get 失败：{}\n", raws.error());
    return 1;
  }

  std::string out;
  if (json) {
    out = "[";
    for (std::size_t i = 0; i < raws->size(); ++i) {
      if (i > 0) out += ",";
      const app::QuestionRaw& q = (*raws)[i];
      out += "{\"qid\":" + json_quote(q.qid) + ",\"raw\":" + json_quote(q.raw) + "}";
    }
    out += "]\n";
  } else {
    for (const app::QuestionRaw& q : *raws) out += fmt::format("--- {} ---\n{}\n\n", q.qid, q.raw);
  }
  write_out(out);
  return 0;
}

}  // namespace kovrin::cli
