/*
 * Moves handout plans between JSON files and memory. A load runs a chain of checks (id, size,
 * UTF-8, JSON, plan, then the id inside the record) and stops at the first that fails. A save
 * takes over the earlier creation time, serialises in memory and only then replaces the file.
 * Saving under a generated id claims a free file name first and then goes through the ordinary
 * save. save_handout_record validates neither the id nor the plan, so its caller must have done
 * so.
 */
#include "app/handout/handout_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/exam/exam_error.hpp"
#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// Bounds the search for a free id, so that a `candidate` that keeps giving taken names ends in a
// conflict error instead of looping forever.
constexpr std::uint64_t kNewIdAttempts = 100;

// Creates `<library>/handouts` with any missing parents.
std::expected<void, AppError> make_handouts_dir(const fs::path& library_root) {
  const fs::path dir = library_root / "handouts";
  std::error_code ec;
  // A folder that already exists is no error here, so both save functions can call this each time,
  // even one after the other.
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("创建 handouts 目录 {} 失败: {}", path_text(dir), ec.message())));
  }
  return {};
}

}  // namespace

// The id goes into the path as it stands: "../x" would name a file outside `handouts`.
// load_handout_record and save_new_handout_record therefore validate the id before they call this.
fs::path handout_record_path(const fs::path& library_root, std::string_view document_id) {
  return library_root / "handouts" / (std::string(document_id) + ".json");
}

std::expected<void, AppError> validate_document_id(std::string_view id) {
  // The exam id's rule, refused under the handout's own field name.
  if (is_plan_id(id)) return {};
  return std::unexpected(exam_error(
      "E-CMD-PARSE",
      fmt::format("document_id {} 非法，允许 [a-z0-9-] 长度 1..=64", quote_plan_value(id))));
}

AppError handout_parse_error(const std::vector<std::string>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "; ";
    out += messages[i];
  }
  return exam_error("E-CMD-PARSE", std::move(out));
}

std::expected<HandoutPlan, AppError> handout_plan_from_wire(HandoutPlanWire wire) {
  // The kind is checked here because it is not copied into the plan; handout_plan_to_wire writes
  // it back as a constant.
  if (wire.document_kind != "handout") {
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("documentKind {} 无效，讲义命令仅接受 handout",
                                              quote_plan_value(wire.document_kind))));
  }
  HandoutPlan plan;
  plan.title = std::move(wire.title);
  plan.subject = std::move(wire.subject);
  plan.blocks = std::move(wire.blocks);
  plan.document_id = std::move(wire.document_id);
  plan.answer_display = wire.answer_display;
  plan.show_source = wire.show_source;
  plan.show_difficulty = wire.show_difficulty;
  if (auto ok = validate_handout_plan(plan); !ok) {
    return std::unexpected(handout_parse_error(ok.error()));
  }
  return plan;
}

HandoutPlanWire handout_plan_to_wire(HandoutPlan plan) {
  // The values are given by position, so their order must follow the members of HandoutPlanWire.
  return HandoutPlanWire{"handout",
                         std::move(plan.document_id),
                         std::move(plan.title),
                         std::move(plan.subject),
                         plan.answer_display,
                         plan.show_source,
                         plan.show_difficulty,
                         std::move(plan.blocks)};
}

std::optional<HandoutManifest> parse_existing_handout_manifest(std::string_view text) {
  auto m = parse_handout_manifest(text);
  // The parse error is dropped on purpose: the save only asks whether there is a creation time to
  // keep.
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::expected<HandoutPlanWire, AppError> load_handout_record(const fs::path& library_root,
                                                             std::string_view document_id) {
  if (auto ok = validate_document_id(document_id); !ok) return std::unexpected(ok.error());
  const fs::path path = handout_record_path(library_root, document_id);
  const auto read_failed = [&](std::string_view why) {
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("读取讲义记录 {} 失败: {}", path_text(path), why)));
  };
  struct stat st {};
  // `stat` follows links, so the size checked below is that of the link's target.
  if (::stat(path.c_str(), &st) != 0) return read_failed(errno_text(errno));
  const auto too_large = [&] {
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("讲义记录过大: {}", path_text(path))));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kHandoutRecordLimit) return too_large();
  // The file may grow between the size check and the read: read at most one byte more than
  // the limit, and refuse what then comes out too long.
  // A record is a library file that can arrive with the library: one that is a link to a
  // database of it is never opened.
  const fs::path libraries[] = {library_root};
  // With the limit at 2097152 bytes, a result of 2097153 bytes shows that the file is too long,
  // while a file of exactly the limit still passes.
  auto bytes =
      read_file(path, {.links = Links::follow, .libraries = libraries}, kHandoutRecordLimit + 1);
  if (!bytes) return read_failed(bytes.error().message);
  if (bytes->size() > kHandoutRecordLimit) return too_large();
  if (!is_valid_utf8(*bytes)) return read_failed("stream did not contain valid UTF-8");
  auto manifest = parse_handout_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(exam_error(
        "E-CMD-PARSE",
        fmt::format("解析讲义记录 {} 失败: {}", path_text(path), manifest.error().text())));
  }
  auto plan = handout_plan_from_wire(std::move(manifest->plan));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A record without an id is refused like one with a different id, so a record file copied to
  // another name does not load.
  if (!plan->document_id || *plan->document_id != document_id) {
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("讲义记录 id 与文件名不一致: {}", path_text(path))));
  }
  // The way through the validated plan and back is what normalises the answer; the parsed wire
  // form is not returned directly.
  return handout_plan_to_wire(std::move(*plan));
}

std::expected<void, AppError> save_handout_record(const fs::path& library_root,
                                                  std::string_view document_id, HandoutPlan plan,
                                                  std::int64_t now) {
  if (auto made = make_handouts_dir(library_root); !made) return std::unexpected(made.error());
  const fs::path path = handout_record_path(library_root, document_id);
  std::int64_t created_at = now;
  // An earlier record keeps its creation time. No record is larger than the limit, so reading
  // one byte more is enough to tell; anything that does not parse counts as no record.
  const fs::path libraries[] = {library_root};
  // A failed read is not an error here: on a first save there is no file, and `created_at` simply
  // stays `now`.
  if (auto old = read_file(path, {.links = Links::follow, .libraries = libraries},
                           kHandoutRecordLimit + 1);
      old && old->size() <= kHandoutRecordLimit && is_valid_utf8(*old)) {
    if (auto m = parse_existing_handout_manifest(*old)) created_at = m->created_at;
  }
  plan.document_id = std::string(document_id);
  const HandoutManifest manifest{handout_plan_to_wire(std::move(plan)), created_at, now};
  auto bytes = handout_manifest_to_pretty_json(manifest);
  if (!bytes) {
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("序列化讲义记录失败: {}", bytes.error().message)));
  }
  // The size is known before the file is touched, so a refused record leaves the earlier one as it
  // was.
  if (bytes->size() > kHandoutRecordLimit) {
    // The 2 in this message is written by hand and must change together with kHandoutRecordLimit.
    return std::unexpected(exam_error("E-CMD-PARSE", fmt::format("讲义记录超过 {} MiB 上限", 2)));
  }
  if (auto w = write_file_atomic(path, *bytes); !w) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("写讲义记录 {} 失败: {}", path_text(path), w.error().message())));
  }
  return {};
}

std::expected<std::string, AppError> save_new_handout_record(
    const fs::path& library_root, const std::function<std::string(std::uint64_t)>& candidate,
    HandoutPlan plan, std::int64_t now) {
  if (auto made = make_handouts_dir(library_root); !made) return std::unexpected(made.error());
  // `plan` is moved inside the loop, which is sound because both outcomes of that save return;
  // `continue` is reached only before the move.
  for (std::uint64_t n = 0; n < kNewIdAttempts; ++n) {
    std::string id = candidate(n);
    // An invalid candidate ends the whole call; it is not skipped like a clash.
    if (auto ok = validate_document_id(id); !ok) return std::unexpected(ok.error());
    const fs::path path = handout_record_path(library_root, id);
    // O_EXCL makes the check for an existing file and its creation one step, so two savers cannot
    // both claim an id. A link under that name, even a dangling one, counts as taken.
    if (!UniqueFd(open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0644))) {
      if (errno == EEXIST) continue;
      return std::unexpected(exam_error(
          "E-CMD-IO", fmt::format("预占讲义记录 {} 失败: {}", path_text(path), errno_text(errno))));
    }
    // The claimed file stays empty until the whole record replaces it in one rename.
    if (auto saved = save_handout_record(library_root, id, std::move(plan), now); !saved) {
      ::unlink(path.c_str());
      return std::unexpected(std::move(saved.error()));
    }
    return id;
  }
  // Reached only when candidates 0 to 99 all met an existing file.
  return std::unexpected(
      exam_error("E-CMD-CONFLICT",
                 fmt::format("自动生成 document_id 连续 {} 次撞名，请重试", kNewIdAttempts)));
}

}  // namespace kovrin::app
