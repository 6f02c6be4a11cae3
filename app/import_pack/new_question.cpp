/*
 * Turns one question source into a stored file below items/ and an index entry, or into an error
 * text that starts with the lint code. The source first gets an id if it has none, then passes the
 * placeholder check, the lint and the index lookup before anything is written to disk. The file is
 * written before it is indexed, and taken back if indexing fails. Throughout, the id in the text,
 * the folder name and the returned id must be the same.
 */
#include "app/import_pack/new_question.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "app/import/synced_write.hpp"
#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/lint.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCode = "E-CMD-IMPORT-LINT";
constexpr std::string_view kLogTarget = "kovrin_local_lib::import::approve";

// The lines of `text`, each with its own line feed when it had one.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  // The pieces are views into `text` and joined give it back byte for byte: "a\nb" yields "a\n"
  // and "b", and an empty text yields none. The id edits below rely on this to leave other lines
  // untouched.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view without_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

// The whole folder goes only if this import created it; an older folder may hold other files, so
// there just the source is removed. Failures are logged, not returned, because the caller already
// reports the index error.
void rollback_question_files(std::string_view qid, const fs::path& source_path,
                             bool created_folder) {
  std::error_code ec;
  if (created_folder) {
    fs::remove_all(source_path.parent_path(), ec);
    if (ec)
      log_warn(kLogTarget, "[import approve] 索引前题目目录补偿失败：" + ec.message(),
               {{"qid", qid}});
    return;
  }
  // remove returns false both for a missing file and for a failure; only the error code tells them
  // apart.
  if (!fs::remove(source_path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    log_warn(kLogTarget, "[import approve] 索引前 source 补偿失败：" + ec.message(),
             {{"qid", qid}});
}

std::string lint_failure(const std::vector<LintIssue>& errors) {
  std::string joined;
  for (const LintIssue& e : errors) {
    if (!joined.empty()) joined += "；";
    joined += fmt::format("{}（第 {} 行）：{}", e.rule, e.line.value_or(0), e.message);
  }
  return fmt::format("{}: 入库前校验未通过：{}", kCode, joined);
}

}  // namespace

// An id counts only when the META block is closed and the value is not blank; the source then
// comes back unchanged. Otherwise a new id line is inserted right below the first META opening
// line.
MetaIdSource ensure_meta_id(std::string_view source) {
  ParsedMeta meta = parse_meta_block(source);
  if (meta.closed) {
    if (auto it = meta.fields.find("id"); it != meta.fields.end()) {
      if (auto text = meta_scalar_text(it->second); text && !is_blank(*text))
        return {*text, std::string(source)};
    }
  }
  std::string id = new_question_id(false);
  std::string out;
  out.reserve(source.size() + 24);
  bool inserted = false;
  for (std::string_view line : lines_with_ends(source)) {
    out += line;
    if (!inserted && trim_start(without_end(line)).starts_with("%%KOVRIN-META")) {
      // An opening line that ends the text has no line feed; without this one the id would be
      // glued to it.
      if (!line.ends_with('\n')) out += '\n';
      out += "%% id: " + id + "\n";
      inserted = true;
    }
  }
  return {std::move(id), std::move(out)};
}

// Only the first id line inside the META block changes, so an "id:" comment in the question's body
// is left alone. With id Q2, "  %%id: Q1" becomes "%% id: Q2".
std::string replace_meta_id(std::string_view source, std::string_view id) {
  std::string out;
  out.reserve(source.size() + 16);
  bool inside = false;
  bool replaced = false;
  for (std::string_view line : lines_with_ends(source)) {
    std::string_view text = trim_start(without_end(line));
    if (!inside) {
      if (text.starts_with("%%KOVRIN-META")) inside = true;
    } else if (text.starts_with("%%END-META")) {
      inside = false;
    } else if (!replaced && text.starts_with("%%") &&
               trim_start(text.substr(2)).starts_with("id:")) {
      out += "%% id: ";
      out += id;
      if (line.ends_with('\n')) out += '\n';
      replaced = true;
      continue;
    }
    out += line;
  }
  return out;
}

std::optional<std::string> reject_placeholder_id(std::string_view id) {
  if (id != "pending") return std::nullopt;
  return fmt::format("{}: id `{}` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试",
                     kCode, id);
}

std::expected<WrittenQuestion, std::string> write_new_question(const fs::path& root,
                                                               std::string_view source,
                                                               LibIndex& index, bool reassign) {
  auto [qid, text] = ensure_meta_id(source);
  if (auto refused = reject_placeholder_id(qid)) return std::unexpected(*refused);

  std::vector<LintIssue> errors;
  // Issues below error severity are dropped and do not stop the import.
  for (LintIssue& issue : lint_question_snippet(text))
    if (issue.severity == Severity::Error) errors.push_back(std::move(issue));
  if (!errors.empty()) return std::unexpected(lint_failure(errors));

  auto taken = src_file_of_qid(index, qid);
  if (!taken) return std::unexpected(fmt::format("{}: 查询 id 冲突失败：{}", kCode, taken.error()));
  // Id and text change together; a new id in only one of them would store a file whose META
  // disagrees with its folder.
  auto take_fresh_id = [&] {
    qid = new_question_id(true);
    text = replace_meta_id(text, qid);
  };
  if (*taken) {
    if (!reassign)
      return std::unexpected(fmt::format(
          "{}: id `{}` 已存在于题库，可选择重新分配（reassign_id）后再入库", kCode, qid));
    take_fresh_id();
  }

  std::string file;
  fs::path source_path;
  bool created_folder = false;
  // The index lookup can't see a file written since or never indexed, so the write itself settles
  // who owns the id. With `reassign`, attempts 0 to 2 each take a fresh id on a collision, and a
  // fourth collision is an error.
  for (int attempt = 0;; ++attempt) {
    file = "items/" + qid + ".q/source.kvq";
    source_path = root / file;
    const fs::path folder = source_path.parent_path();
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: 建入库目录失败：{}", kCode, ec.message()));
    // False without an error means the folder was already there, which the clean-up must know.
    created_folder = fs::create_directory(folder, ec);
    if (ec) return std::unexpected(fmt::format("{}: 建入库目录失败：{}", kCode, ec.message()));

    auto written = write_file_synced(source_path, text);
    if (written) break;
    if (written.error() == std::errc::file_exists) {
      if (reassign && attempt < 3) {
        take_fresh_id();
        continue;
      }
      return std::unexpected(fmt::format(
          "{}: id `{}` 已存在于题库（并发写入撞车），可选择重新分配（reassign_id）后再入库", kCode,
          qid));
    }
    if (created_folder) ::rmdir(folder.c_str());  // only when empty; its failure does not matter
    return std::unexpected(
        fmt::format("{}: 写 {} 失败：{}", kCode, file, written.error().message()));
  }

  std::vector<std::string> texts;
  push_if_question_source(text, texts);
  // From here a failure must take the file back, or the library would hold a question that this
  // call reported as not imported.
  if (auto indexed = reindex_file(index.conn, source_path, file, text, texts); !indexed) {
    rollback_question_files(qid, source_path, created_folder);
    return std::unexpected(fmt::format("{}: 索引 {} 失败：{}", kCode, file, indexed.error()));
  }
  return WrittenQuestion{std::move(qid), std::move(file)};
}

}  // namespace kovrin::app
