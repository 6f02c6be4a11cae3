/*
 * Takes a library's question files into memory in one pass and compares that copy with the sync
 * state. The folder listing gives the ids, each file becomes either a question with text and hash
 * or a row with a reason, and the change test then looks only at the stored hashes. The META
 * conversion works on text alone, without disk or database. One bad file does not end the pass,
 * but a failing folder listing or state lookup does.
 */
#include "app/sync_push/local_snapshot.hpp"

#include <cerrno>
#include <cmath>
#include <utility>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/library/pack_export.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {

// A missing file is an error here, while the collecting pass skips it, so a file deleted since the
// snapshot cannot pass for an unchanged one.
std::expected<std::string, std::string> read_question_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("文件不是有效的 UTF-8 文本"));
  return std::move(*bytes);
}

std::expected<LocalSnapshot, AppError> collect_local_questions(const std::filesystem::path& root) {
  auto ids = list_question_dirs(root);
  if (!ids) return std::unexpected(command_error("E-CMD-IO", kSyncCommandKey, ids.error().message));
  LocalSnapshot snap;
  for (const std::string& id : *ids) {
    // Tested before the file is touched, so a conflict copy's folder is listed even when it holds
    // no source file.
    if (conflict_copy_base_name(id)) {
      snap.unreadable.push_back({id, std::string(kConflictCopyFolderReason)});
      continue;
    }
    const std::filesystem::path abs = question_source(root, id);
    auto bytes = read_file_bytes(abs);
    if (!bytes) {
      if (bytes.error() == std::errc::no_such_file_or_directory) continue;
      snap.unreadable.push_back({id, bytes.error().message()});
      continue;
    }
    if (!is_valid_utf8(*bytes)) {
      snap.unreadable.push_back({id, "文件不是有效的 UTF-8 文本"});
      continue;
    }
    LocalQuestion q;
    q.local_qid = id;
    q.rel_path = question_source_rel(id);
    q.abs_path = abs;
    // The hash has to be taken before the next line moves the bytes away.
    q.hash = sync_text_hash(*bytes);
    q.text = std::move(*bytes);
    snap.questions.push_back(std::move(q));
  }
  return snap;
}

std::expected<std::vector<ChangedQuestion>, std::string> collect_changed_questions(
    const std::vector<LocalQuestion>& questions, Connection& db) {
  std::vector<ChangedQuestion> out;
  for (const LocalQuestion& q : questions) {
    auto row = sync_state_by_local_qid(db, q.local_qid);
    if (!row) return std::unexpected(std::move(row.error()));
    // A question without a row falls through and counts as changed, just as one with a different
    // hash does.
    if (*row && (*row)->base_hash == q.hash) continue;
    ChangedQuestion c;
    // Copies the whole base part, text included, so the result stays usable after the snapshot is
    // gone.
    static_cast<LocalQuestion&>(c) = q;
    c.has_state = row->has_value();
    out.push_back(std::move(c));
  }
  return out;
}

json::Value meta_to_json(std::string_view text) {
  const ParsedMeta meta = parse_meta_block(text);
  json::Object out;
  for (const auto& [key, scalar] : meta.fields) {
    json::Value v;
    if (const auto* s = std::get_if<std::string>(&scalar.value)) {
      v = json::Value(*s);
    } else if (const auto* i = std::get_if<std::int64_t>(&scalar.value)) {
      v = json::Value(static_cast<long long>(*i));
    } else if (const auto* d = std::get_if<double>(&scalar.value)) {
      v = std::isfinite(*d) ? json::Value(*d) : json::Value(nullptr);
    } else if (const auto* b = std::get_if<bool>(&scalar.value)) {
      v = json::Value(*b);
    } else if (const auto* l = std::get_if<std::vector<std::string>>(&scalar.value)) {
      json::Array a;
      for (const std::string& item : *l) a.emplace_back(item);
      v = json::Value(std::move(a));
    }
    out.push_back({key, std::move(v)});
  }
  return json::Value(std::move(out));
}

}  // namespace kovrin::app
