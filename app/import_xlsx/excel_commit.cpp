/*
 * Takes one sheet of a workbook to saved candidates. Mapping, file size, archive, sheet and cell
 * count are checked first, so a refusal there leaves nothing in the library. Then the workbook's
 * bytes are snapshotted, the rows are assembled in memory, marked against the index and saved one
 * by one. A failed snapshot or duplicate lookup is only logged, while the other failures end the
 * commit with an error.
 */
#include "app/import_xlsx/excel_commit.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "app/import_store/candidate_store.hpp"
#include "app/import_xlsx/xlsx_reader.hpp"
#include "app/index/dedup.hpp"
#include "app/index/queries.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"

namespace kovrin::app {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kovrin_local_lib::import";

// The last component of the path as written, or "import.xlsx" when it is not UTF-8 text.
std::string workbook_file_name(std::string_view path) {
  std::string name = fs::path(std::string(path)).filename().string();
  if (!is_valid_utf8(name)) return "import.xlsx";
  return name;
}

}  // namespace

std::string excel_snapshot_file_name(std::string_view file_name) {
  // ".." is refused anywhere in the name, not just as a whole component: "第1..2章.xlsx" is
  // snapshotted as "import.xlsx", though source references keep the real name.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos ||
      file_name.find('\\') != std::string_view::npos ||
      file_name.find("..") != std::string_view::npos)
    return "import.xlsx";
  return std::string(file_name);
}

void annotate_excel_candidate_duplicates(const fs::path& library_root, LibIndex* index,
                                         std::vector<CandidateQuestion>& candidates) {
  if (!index || !index_is_of_library(*index, library_root)) return;
  for (CandidateQuestion& c : candidates) {
    auto found = find_duplicate_candidates(*index, c.tex);
    if (!found) {
      log_warn(kTarget, fmt::format("[import stage] 候选查重失败：{}", found.error().message));
      // A failed lookup costs only this candidate its marks; the next one is still tried.
      continue;
    }
    if (found->empty()) continue;
    std::vector<std::string> qids;
    for (const auto& m : *found) qids.push_back(m.qid);
    std::map<std::string, std::string> raws;
    // When the sources cannot be loaded, `raws` stays empty and the matches are still recorded,
    // each with an empty source text.
    if (auto loaded = fetch_question_raws(*index, qids)) {
      raws = std::move(*loaded);
    } else {
      log_warn(kTarget,
               fmt::format("[import stage] 读取疑似重复题原文失败：{}", loaded.error().message));
    }
    // Replaces earlier marks, so annotating a candidate again does not list its matches twice.
    c.duplicates.clear();
    for (const auto& m : *found) {
      auto raw = raws.find(m.qid);
      c.duplicates.push_back(
          {m.qid, m.similarity, "local", raw == raws.end() ? std::string() : raw->second});
    }
    c.dup_hint = DupHint{found->front().qid, found->front().similarity};
  }
}

std::expected<std::vector<CandidateQuestion>, AppError> commit_excel_import(
    const fs::path& library_root, std::string_view workbook_path, const ExcelMapping& mapping,
    LibIndex* index) {
  if (auto ok = validate_excel_mapping(mapping); !ok) return std::unexpected(ok.error());

  const fs::path path{std::string(workbook_path)};
  std::error_code ec;
  // The error_code overload reports a missing file through `ec` instead of throwing, and its
  // message ends up in the reply.
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(
        excel_map_error(fmt::format("读 {} 元数据失败：{}", workbook_path, ec.message())));
  // Compared before the read, so an oversized file is never loaded; a file of exactly the limit
  // passes.
  if (size > kMaxWorkbookBytes) return std::unexpected(workbook_size_error(size));

  // A file the teacher picked: a link is followed to it, a database is never read.
  auto read = read_file_bytes(path, Links::follow);
  if (!read)
    return std::unexpected(
        excel_map_error(fmt::format("读 {} 失败：{}", workbook_path, read.error().message())));
  std::string bytes = std::move(*read);

  auto book = open_excel_workbook(std::move(bytes));
  if (!book) return std::unexpected(std::move(book.error()));
  auto range = book->read_sheet(mapping.sheet);
  if (!range) {
    // An over-limit refusal is already a complete error and passes unchanged; other failures are
    // wrapped with the sheet's name.
    if (range.error().over_limit) return std::unexpected(std::move(*range.error().refusal));
    return std::unexpected(excel_map_error(
        fmt::format("sheet `{}` 不存在或读取失败：{}", mapping.sheet, range.error().text)));
  }
  if (auto count = check_sheet_cell_limit(mapping.sheet, *range); !count)
    return std::unexpected(std::move(count.error()));
  const SheetText text = sheet_rows_as_text(*range);
  // Drops the cells once their text exists; nothing below may read `range`.
  range = SheetRange{};

  const std::string file_name = workbook_file_name(workbook_path);
  const std::string snapshot_name = excel_snapshot_file_name(file_name);
  // `bytes` was moved into the book, so the snapshot takes them back from there.
  if (auto snap =
          write_import_snapshot(library_root, new_question_id(false), snapshot_name, book->bytes());
      !snap)
    log_warn(kTarget, fmt::format("[import excel] 快照 {} 失败：{}", snapshot_name, snap.error()));

  std::vector<CandidateQuestion> out;
  for (std::size_t n = 0; n < text.rows.size(); ++n) {
    // Numbered by position in `text.rows`, so a row that yields no candidate still uses its
    // number: if the second of three yields none, the references are R1 and R3.
    const std::string ref = fmt::format("{}!{}!R{}", file_name, mapping.sheet, n + 1);
    if (auto c = assemble_excel_candidate(gather_excel_row(mapping.roles, text.rows[n]), ref))
      out.push_back(std::move(*c));
  }
  if (out.empty())
    return std::unexpected(
        excel_map_error("未从所选 sheet 提取到任何题目（检查题干列是否有内容）"));

  // Must come before the saves, or the stored candidates would lack the marks that the returned
  // ones carry.
  annotate_excel_candidate_duplicates(library_root, index, out);

  // The first failed save ends the commit; the candidates saved before it stay staged.
  for (const CandidateQuestion& c : out) {
    if (auto saved = save_candidate(library_root, c); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  return out;
}

}  // namespace kovrin::app
