#include "app/drive_conflicts/recoverable_deletions.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/cloud_sync/dismissed_deletions.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/drive_conflicts/drive_conflicts_internal.hpp"
#include "app/index/deleted_files.hpp"
#include "app/index/queries.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using drive_conflicts_internal::io_failure;
using drive_conflicts_internal::with_loaded_index;

constexpr std::string_view kQuestionSeparator = "\n%%KOVRIN-Q\n";

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// The first `n` characters of valid UTF-8 `text`, never cutting one in two.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i)
    pos = std::min(text.size(), pos + utf8_sequence_length(static_cast<unsigned char>(text[pos])));
  return std::string(text.substr(0, pos));
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += kQuestionSeparator;
    out += t;
  }
  return out;
}

// Whether the file is on disk: its metadata (links followed) can be read.
bool present_on_disk(const fs::path& root, std::string_view rel) {
  auto p = join_relative_safely(root, rel);
  if (!p) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(*p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

std::expected<std::vector<RecoverableDeletion>, AppError> recoverable_deletions(LibIndex& index) {
  auto dismissed = read_dismissed_deletions(index.root);
  if (!dismissed) return io_failure(std::move(dismissed.error()));
  auto paths = list_indexed_paths(index, {});
  if (!paths) return io_failure(std::move(paths.error().message));
  std::vector<RecoverableDeletion> out;
  for (const std::string& path : *paths) {
    if (dismissed->contains(path)) continue;
    if (present_on_disk(index.root, path)) continue;
    if (auto marked = mark_file_deleted(index, path); !marked)
      return io_failure(std::move(marked.error().message));
    auto texts = raws_of_source_file(index, path);
    if (!texts) return io_failure(std::move(texts.error().message));
    out.push_back({path, path, first_chars(joined(*texts), kDeletionPreviewChars)});
  }
  return out;
}

std::expected<void, AppError> restore_deleted_file(LibIndex& index, std::string_view id) {
  const fs::path& root = index.root;
  auto target = join_relative_safely(root, id);
  if (!target) return io_failure(std::move(target.error()));
  auto texts = raws_of_source_file(index, id);
  if (!texts) return io_failure(std::move(texts.error().message));
  if (texts->empty()) return io_failure("无索引片段可重建：" + std::string(id));
  // Byte for byte what was deleted, where the index's record of the file says what trimming
  // took off: a restored file that differs in its last line feed is a new revision to sync.
  auto text = untrimmed_file_text(index, id, joined(*texts));
  if (!text) return io_failure(std::move(text.error().message));
  // The store refuses a linked folder on the way (the file must not be written outside the
  // library), creates the file whole without replacing anything, and clears its deletion mark.
  auto restored = restore_question_file(QuestionFile{root, *target, std::string(id)}, *text,
                                        IndexUpdate::into(index));
  if (restored) return {};
  const QuestionWriteFailure& failed = restored.error();
  switch (failed.step) {
    case WriteStep::folder:
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io(), "建目录失败："));
    case WriteStep::exists:
      return io_failure("目标文件已存在，未覆盖：" + path_text(*target));
    case WriteStep::write:
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io(),
                                     "恢复写入失败 " + path_text(*target) + "："));
    case WriteStep::path:
    case WriteStep::locked:
    case WriteStep::index:
    case WriteStep::lint:
    case WriteStep::read:
    case WriteStep::changed:
    case WriteStep::backup:
      return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));
  }
  return std::unexpected(recoded(failed.error, ErrorCoding::plain_io()));  // not reached
}

std::expected<void, AppError> dismiss_deleted_file(LibIndex& index, std::string_view id,
                                                   bool permanent) {
  if (permanent) {
    auto purged = purge_file_from_index(index, id);
    if (!purged) return io_failure(std::move(purged.error().message));
    return {};
  }
  const fs::path folder = index.root / ".index";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_failure("建 .index 失败：" + ec.message());
  auto dismissed = read_dismissed_deletions(index.root);
  if (!dismissed) return io_failure(std::move(dismissed.error()));
  if (!dismissed->emplace(id).second) return {};
  std::vector<std::string> lines(dismissed->begin(), dismissed->end());
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Replaced whole, so that a crash or a full disk never leaves the list cut short.
  if (auto written = write_file_atomic(folder / kDismissedDeletionsName, text); !written)
    return io_failure("写 dismiss 清单失败：" + written.error().message());
  return {};
}

std::expected<json::Value, AppError> list_recoverable_deletions(SearchState& state) {
  return with_loaded_index(state, [](LibIndex& index) -> std::expected<json::Value, AppError> {
    auto list = recoverable_deletions(index);
    if (!list) return std::unexpected(std::move(list.error()));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const RecoverableDeletion& d : *list) {
      w.begin_object();
      w.key("id");
      w.string(d.id);
      w.key("rel");
      w.string(d.rel);
      w.key("preview");
      w.string(d.preview);
      w.end_object();
    }
    w.end_array();
    auto reply = parsed_reply(out);
    if (!reply) return std::unexpected(displayed_error(reply.error()));
    return std::move(*reply);
  });
}

std::expected<void, AppError> restore_from_backup(SearchState& state, std::string_view id) {
  return with_loaded_index(state, [&](LibIndex& index) -> std::expected<void, AppError> {
    auto writing = question_write_lock().lock();
    // The poisoned lock as this command has always answered it: its display text read as an
    // error.
    if (!writing)
      return std::unexpected(displayed_error(lock_poisoned_error(std::move(writing.error()))));
    return restore_deleted_file(index, id);
  });
}

std::expected<void, AppError> dismiss_deletion(SearchState& state, std::string_view id,
                                               bool permanent) {
  return with_loaded_index(
      state, [&](LibIndex& index) { return dismiss_deleted_file(index, id, permanent); });
}

}  // namespace kovrin::app
