// Writing one new question source into a library: its id settled (given one when it has none,
// replaced by a fresh one when the index already knows it and that is allowed), the lint gate,
// `items/<qid>.q/source.kvq` created new and flushed, then the file indexed; a failed index
// undoes the writes.
//
//   auto w = kovrin::app::write_new_question(root, source, index, /*reassign=*/true);
//   if (!w) return fail(w.error());   // "E-CMD-IMPORT-LINT: 入库前校验未通过：…"
//   use(w->qid, w->file);              // "items/<qid>.q/source.kvq"
//
// Every failure text has the code "E-CMD-IMPORT-LINT", also for folder and write failures.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/index/lib_db.hpp"

namespace kovrin::app {

struct WrittenQuestion {
  std::string qid;
  std::string file;  // library-relative, "/"-separated

  friend bool operator==(const WrittenQuestion&, const WrittenQuestion&) = default;
};

struct MetaIdSource {
  std::string id;
  std::string source;
};

// The id of a closed META block's non-blank `id`, with the source unchanged; otherwise a fresh
// id, inserted as the line "%% id: <id>" right after the first "%%KOVRIN-META" line (a text
// without one comes back unchanged with the fresh id; the lint gate then refuses it).
MetaIdSource ensure_meta_id(std::string_view source);

// The source with the first "%% id:" line inside its META block replaced by "%% id: <id>";
// a text without such a line comes back unchanged.
std::string replace_meta_id(std::string_view source, std::string_view id);

// The failure text for the import placeholder id "pending", else none.
std::optional<std::string> reject_placeholder_id(std::string_view id);

// Writes `source` as a new question of the library at `root` and indexes it into `index`.
// With `reassign`, an id the index knows, or a question folder whose source appears meanwhile
// (up to three times), gets a fresh id instead of failing.
std::expected<WrittenQuestion, std::string> write_new_question(const std::filesystem::path& root,
                                                               std::string_view source,
                                                               LibIndex& index, bool reassign);

}  // namespace kovrin::app
