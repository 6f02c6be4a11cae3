/*
 * Carries out saving, restoring and listing the backups of a question. Saving and restoring share
 * one path: check that the library can be reached, lock the search state, make sure its index
 * belongs to that library, then pass the text to save_question_source with the index still locked.
 * They differ in where the text comes from: the hook's result for a save, a backup file for a
 * restore. Listing reads the backup folder without the lock.
 */
#include "app/save/save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::save";

AppError library_missing(const std::string& lib_path) {
  return known_code_error("E-CMD-IO", "题库路径不存在：" + lib_path);
}

// False for a missing path and also when the status query fails, for example on a denied parent
// folder, so both give the same refusal.
bool path_reachable(const std::string& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// A refusal of the text itself (no META id, another id, several questions, lint errors) after
// plug-ins rewrote it says which ones did, so that the teacher knows what to switch off: the
// refusal's own text stays as it is and the note follows it.
void name_rewriting_plugins(AppError& refusal, const std::vector<std::string>& plugins) {
  if (plugins.empty()) return;
  std::string names;
  // The separator goes before every id but the first: ids "a" and "b" give "a、b".
  for (const std::string& id : plugins) names += (names.empty() ? "" : "、") + id;
  const std::string note = fmt::format("（内容经插件 {} 的 question.beforeSave 钩子改写）", names);
  std::visit(
      [&](auto& v) {
        // The visitor is compiled for each alternative of the variant; the test leaves out those
        // without code and detail fields, which would not compile below.
        if constexpr (requires {
                        v.code;
                        v.detail;
                      }) {
          // Other codes, such as "E-FILE-DISKFULL", say nothing about the text, so the plug-ins
          // are not named for them.
          const bool text_refused =
              v.code == "E-FILE-MISSINGID" || v.code == "E-FILE-LINT" || v.code == "E-FILE-MULTI-Q";
          if (text_refused) v.detail += note;
        }
      },
      refusal.value);
}

}  // namespace

std::expected<SaveQuestionResult, AppError> save_question(const std::string& id,
                                                          const std::string& content,
                                                          const std::string& lib_path,
                                                          SearchState& state,
                                                          const PluginTextHook& hook) {
  if (!path_reachable(lib_path)) return std::unexpected(library_missing(lib_path));
  // The hook runs before the lock is taken, so a slow plug-in does not keep the search state
  // locked.
  auto text = hook("question.beforeSave", lib_path, json::Object{{"qid", id}, {"content", content}},
                   "content");
  if (!text) return std::unexpected(std::move(text.error()));

  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  auto& index = **held;
  // Tested after the hook and under the lock, so the index that is checked is the very one the
  // save uses.
  if (!index || !index_is_of_library(*index, lib_path)) {
    return std::unexpected(known_code_error("E-CMD-IO", "题库尚未加载（先 scan_library）"));
  }
  auto saved = save_question_source(lib_path, id, text->text, *index);
  if (!saved) {
    // When the final text equals what was sent, the plug-ins did not cause the refusal, even if
    // some are listed in rewritten_by.
    if (text->text != content) name_rewriting_plugins(saved.error(), text->rewritten_by);
    return std::unexpected(std::move(saved.error()));
  }
  return std::move(*saved);
}

std::expected<SaveQuestionResult, AppError> restore_question(const std::string& id,
                                                             const std::string& timestamp,
                                                             const std::string& lib_path,
                                                             SearchState& state) {
  if (!path_reachable(lib_path)) return std::unexpected(library_missing(lib_path));
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  // A reference into the locked state: held must live until the save below has finished.
  auto& index = **held;
  if (!index || !index_is_of_library(*index, lib_path)) {
    return std::unexpected(known_code_error("E-CMD-IO", "题库尚未加载（先 scan_library）"));
  }
  auto fail_read = [&](const std::string& message) {
    return std::unexpected(
        known_code_error("E-CMD-IO", fmt::format("读备份 {} 失败：{}", timestamp, message)));
  };
  // Both values become part of the backup's path, so they are validated before the path is built.
  if (auto v = validate_question_id(id); !v) return fail_read(v.error().message);
  if (auto v = validate_backup_timestamp(timestamp); !v) return fail_read(v.error().message);
  auto bytes = read_file_bytes(question_backup_file(lib_path, id, timestamp));
  if (!bytes) return fail_read(bytes.error().message());
  if (auto fault = find_utf8_fault(*bytes)) {
    // Failing to move the bad backup away is only logged; the caller still gets the UTF-8 refusal,
    // which is the reason the restore stopped.
    if (auto moved = quarantine_corrupt_file(lib_path, id, timestamp); !moved) {
      log_warn(kLogTarget, "[do_restore_question] 隔离坏备份失败：" + moved.error().message,
               {{"question_id", id}, {"timestamp", timestamp}});
    }
    return std::unexpected(known_code_error(
        "E-FILE-INVALID-UTF8", fmt::format("备份 {} 含非 UTF-8 字节（偏移 {}）：{}", timestamp,
                                           fault->valid_up_to, utf8_fault_text(*fault))));
  }
  auto saved = save_question_source(lib_path, id, *bytes, *index);
  // Passed on as it is: no hook ran, so there are no plug-ins to name.
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(*saved);
}

std::expected<std::vector<std::string>, AppError> list_question_backups(
    const std::string& id, const std::string& lib_path) {
  auto fail = [](std::string message) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", std::move(message)));
  };
  if (!path_reachable(lib_path)) return fail("题库路径不存在：" + lib_path);
  if (auto v = validate_question_id(id); !v) return fail("读历史版本失败：" + v.error().message);
  std::error_code ec;
  fs::directory_iterator it(question_backup_dir(lib_path, id), ec);
  if (ec) {
    // A question without a backup folder has no history, which is an empty list and not a failure.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return fail("读历史版本失败：" + ec.message());
  }
  std::vector<std::string> stamps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A backup's name is a 20-byte stamp followed by the 4 bytes of ".kvq", 24 in all; files of
    // another shape are passed over.
    if (!is_valid_utf8(name) || name.size() != 24 || !name.ends_with(".kvq")) continue;
    const std::string stamp = name.substr(0, 20);
    if (!is_backup_stamp(stamp)) continue;
    auto bytes = read_file_bytes(it->path());
    // A failed read leaves bytes without a value, so the test is false and the stamp is still
    // listed.
    if (bytes && !is_valid_utf8(*bytes)) continue;
    stamps.push_back(stamp);
  }
  // Newest first, as the store orders its backups (the names at the very top of the range,
  // which no later backup can follow, count as the oldest).
  sort_backups_oldest_first(lib_path, id, stamps);
  std::reverse(stamps.begin(), stamps.end());
  return stamps;
}

std::expected<json::Value, AppError> list_question_revisions(const std::string& id,
                                                             const std::string& lib_path) {
  auto stamps = list_question_backups(id, lib_path);
  if (!stamps) return std::unexpected(std::move(stamps.error()));
  json::Array out;
  // The strings are moved out, as stamps is not used again; an empty list becomes an empty array.
  for (auto& s : *stamps) out.emplace_back(std::move(s));
  return json::Value(std::move(out));
}

}  // namespace kovrin::app
