// One consistent view of a library's questions for synchronisation: every readable question
// file with its text and line-ending-proof hash, the question folders left out and why, the
// questions whose text differs from what the sync state says the service holds, and the JSON
// form of a question's META block that travels with it.
//
//   auto snap = kovrin::app::collect_local_questions(root);
//   if (!snap) return std::unexpected(snap.error());           // E-CMD-IO
//   auto changed = kovrin::app::collect_changed_questions(snap->questions, db);
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud_sync/sync_records.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

inline constexpr std::string_view kSyncCommandKey = "errors.cloudSync.command";
inline constexpr std::string_view kConflictCopyFolderReason =
    "网盘生成的冲突副本目录，不参与同步；请对照正本合并后删除该目录";
inline constexpr std::string_view kNotWholeQuestionReason =
    "文件不是完整的题目（缺闭合的 META 块、id 或闭合的 question 环境，可能是写入中断留下的），"
    "不参与同步；请修复或删除后再同步";

struct LocalQuestion {
  std::string local_qid;
  std::string rel_path;  // "items/<id>.q/source.kvq"
  std::filesystem::path abs_path;
  std::string text;  // the file as read
  std::string hash;  // sync_text_hash(text)
};

struct ChangedQuestion : LocalQuestion {
  bool has_state = false;  // a sync_state row with this local_qid existed at the test
};

struct LocalSnapshot {
  std::vector<LocalQuestion> questions;  // ascending id
  std::vector<QidReason> unreadable;     // ascending id
};

// The question folders under items/ in id order: a conflict copy's folder is left out with
// the fixed reason, a folder without source.kvq silently, a file that cannot be read as UTF-8
// with the reader's text, and a file that is not a whole question source
// (is_whole_question_source: emptied or cut short) with kNotWholeQuestionReason, so that it is
// never sent. Only a failing listing of items/ fails (E-CMD-IO).
std::expected<LocalSnapshot, AppError> collect_local_questions(const std::filesystem::path& root);

// The questions without a sync_state row or whose row's base_hash differs, in input order; the
// failing lookup's text otherwise.
std::expected<std::vector<ChangedQuestion>, std::string> collect_changed_questions(
    const std::vector<LocalQuestion>& questions, Connection& db);

// The META fields as one object, keys in ascending byte order; a number that is not finite
// becomes null. A text without META gives {}.
json::Value meta_to_json(std::string_view text);

// Reads a question file again: its text, or the reason it cannot be read.
std::expected<std::string, std::string> read_question_text(const std::filesystem::path& path);

}  // namespace kovrin::app
