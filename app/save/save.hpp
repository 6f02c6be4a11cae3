// The save commands: saving an edited question through the question store (after the
// "question.beforeSave" hook), restoring a backup through the same save, listing the backups.
//
//   auto reply = kovrin::app::save_question(id, content, lib_path, state,
//   hook);
//   //
//   {"id":…,"file":"items/<id>.q/source.kvq","backupPath":…,"reindexed":true,…}
//
// The store's save (app/questions/save_source.hpp) names the backups and holds the question write
// lock; the commands take the search state's lock first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/replies.hpp"
#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/plugin/plugin_text_hook.hpp"
#include "app/questions/save_source.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Command `save_question`: "E-CMD-IO: 题库路径不存在：<libPath>" when the path cannot be reached;
// runs the "question.beforeSave" hook with {qid, content} and saves the text it gives. The save
// needs the index loaded in `state` to be that of `lib_path` (same directory): otherwise "E-CMD-IO:
// 题库尚未加载（先 scan_library）", so that an id is never resolved in one library and written into
// another.
std::expected<SaveQuestionResult, AppError> save_question(const std::string& id,
                                                          const std::string& content,
                                                          const std::string& lib_path,
                                                          SearchState& state,
                                                          const PluginTextHook& hook);

// Command `restore_question`: saves the backup `timestamp` of question `id` back (without the hook;
// the replaced text is backed up in turn). A backup that is not valid UTF-8 is moved to the corrupt
// folder and refused with "E-FILE-INVALID-UTF8: 备份 <timestamp> 含非 UTF-8 字节…".
std::expected<SaveQuestionResult, AppError> restore_question(const std::string& id,
                                                             const std::string& timestamp,
                                                             const std::string& lib_path,
                                                             SearchState& state);

// The stamps of question `id`'s backups, newest first (sort_backups_oldest_first, reversed);
// unreadable backups are listed, those that are not valid UTF-8 are not. E-CMD-IO with
// "题库路径不存在：…" or "读历史版本失败：…".
std::expected<std::vector<std::string>, AppError> list_question_backups(
    const std::string& id, const std::string& lib_path);

// Command `list_question_revisions`: list_question_backups as a JSON array.
std::expected<json::Value, AppError> list_question_revisions(const std::string& id,
                                                             const std::string& lib_path);

}  // namespace kovrin::app
