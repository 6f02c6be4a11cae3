/*
 * Replaces one staged candidate by the candidates of a new split. run_import_resplit holds the
 * import gate while it loads the old record, has resplit_pending_candidate run the pipeline and
 * bind the old pictures, marks duplicates and finally swaps the records. Problems with single
 * pictures do not stop the gathering: they are collected in the StagedImageSet, reach the new
 * candidates as asset errors and are turned into a failure there. The old candidate is given up
 * only in the last step, so a failure before it leaves the inbox entry in place.
 */
#include "app/import_pipeline/resplit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "app/import_images/image_binding.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/media_store/media_ingest.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAssetCode = "E-CMD-IMPORT-ASSET";

constexpr std::string_view kNotRegular = "旧候选附件不是普通文件，拒绝跟随符号链接";

// Why an entry was not read: it is not a regular file, or the system's error text.
struct ReadRefusal {
  // When set, gather_entry reports kNotRegular and ignores `text`, so `text` may stay empty.
  bool not_regular = false;
  std::string text;
};

// The whole file, opened without following a link and without waiting (a named pipe would block
// the open until some writer came, with the import gate held); the open file itself must be a
// regular file, so an entry swapped after the metadata check is refused as well.
std::expected<std::string, ReadRefusal> read_regular_file(const fs::path& file) {
  auto opened = open_file(file, O_RDONLY);
  // open_file can refuse a non-regular file by itself; that case keeps its flag so that it reads
  // the same to the user as the check after fstat. Only a system error has an errno to translate,
  // the other kinds bring their own message.
  if (!opened)
    return std::unexpected(ReadRefusal{opened.error().kind == FileOpenError::Kind::not_regular,
                                       opened.error().kind == FileOpenError::Kind::system
                                           ? errno_text(opened.error().err)
                                           : opened.error().message});
  // Owns the descriptor, so each return below closes it.
  const UniqueFd file_fd = std::move(*opened);
  const int fd = file_fd.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(ReadRefusal{false, errno_text(errno)});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadRefusal{true, {}});
  std::string bytes;
  char buf[65536];
  for (;;) {
    // One read may give fewer bytes than the buffer holds, so a short count is not the end; only 0
    // is. A file of 70000 bytes takes at least two reads with data and one that returns 0.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(ReadRefusal{false, errno_text(errno)});
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// One entry of the old assets folder; the first failing check is recorded under `reference`.
void gather_entry(StagedImageSet& set, const fs::directory_entry& entry, const std::string& name,
                  const std::string& reference) {
  // The name is judged before the entry itself is looked at, so a bad name is reported as such
  // whatever kind of entry carries it.
  if (auto valid = validate_media_filename(name); !valid) {
    set.failures[reference] =
        "旧候选附件名非法，未迁移：" + media_ingest_error_display(valid.error());
    return;
  }
  std::error_code ec;
  // Looks at the entry itself. fs::status would follow a link and call a link to a regular file
  // regular.
  const fs::file_status status = fs::symlink_status(entry.path(), ec);
  if (ec) {
    set.failures[reference] = "读取旧候选附件属性失败：" + ec.message();
    return;
  }
  // Folders and links, and also pipes, sockets and devices: only a regular file is a picture.
  if (!fs::is_regular_file(status)) {
    set.failures[reference] = std::string(kNotRegular);
    return;
  }
  // The status above may be out of date by now, so the read repeats the check on the open file and
  // can still answer not_regular.
  auto bytes = read_regular_file(entry.path());
  if (!bytes) {
    set.failures[reference] = bytes.error().not_regular
                                  ? std::string(kNotRegular)
                                  : "读取旧候选附件失败：" + bytes.error().text;
    return;
  }
  // Both are filled only after the whole file was read: a listed image has its bytes in
  // `contents`, and a read that breaks off leaves neither.
  set.images.push_back(StagedImage{reference, name});
  set.contents[name] = std::move(*bytes);
}

}  // namespace

StagedImageSet gather_old_candidate_images(const fs::path& library_root,
                                           const CandidateQuestion& old_candidate) {
  StagedImageSet set;
  const fs::path assets = pending_import_dir(library_root) / old_candidate.item_id / "assets";
  std::error_code ec;
  fs::directory_iterator it(assets, ec);
  // A missing folder is no failure, but `ec` stays set and keeps the loop below from running; the
  // declared names are still checked afterwards.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    set.failures["assets/"] = "读取旧候选附件目录失败：" + ec.message();
  }
  std::set<std::string> handled;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = lossy_utf8(it->path().filename().native());
    const std::string reference = "assets/" + name;
    // If two entries give the same text after the conversion, the first one met is kept and the
    // later one is passed over.
    if (!handled.insert(reference).second) continue;
    gather_entry(set, *it, name, reference);
  }
  // Reached with an error when advancing the iterator failed halfway; the entries gathered until
  // then stay in the set. An error from opening the folder is already recorded under the same key.
  if (ec && ec != std::errc::no_such_file_or_directory && !set.failures.contains("assets/")) {
    set.failures["assets/"] = "读取旧候选附件目录失败：" + ec.message();
  }

  for (const std::string& declared : candidate_media_list(old_candidate.tex)) {
    // `contents` is keyed by the bare name and `failures` by "assets/" plus the name, hence the
    // two different lookups.
    if (set.contents.contains(declared)) continue;
    const std::string reference = "assets/" + declared;
    // Keeps the more exact reason: a declared link.png that is a symbolic link stays "not a
    // regular file" and does not become "does not exist".
    if (set.failures.contains(reference)) continue;
    set.failures[reference] = "旧候选声明的附件在暂存区不存在";
  }
  return set;
}

std::expected<std::vector<CandidateQuestion>, AppError> resplit_pending_candidate(
    const fs::path& library_root, const CandidateQuestion& old_candidate, const ImportAiChoice& ai,
    const FigureContext& figures, const TextImportSteps& steps) {
  auto outcome = run_text_import_stages(library_root, old_candidate.tex, old_candidate.source_ref,
                                        ai, true, true, figures, StageObserver{}, steps);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::vector<CandidateQuestion> candidates = std::move(outcome->candidates);

  // Gathered only after the pipeline has succeeded, since the binding needs the new candidates and
  // a failed AI call should cost no file reads.
  const StagedImageSet images = gather_old_candidate_images(library_root, old_candidate);
  if (auto bound = bind_source_images_to_candidates(images, library_root, candidates); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // A successful binding does not mean that every picture found its place: such problems sit in
  // the `error` of single candidates. The first asset error found supplies the message.
  for (const CandidateQuestion& c : candidates) {
    if (c.error && c.error->code == kAssetCode) {
      return std::unexpected(known_code_error(
          kAssetCode, fmt::format("重拆分未替换原候选，附件尚未完整迁移：{}", c.error->message)));
    }
  }
  return candidates;
}

std::string old_candidates_not_deleted_error(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ", ";
    joined += id;
  }
  return "删除旧候选失败（新候选已生成，可重试或手动清理）：" + joined;
}

std::string new_candidates_not_saved_error(const std::vector<CandidateSaveFailure>& failures) {
  std::string joined;
  for (const CandidateSaveFailure& f : failures) {
    if (!joined.empty()) joined += "；";
    joined += f.item_id + "：" + f.message;
  }
  return "新候选未能全部保存，原候选已保留：" + joined;
}

std::expected<std::vector<CandidateQuestion>, AppError> run_import_resplit(
    const fs::path& lib_path, std::string_view item_id, const ImportAiChoice& ai,
    const std::optional<fs::path>& template_dir, const std::optional<fs::path>& cache_dir,
    SearchState& search, ImportGate& gate, AppHandle& app, const StagingSteps& steps) {
  // The callers may name the library by its folder or by the ".kovrinlib" entry in it; everything
  // below works with the resolved root.
  const fs::path root = resolve_library_root(lib_path);
  return with_import_gate(gate, [&]() -> std::expected<std::vector<CandidateQuestion>, AppError> {
    auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
      emit_import_progress(app, "text-ai", stage, status, count, ImportIntent::ImportReview);
    };
    progress("collecting", "started");
    // Loaded with the gate already held, so a run that waited for another re-split of the same id
    // sees its result and fails here instead of splitting a replaced candidate again.
    auto old = load_candidate(root, item_id);
    if (!old) return std::unexpected(std::move(old.error()));
    progress("structuring", "progress");
    // An absent folder is passed on as an empty path.
    const FigureContext figures{template_dir.value_or(fs::path()), cache_dir.value_or(fs::path())};
    auto fresh = resplit_pending_candidate(root, *old, ai, figures, steps.pipeline);
    if (!fresh) {
      progress("staging", "failed");
      return std::unexpected(std::move(fresh.error()));
    }
    std::vector<CandidateQuestion>& candidates = *fresh;
    progress("deduplicating", "progress");
    if (auto marked = mark_candidate_duplicates(root, search, candidates); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    // Optional hook. It gets the candidates by reference before they are saved, so what it changes
    // in them is what gets stored.
    if (steps.embedding_gate) steps.embedding_gate(root, search, candidates, ai);
    progress("staging", "progress", candidates.size());
    const ReplaceOutcome replaced =
        replace_candidates(root, "import_resplit", candidates, {std::string(item_id)});
    if (!replaced.save_failures.empty()) {
      progress("staging", "failed");
      return std::unexpected(
          plain_io_error(new_candidates_not_saved_error(replaced.save_failures)));
    }
    // The new candidates are stored at this point, so the inbox holds them beside the old one; the
    // run still fails so that the user learns of the leftover.
    if (!replaced.kept_old_ids.empty()) {
      progress("staging", "failed");
      return std::unexpected(
          plain_io_error(old_candidates_not_deleted_error(replaced.kept_old_ids)));
    }
    progress("staging", "completed", candidates.size());
    // `candidates` is a reference into `fresh`, and a returned reference is not moved implicitly;
    // without std::move the whole vector would be copied.
    return std::move(candidates);
  });
}

}  // namespace kovrin::app
