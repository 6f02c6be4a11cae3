/*
 * Builds a library tree in the `items/<id>.q/source.kvq` layout under a target root, taking
 * everything from a source root. Question files are listed first, then handled in two passes: one
 * collects the folders that already have the new layout, the other copies those whole and writes
 * each remaining question under a fresh id. On the way a missing subject may be inferred from the
 * path and added to the META block, and asset folders and `shared` are copied after their
 * questions. Failures travel up as Chinese messages in `std::expected`, while links and skipped
 * steps only add to the report's warnings.
 */
#include "src/migrate_library.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/meta_scalar.hpp"
#include "src/migrate.hpp"
#include "src/question_files.hpp"

namespace kovrin {
namespace {

namespace fs = std::filesystem;

using Result = std::expected<void, std::string>;

// Digits and lower-case letters without i, l, o and u, 32 symbols in all.
constexpr std::string_view kIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kMaxWalkLevel = 20;

std::string symlink_warning(const fs::path& entry, const fs::path& root) {
  const fs::path rel = entry.lexically_relative(root);
  // `lexically_relative` gives an empty path when no relation exists and a leading ".." when the
  // entry lies outside the root; both cases show the full path instead.
  const bool under_root = !rel.empty() && *rel.begin() != "..";
  return fmt::format(
      "跳过符号链接：{}（不跟随符号链接，避免遍历到任意位置；如果这是你的题目，需要手动搬迁）",
      under_root ? rel.generic_string() : entry.string());
}

std::unexpected<std::string> list_error(const fs::path& folder, const std::error_code& ec) {
  return std::unexpected(fmt::format("读取目录失败 {}：{}", folder.string(), ec.message()));
}

std::unexpected<std::string> entry_error(const std::error_code& ec) {
  return std::unexpected(fmt::format("读取目录项失败：{}", ec.message()));
}

// Calls `visit(entry, status)` for every entry of `folder` without following links; stops at
// the first listing failure or the first failure `visit` returns.
template <typename Visit>
Result for_each_entry(const fs::path& folder, Visit&& visit) {
  // The `error_code` overloads are used throughout, so a listing failure comes back as a Result
  // and not as an exception.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return list_error(folder, ec);
  for (const fs::directory_iterator end; it != end;) {
    // The status is that of the entry itself, so a link shows up as a link and the visitor can
    // turn it down before anything is opened through it.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return entry_error(ec);
    if (Result r = visit(*it, st); !r) return r;
    it.increment(ec);
    // A failed increment leaves `it` equal to the end iterator, so without this check the loop
    // would finish as if the folder had been read completely.
    if (ec) return entry_error(ec);
  }
  return {};
}

std::vector<std::string> components(const fs::path& rel) {
  std::vector<std::string> out;
  for (const fs::path& part : rel) out.push_back(part.string());
  return out;
}

// items/<13-character generated id>.q/source.kvq; gives the id.
std::optional<std::string> new_layout_id(const std::vector<std::string>& parts) {
  if (parts.size() != 3 || parts[0] != kQuestionsFolder || parts[2] != kQuestionSourceName)
    return std::nullopt;
  const std::optional<std::string_view> folder_id = question_folder_id(parts[1]);
  if (!folder_id || folder_id->size() != 13) return std::nullopt;
  const std::string id(*folder_id);
  // Length alone does not mark a generated id: "geometry-unit" also has 13 characters, but its "o"
  // and "-" are outside the alphabet, so that folder counts as old layout and its question gets a
  // new id.
  if (id.find_first_not_of(kIdAlphabet) != std::string::npos) return std::nullopt;
  return id;
}

// An old-layout question that already has its own folder under items/ (say a readable id).
bool is_old_question_folder(const std::vector<std::string>& parts) {
  // Only the shape is tested, which a new-layout path has too. The answer means "old" only because
  // the caller asks after `new_layout_id` has given none.
  return parts.size() == 3 && parts[0] == kQuestionsFolder && parts[2] == kQuestionSourceName;
}

// The id becomes one folder name below `assets/`. With dots and separators excluded it cannot be
// ".." or reach into another folder.
bool is_flat_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// True when `inner` is `outer` or lies below it (absolute, normal paths).
bool is_within(const fs::path& inner, const fs::path& outer) {
  // A trailing slash yields an empty last component, which would make "/lib/" differ from "/lib";
  // such parts are dropped on both sides.
  std::vector<fs::path> in, out;
  for (const fs::path& part : inner)
    if (!part.empty()) in.push_back(part);
  for (const fs::path& part : outer)
    if (!part.empty()) out.push_back(part);
  // Comparing whole components keeps "/library" from counting as inside "/lib". The size test must
  // come first, since `std::equal` reads as many elements from `in` as `out` has.
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

fs::path comparable(const fs::path& p) {
  std::error_code ec;
  // The target may not exist yet, so the weak form is needed: it resolves links in the part that
  // exists and normalises the rest. If that fails, a purely lexical absolute path is used.
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = fs::absolute(p, ec).lexically_normal();
  return c;
}

// Inserts "%% subject: S" just before the closing line of the META block, where the reader
// takes it as the block's last word on the subject. False when the text has no closed block.
bool backfill_subject(std::string& text, std::string_view subject) {
  // Starts behind a byte order mark, which would otherwise hide a META header on the first line.
  std::size_t start = text.size() - strip_utf8_bom(text).size();
  bool in_block = false;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t next = lf == std::string::npos ? text.size() : lf + 1;
    const std::string_view lead = trim_start(std::string_view(text).substr(start, next - start));
    if (!in_block) {
      in_block = starts_with(lead, "%%KOVRIN-META");
    } else if (starts_with(lead, "%%END-META")) {
      // `start` is the beginning of the closing line, before any indentation, so the new line
      // stands on its own. `lead` views into `text` and must not be used after this insertion.
      text.insert(start, fmt::format("%% subject: {}\n", subject));
      return true;
    }
    start = next;
  }
  return false;
}

// Copies `from` into `to` when it is a real folder: a link is reported and not followed, a
// missing folder is nothing to copy. True when something was copied.
std::expected<bool, std::string> copy_folder_if_present(const fs::path& from, const fs::path& to,
                                                        const fs::path& root,
                                                        std::vector<std::string>& warnings) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  // Has to precede the `ec` check: a missing path may set `ec` as well, and would then be reported
  // as a failure.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return list_error(from, ec);
  if (fs::is_symlink(st)) {
    warnings.push_back(symlink_warning(from, root));
    return false;
  }
  if (!fs::is_directory(st)) return false;
  if (Result r = copy_dir_tree(from, to, root, warnings); !r) return std::unexpected(r.error());
  // An empty folder also gives true, because its target folder has been created.
  return true;
}

}  // namespace

Result collect_question_sources(const fs::path& root, std::vector<fs::path>& list,
                                std::vector<std::string>& warnings) {
  // Any unreadable folder or entry ends the walk with an error, so a question is not silently left
  // out of the list; links only produce a warning.
  auto files = walk_question_files(root, {.max_depth = kMaxWalkLevel + 1,
                                          .judge_start_name = false,
                                          .fail_on_unreadable = true,
                                          .on_symlink = [&](const fs::path& link) {
                                            warnings.push_back(symlink_warning(link, root));
                                          }});
  if (!files) {
    if (files.error().entry) return entry_error(files.error().code);
    return list_error(files.error().folder, files.error().code);
  }
  for (const fs::path& file : *files) {
    // The list holds paths relative to the root, because later steps judge the layout and infer
    // the subject from their components.
    fs::path rel = file.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || rel == ".")
      return std::unexpected(fmt::format("路径不在库根下：{}", file.string()));
    list.push_back(std::move(rel));
  }
  return {};
}

Result copy_dir_tree(const fs::path& source, const fs::path& target, const fs::path& root,
                     std::vector<std::string>& warnings) {
  std::error_code ec;
  // Creating the target before listing the source means empty folders are reproduced too. `root`
  // serves only to shorten paths in link warnings.
  fs::create_directories(target, ec);
  if (ec) {
    return std::unexpected(fmt::format("创建目录失败 {}：{}", target.string(), ec.message()));
  }
  return for_each_entry(
      source, [&](const fs::directory_entry& entry, const fs::file_status& st) -> Result {
        const fs::path to = target / entry.path().filename();
        if (fs::is_symlink(st)) {
          warnings.push_back(symlink_warning(entry.path(), root));
        } else if (fs::is_directory(st)) {
          // Recursion cannot run in circles, since links were sorted out in the branch above.
          return copy_dir_tree(entry.path(), to, root, warnings);
        } else if (fs::is_regular_file(st)) {
          if (auto r = copy_file_atomic(entry.path(), to); !r) {
            return std::unexpected(
                fmt::format("复制文件失败 {}：{}", entry.path().string(), r.error().message()));
          }
        }
        // Entries that are neither link, folder nor regular file are passed over without a
        // warning.
        return {};
      });
}

// Stops at the first failure and does not remove what has already been written below the target
// root.
std::expected<LibraryMigrationReport, std::string> migrate_library_layout(
    const fs::path& source_root, const fs::path& target_root) {
  // Writing into the source tree (or copying a tree into itself) would change the library
  // this call promises only to read.
  const fs::path source_abs = comparable(source_root);
  const fs::path target_abs = comparable(target_root);
  // Identical roots are caught here too, as a path counts as within itself.
  if (is_within(target_abs, source_abs)) {
    return std::unexpected(fmt::format("目标目录位于源库内：{}", target_root.string()));
  }
  if (is_within(source_abs, target_abs)) {
    return std::unexpected(fmt::format("源库位于目标目录内：{}", source_root.string()));
  }

  LibraryMigrationReport report;
  std::vector<fs::path> sources;
  // The listing is complete before anything is created in the target.
  if (Result r = collect_question_sources(source_root, sources, report.warnings); !r) {
    return std::unexpected(r.error());
  }

  const fs::path items = questions_dir(target_root);
  std::error_code ec;
  fs::create_directories(items, ec);
  if (ec) return std::unexpected(fmt::format("创建 items/ 失败：{}", ec.message()));

  // Folders copied whole; files inside them travel with the copy and are not questions of
  // their own. Their ids are also kept away from the ids made here.
  std::set<std::string> carried_folders;
  // This pass must finish before the next one starts: a file inside a carried folder may be listed
  // ahead of that folder's `source.kvq`, and new ids are checked against the full set.
  for (const fs::path& rel : sources) {
    if (auto id = new_layout_id(components(rel))) carried_folders.insert(question_folder_name(*id));
  }

  for (const fs::path& rel : sources) {
    const std::vector<std::string> parts = components(rel);
    if (std::optional<std::string> id = new_layout_id(parts)) {
      if (Result r = copy_dir_tree(questions_dir(source_root) / parts[1], items / parts[1],
                                   source_root, report.warnings);
          !r) {
        return std::unexpected(r.error());
      }
      report.carried_over_ids.push_back(std::move(*id));
      continue;
    }
    // The size test lets a file lying directly in `items/` through, since it has only two
    // components.
    if (parts.size() > 2 && parts[0] == kQuestionsFolder && carried_folders.contains(parts[1]))
      continue;

    const fs::path full = source_root / rel;
    auto bytes = read_file_bytes(full);
    if (!bytes) {
      return std::unexpected(
          fmt::format("读取失败 {}：{}", full.string(), bytes.error().message()));
    }
    if (!is_valid_utf8(*bytes)) {
      return std::unexpected(fmt::format("读取失败 {}：内容不是有效的 UTF-8", full.string()));
    }
    std::string text = std::move(*bytes);
    const ParsedMeta meta = parse_meta_block(text);

    std::optional<std::string> subject;
    if (auto it = meta.fields.find("subject"); it != meta.fields.end()) {
      subject = meta_scalar_text(it->second);
    }
    // A subject in META wins over the path; a field that yields no text counts as absent.
    if (!subject) {
      const std::string rel_text = rel.generic_string();
      if (std::optional<std::string> inferred = infer_subject_from_path(rel_text)) {
        if (backfill_subject(text, *inferred)) {
          // Set only once the line is in the text, so the report never names an inferred subject
          // that the written file lacks.
          subject = std::move(inferred);
        } else {
          report.warnings.push_back(
              fmt::format("无法为 {} 回填 subject（缺 %%END-META 锚点），内容保持原样", rel_text));
        }
      }
    }

    std::string id = new_question_id(false);
    // Looking on disk is not enough, because a carried folder may still be waiting for its turn in
    // this loop.
    while (carried_folders.contains(question_folder_name(id)) ||
           fs::exists(question_dir(target_root, id), ec)) {
      id = new_question_id(false);
    }
    fs::create_directories(question_dir(target_root, id), ec);
    if (ec) return std::unexpected(fmt::format("创建题目目录失败：{}", ec.message()));
    // The library being built is not open anywhere yet: its questions are written here, before
    // any front door (and the question store behind them) can reach it.
    if (auto w = write_file_atomic(question_source(target_root, id), text); !w) {
      return std::unexpected(fmt::format("写 source.kvq 失败：{}", w.error().message()));
    }

    if (auto it = meta.fields.find("id"); it != meta.fields.end()) {
      if (std::optional<std::string> old_id = meta_scalar_text(it->second)) {
        if (is_flat_asset_id(*old_id)) {
          auto copied = copy_folder_if_present(source_root / "assets" / *old_id,
                                               question_assets_dir(target_root, id), source_root,
                                               report.warnings);
          if (!copied) return std::unexpected(copied.error());
          if (*copied) ++report.asset_dirs_copied;
        } else {
          report.warnings.push_back(
              fmt::format("META id `{}` 含非法字符，已跳过旧版扁平 assets 迁移（源库 assets/{}/ "
                          "未搬运）；若该题图片缺失请手动搬迁",
                          *old_id, *old_id));
        }
      }
    }
    // A question that already had its own folder keeps the pictures kept beside it.
    if (is_old_question_folder(parts)) {
      // Goes into the same assets folder as the flat copy above, so one question can receive
      // pictures from both places.
      auto copied = copy_folder_if_present(
          questions_dir(source_root) / parts[1] / kQuestionAssetsFolder,
          question_assets_dir(target_root, id), source_root, report.warnings);
      if (!copied) return std::unexpected(copied.error());
    }

    // `id` and `subject` are moved away here, so this has to stay the last step of the loop body.
    report.migrated_questions.push_back(MigratedQuestion{std::move(id), std::move(subject)});
  }

  // A library without a `shared` folder gives false, which is not an error.
  auto shared = copy_folder_if_present(source_root / "shared", target_root / "shared", source_root,
                                       report.warnings);
  if (!shared) return std::unexpected(shared.error());
  return report;
}

}  // namespace kovrin
