#include "app/exam/exam_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "app/exam/exam_error.hpp"
#include "base/atomic_file.hpp"
#include "base/folder_listing.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr json::Type<std::map<std::string, std::string>> kItemHashesJson =
    json::map_of(json::kString);

constexpr json::FieldDesc kManifestFields[] = {
    json::field<&ExamManifest::status>("status", kExamStatusJson),
    json::field<&ExamManifest::plan>("plan", kExamPlanWireJson),
    json::field<&ExamManifest::created_at>("createdAt"),
    json::field<&ExamManifest::updated_at>("updatedAt"),
    json::field<&ExamManifest::item_hashes>("itemHashes", kItemHashesJson, {.has_default = true}),
};

std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::uint64_t saturating_seed(std::int64_t now, std::uint64_t attempt) {
  const std::uint64_t base = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return base > max - attempt ? max : base + attempt;
}

// The record's text, or why it cannot be read as text.
std::expected<std::string, std::string> read_record_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("文件内容不是有效的 UTF-8"));
  return std::move(*bytes);
}

}  // namespace

constexpr json::Type<ExamManifest> kExamManifestJson =
    json::record<ExamManifest>("ExamManifest", kManifestFields);

fs::path exam_record_path(const fs::path& library_root, std::string_view exam_id) {
  return library_root / "exams" / (std::string(exam_id) + ".json");
}

std::expected<ExamManifest, json::Error> parse_exam_manifest(std::string_view text) {
  return json::from_text(text, kExamManifestJson);
}

std::expected<std::string, json::WriteError> exam_manifest_to_pretty_json(
    const ExamManifest& record) {
  return json::to_text(record, kExamManifestJson, json::Layout::pretty);
}

std::expected<ExamManifest, AppError> load_exam_manifest(const fs::path& library_root,
                                                         std::string_view exam_id) {
  if (auto ok = validate_exam_id(exam_id); !ok)
    return std::unexpected(exam_error("E-CMD-PARSE", "exam_id 不合法: " + ok.error()));
  const fs::path path = exam_record_path(library_root, exam_id);
  auto text = read_record_text(path);
  if (!text) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("读试卷记录 {} 失败: {}", path_text(path), text.error())));
  }
  auto record = parse_exam_manifest(*text);
  if (!record) {
    return std::unexpected(exam_error(
        "E-CMD-PARSE", fmt::format("解析试卷记录 JSON 失败: {}", record.error().text())));
  }
  return std::move(*record);
}

std::expected<std::vector<std::pair<std::string, ExamManifest>>, AppError> list_exam_records(
    const fs::path& library_root) {
  std::vector<std::pair<std::string, ExamManifest>> out;
  const fs::path dir = library_root / "exams";
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return out;
  // An entry that cannot be read is passed over, not the end of the listing.
  auto names = list_folder_names(dir);
  if (!names) {
    return std::unexpected(exam_error(
        "E-CMD-IO",
        fmt::format("读 exams 目录 {} 失败: {}", path_text(dir), names.error().message())));
  }
  for (const std::string& name : *names) {
    const auto ext = extension_of(name);
    if (!ext || *ext != "json") continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (!is_valid_utf8(stem)) continue;
    auto text = read_record_text(dir / name);
    if (!text) continue;
    auto record = parse_exam_manifest(*text);
    if (!record) continue;
    out.emplace_back(std::move(stem), std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.updated_at > b.second.updated_at;
  });
  return out;
}

std::expected<ExamSaveResult, AppError> create_exam_record(
    const fs::path& library_root, ExamPlanWire plan, std::map<std::string, std::string> item_hashes,
    std::int64_t now) {
  return exam_store_testing::create_exam_record(library_root, std::move(plan),
                                                std::move(item_hashes), now, {});
}

std::expected<ExamSaveResult, AppError> exam_store_testing::create_exam_record(
    const fs::path& library_root, ExamPlanWire plan, std::map<std::string, std::string> item_hashes,
    std::int64_t now, const CreateHooks& hooks) {
  const fs::path dir = library_root / "exams";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("创建 exams 目录失败: {}", ec.message())));

  std::string id;
  fs::path path;
  bool claimed = false;
  for (std::uint64_t attempt = 0; attempt < 3 && !claimed; ++attempt) {
    id = derive_exam_id(plan.name, plan.subject, saturating_seed(now, attempt));
    path = exam_record_path(library_root, id);
    if (UniqueFd(open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0644))) {
      claimed = true;
    } else if (errno != EEXIST) {
      return std::unexpected(exam_error(
          "E-CMD-IO", fmt::format("预占试卷记录 {} 失败: {}", path_text(path), errno_text(errno))));
    }
  }
  if (!claimed)
    return std::unexpected(exam_error("E-CMD-CONFLICT", "自动生成 exam_id 连续 3 次撞名,请重试"));
  if (hooks.after_claim) hooks.after_claim(path);

  // The claimed file stays empty until the whole record replaces it, so no reader and no crash
  // ever sees part of a record; every failure takes the claim back.
  const auto give_up = [&](AppError error) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(error));
  };
  plan.exam_id = id;
  const ExamManifest record{ExamStatus::Archived, std::move(plan), now, now,
                            std::move(item_hashes)};
  auto bytes = exam_manifest_to_pretty_json(record);
  if (!bytes)
    return give_up(
        exam_error("E-CMD-PARSE", fmt::format("序列化试卷记录失败: {}", bytes.error().message)));
  const auto write_failed = [&](std::error_code e) {
    return give_up(
        exam_error("E-CMD-IO", fmt::format("写入 exams/{}.json 失败: {}", id, e.message())));
  };
  auto temp = write_temp_beside(path, *bytes);
  if (!temp) return write_failed(temp.error());
  if (hooks.before_rename) hooks.before_rename(*temp);
  if (auto moved = replace_file(*temp, path); !moved) {
    ::unlink(temp->c_str());
    return write_failed(moved.error());
  }
  return ExamSaveResult{id, "exams/" + id + ".json", ExamStatus::Archived, now};
}

}  // namespace kovrin::app
