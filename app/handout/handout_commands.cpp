/*
 * Carries out the handout commands: composing a plan into a stored record, loading a record and
 * exporting a built PDF. Composing turns the incoming plan into a checked one, looks up every
 * question it names in the library's index, closes the index and only then saves, under the given
 * id or a generated one. Exporting takes a PDF only from the library's build cache and copies it
 * from the file it has opened. Failures come back as AppError values, and each step returns at the
 * first one.
 */
#include "app/handout/handout_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/exam/exam_error.hpp"
#include "app/handout/handout_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/slug.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampDigits = 6;
constexpr std::size_t kCutSlugLength = 49;
// The slug and the stamp share 55 characters, which is also 49 + 6. With "handout-" (8) and the
// dash between them (1), an id is at most 64 characters, the longest a document id may be.
constexpr std::size_t kSlugBudget = 55;

// Question ids in block order: an example's own id, then its variations; a practice's ids.
std::vector<std::string> referenced_qids(const HandoutPlan& plan) {
  // Repeated ids are kept, so a question used twice is looked up twice. Blocks of other kinds name
  // no questions.
  std::vector<std::string> out;
  for (const auto& block : plan.blocks) {
    if (const auto* e = std::get_if<HandoutExample>(&block)) {
      out.push_back(e->qid);
      out.insert(out.end(), e->variation_qids.begin(), e->variation_qids.end());
    } else if (const auto* p = std::get_if<HandoutPractice>(&block)) {
      out.insert(out.end(), p->qids.begin(), p->qids.end());
    }
  }
  return out;
}

// The part of the last path component after its last dot; none for names without one and
// for names whose only dot starts them.
std::optional<std::string> extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // The name ".pdf" has no extension under this rule, while "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Compares whole components, so /x/build2/f.pdf is not inside /x/build although the text begins
// alike. A path is not inside itself. Nothing is resolved here, so both paths must already be
// canonical.
bool path_inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (c == child.end() || *c != *p) return false;
  }
  return c != child.end();
}

}  // namespace

std::string serialize_handout_compose_result(const HandoutComposeResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("documentId");
  w.string(result.document_id);
  w.key("documentPath");
  w.string(result.document_path);
  w.key("documentKind");
  w.string(result.document_kind);
  w.key("updatedAt");
  w.integer(result.updated_at);
  w.end_object();
  return out;
}

std::string generate_handout_id(std::string_view title, std::uint64_t now) {
  std::string stamp = to_base36(now);
  std::string slug = slugify(title);
  // A title may leave nothing to make a slug from; the fixed word keeps the id well formed.
  if (slug.empty()) slug = "document";
  std::size_t keep;
  if (stamp.size() > kStampDigits) {
    // The last digits are the ones that change from second to second, so they are kept and the
    // leading ones dropped.
    stamp = stamp.substr(stamp.size() - kStampDigits);
    keep = kCutSlugLength;
  } else {
    // A shorter stamp leaves its room to the slug: a stamp of 4 digits allows 51 characters.
    keep = kSlugBudget - stamp.size();
  }
  if (slug.size() > keep) slug.resize(keep);  // the slug is ASCII: bytes are characters
  return "handout-" + slug + "-" + stamp;
}

std::expected<HandoutComposeResult, AppError> compose_handout(const fs::path& library_root,
                                                              HandoutPlanWire wire) {
  const auto fail = [](AppError error) { return std::unexpected(std::move(error)); };
  // The clock seam reads 0 for times before the epoch, so the clock itself cannot fail here.
  const std::int64_t now = clock_now_unix_seconds();
  auto plan = handout_plan_from_wire(std::move(wire));
  if (!plan) return fail(std::move(plan.error()));
  // Copied now because the plan is moved into the save below.
  const std::optional<std::string> given_id = plan->document_id;

  {
    auto index = open_library_index(library_root);
    if (!index)
      return fail(
          exam_error("E-CMD-IO", fmt::format("打开题库索引失败: {}", index.error().message)));
    for (const std::string& qid : referenced_qids(*plan)) {
      auto src = src_file_of_qid(*index, qid);
      // Two different outcomes: the query itself may fail, or it may succeed and find no file for
      // the id, which is reported as a missing question.
      if (!src)
        return fail(
            exam_error("E-CMD-IO", fmt::format("查 qid {} 失败: {}", qid, src.error().message)));
      if (!*src)
        return fail(exam_error("E-CMD-MISSING-QID", fmt::format("qid {} 在题库中不存在", qid)));
    }
  }  // the index is closed before anything is written

  std::string id;
  if (given_id) {
    id = *given_id;
    if (auto saved = save_handout_record(library_root, id, std::move(*plan), now); !saved) {
      return fail(std::move(saved.error()));
    }
  } else {
    // The title is copied because the candidate function needs it while the plan itself is moved
    // into the same call.
    const std::string title = plan->title;
    // A larger n moves the stamp forward by that many seconds, which gives another id for the same
    // title. The saved time remains now, whichever candidate is taken.
    const auto candidate = [&](std::uint64_t n) {
      return generate_handout_id(title, static_cast<std::uint64_t>(now) + n);
    };
    auto saved = save_new_handout_record(library_root, candidate, std::move(*plan), now);
    if (!saved) return fail(std::move(saved.error()));
    id = std::move(*saved);
  }
  return HandoutComposeResult{id, "handouts/" + id + ".json", "handout", now};
}

std::expected<HandoutPlanWire, AppError> load_handout(const fs::path& library_root,
                                                      std::string_view document_id) {
  auto plan = load_handout_record(library_root, document_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::move(*plan);
}

std::expected<void, AppError> copy_handout_pdf(const fs::path& library_root,
                                               const fs::path& source_path,
                                               const fs::path& destination_path) {
  const auto fail = [](AppError error) { return std::unexpected(std::move(error)); };
  // Both names are checked before the disk is touched. The comparison is exact, so ".PDF" is
  // refused, and a name without an extension never equals "pdf".
  if (extension_of(source_path) != "pdf" || extension_of(destination_path) != "pdf") {
    return fail(exam_error("E-CMD-PARSE", "讲义 PDF 源和目标扩展名必须为 .pdf"));
  }
  std::error_code ec;
  // Resolves links and ".." and fails if the file does not exist, so the checks below see the real
  // location and name. A link called handout-x.pdf that leads to another name is judged by that
  // other name.
  const fs::path source = fs::canonical(source_path, ec);
  if (ec) return fail(exam_error("E-CMD-IO", fmt::format("读取讲义 PDF 源失败: {}", ec.message())));
  // Resolved in the same way as the source; otherwise a library reached through a link would not
  // match component by component.
  const fs::path build = fs::canonical(library_root / ".index" / "build", ec);
  if (ec)
    return fail(exam_error("E-CMD-IO", fmt::format("读取题库渲染缓存目录失败: {}", ec.message())));
  const std::string name = source.filename().string();
  if (!path_inside(source, build) || !is_valid_utf8(name) || name.size() < 8 ||
      !name.starts_with("handout-") || !name.ends_with(".pdf")) {
    return fail(exam_error("E-CMD-PARSE", "讲义 PDF 源必须是当前题库渲染缓存中的 handout-*.pdf"));
  }
  // Opened through the guard, and copied from that very file: a build folder's handout that is
  // a hard link to a database is never opened.
  const fs::path libraries[] = {library_root};
  const auto opened = open_file(source, O_RDONLY, {.links = Links::follow, .libraries = libraries});
  if (!opened) {
    return fail(
        exam_error("E-CMD-IO", fmt::format("读取讲义 PDF 源失败: {}", opened.error().message)));
  }
  // The copy reads from the open descriptor, so the source path is not looked up again after the
  // checks; opened must stay alive until the copy ends.
  if (auto copied = copy_open_file_atomic(opened->get(), destination_path); !copied) {
    return fail(
        exam_error("E-CMD-IO", fmt::format("导出讲义 PDF 失败: {}", copied.error().message())));
  }
  return {};
}

}  // namespace kovrin::app
