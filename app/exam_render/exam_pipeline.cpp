/*
 * Renders one stored exam to a PDF and reports the result with warnings, timing and the engine
 * used. The entry point loads the plan, finds a source file for each question through the library
 * index, and offers the plan to a plug-in hook whose answer may replace the groups. The plan and
 * the flat list of resolved questions then travel together, so a change to one has to be matched
 * in the other. Under a lock on the exam's build directory, any engine setting but XeLaTeX tries
 * Typst first and falls through to XeLaTeX when Typst declines or fails. The XeLaTeX path writes
 * the expanded source, compiles it, maps log lines back to questions for errors and warnings, and
 * last of all removes the intermediates.
 */
#include "app/exam_render/exam_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/exam_store.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam/missing_characters.hpp"
#include "app/exam/paper_pictures.hpp"
#include "app/exam/render_lock.hpp"
#include "app/exam/xelatex_run.hpp"
#include "app/index/queries.hpp"
#include "app/plugin/plugin_instances.hpp"
#include "app/render/tool_discovery.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Shared by every rejection of a plug-in's answer in `apply_before_render_result`, whether it is
// malformed, too large, overflowing or invalid.
constexpr std::string_view kTrap = "E-PLUGIN-TRAP";

AppError trap_error(std::string detail) { return known_code_error(kTrap, std::move(detail)); }

// Uses the steady clock, so a change of the system time during a render cannot make the duration
// jump or go negative. Part milliseconds are cut off: 1999 microseconds give 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

constexpr std::string_view kRenderLog = "kovrin_local_lib::exam::render";

// A failed compile told with where it stopped: the question whose text holds the failing line
// and, when the picture guard refused it, the picture, for the sentence the interface shows.
// The whole summary goes to the log; the error keeps it as its detail.
AppError placed_compile_failure(AppError error, std::string_view exam_id, const fs::path& log,
                                const fs::path& tex, const std::vector<QuestionTexLines>& places,
                                const std::vector<ResolvedQuestion>& resolved,
                                const fs::path& library_root) {
  // Logged before any of the early returns below, so the full text is kept even when no question
  // can be named.
  log_warn(kRenderLog,
           fmt::format("整卷 XeLaTeX 编译失败（exam={}）: {}", exam_id, exam_error_text(error)));
  // Only the `Command` alternative has a `context` to fill. From here on each step that finds
  // nothing returns the error as it came, so failing to place a fault never hides the compile
  // error itself.
  auto* command = std::get_if<AppError::Command>(&error.value);
  if (command == nullptr) return error;
  auto text = read_file_bytes(log);
  if (!text) return error;
  // The place is looked up under the file name of the `.tex`, and its line counts in the expanded
  // source, the same text the ranges in `places` were recorded for.
  const auto place = tex_failure_place(*text, path_text(tex.filename()));
  if (!place) return error;
  const QuestionTexLines* question = question_at_tex_line(places, place->line);
  if (question == nullptr) return error;
  // Stays empty when the question has no source file or either path cannot be made absolute; the
  // context is still attached then.
  std::string folder;
  // Stops at the first entry with this qid that has a source path. Both paths are made absolute
  // and normalized first, since `lexically_relative` compares them by their parts and never looks
  // at the disk.
  for (const ResolvedQuestion& r : resolved) {
    if (r.qid != question->qid || !r.source_path) continue;
    std::error_code a, b;
    const fs::path rel = fs::absolute(r.source_path->parent_path(), a)
                             .lexically_normal()
                             .lexically_relative(fs::absolute(library_root, b).lexically_normal());
    if (!a && !b) folder = slash_path_text(rel);
    break;
  }
  command->context = json::Object{
      {"qid", question->qid},
      {"number", static_cast<std::uint64_t>(question->number)},
      {"folder", folder},
      {"picture", place->picture ? json::Value(*place->picture) : json::Value(nullptr)},
  };
  return error;
}

// What the page lacks of the characters the compile set in no font: one warning per question
// whose text holds some of them (by its number and id), in paper order, and one for those only
// the paper's own texts (its title, notice and group titles) hold.
std::vector<std::string> missing_character_warnings(std::string_view log, std::string_view tex,
                                                    const std::vector<QuestionTexLines>& places) {
  const std::vector<char32_t> lacking = missing_characters(log);
  if (lacking.empty()) return {};
  // Built one to one with `places`, so `found.by_span[i]` below belongs to `places[i]`. Skipping a
  // place here would shift every later question onto the wrong characters.
  std::vector<LineSpan> spans;
  for (const QuestionTexLines& p : places) spans.push_back({p.first_line, p.last_line});
  const CharactersFound found = characters_in_lines(tex, spans, lacking);
  // A question of a mixed paper has a second place in the appendix: one warning for both.
  std::map<std::size_t, std::pair<std::string, std::vector<char32_t>>> by_number;
  // Keyed by question number, so two places with number 3 share one entry and a character found in
  // both is held once. The ordered map then gives the warnings by rising number.
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (found.by_span[i].empty()) continue;
    auto& [qid, held] = by_number[places[i].number];
    qid = places[i].qid;
    for (char32_t c : found.by_span[i])
      if (std::find(held.begin(), held.end(), c) == held.end()) held.push_back(c);
  }
  std::vector<std::string> out;
  for (const auto& [number, entry] : by_number) {
    // Rebuilt from `lacking` because `held` follows the order of the places: if the compile met A
    // then B, but the spans gave B then A, the warning still names A first.
    std::vector<char32_t> held;
    for (char32_t c : lacking)  // in the order the compile met them
      if (std::find(entry.second.begin(), entry.second.end(), c) != entry.second.end())
        held.push_back(c);
    out.push_back(
        fmt::format("[W_MISSING_CHAR] 第 {} 题（{}）里的{}在试卷的字体里没有，印出的试卷缺了它们",
                    number, entry.first, characters_text(held)));
  }
  if (!found.elsewhere.empty())
    out.push_back(fmt::format(
        "[W_MISSING_CHAR] 试卷标题、说明或大题标题里的{}在试卷的字体里没有，印出的试卷缺了它们",
        characters_text(found.elsewhere)));
  return out;
}

}  // namespace

// One directory per exam id. The render lock is taken on this directory, so renders of different
// exams do not wait for each other.
fs::path exam_build_dir(const fs::path& library_root, std::string_view exam_id) {
  return library_root / ".index" / "build" / fs::path(std::string(exam_id));
}

// Three outcomes: a path under the library root, an empty optional for an unknown qid when
// `allow_missing` is set, or an error. An index query that fails is an error even with
// `allow_missing`. The path is what the index holds; whether the file is still on disk is not
// checked here.
std::expected<std::optional<fs::path>, AppError> resolve_question_source(
    LibIndex& index, const fs::path& library_root, std::string_view qid, bool allow_missing) {
  auto found = src_file_of_qid(index, qid);
  if (!found)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("查 qid {} 失败: {}", qid, found.error().message)));
  if (*found) return std::optional<fs::path>(library_root / fs::path(**found));
  if (allow_missing) return std::optional<fs::path>();
  return std::unexpected(exam_error(
      "E-CMD-MISSING-QID", fmt::format("qid {} 在题库中不存在(开启 allowMissing 可跳过)", qid)));
}

// Builds what the hook receives, and also the reference its answer is compared with. A key added
// here must therefore be sent back by a plug-in that wants to leave the plan alone, or its answer
// counts as a change. An absent instruction is sent as null instead of being left out.
json::Value before_render_payload(std::string_view exam_id, const ExamPlan& plan) {
  json::Array groups;
  for (const auto& g : plan.groups) {
    json::Array items;
    for (const auto& it : g.items) {
      items.push_back(
          json::Object{{"qid", it.qid},
                       {"score", static_cast<std::int64_t>(it.score)},
                       {"spacingAfterMm", static_cast<std::int64_t>(it.spacing_after_mm)}});
    }
    groups.push_back(json::Object{
        {"instruction", g.instruction ? json::Value(*g.instruction) : json::Value(nullptr)},
        {"items", std::move(items)},
        {"title", g.title}});
  }
  return json::Object{{"examId", std::string(exam_id)}, {"groups", std::move(groups)}};
}

// Deep equality in which object keys may come in any order but array items may not: {"a":1,"b":2}
// equals {"b":2,"a":1}, while [1,2] differs from [2,1]. This lets a plug-in that rewrites the JSON
// without changing its content count as having changed nothing.
bool json_values_equal(const json::Value& a, const json::Value& b) {
  // Scalars compare as the value tree does: an integer by its value whichever of the two integer
  // kinds holds it (the payload is built signed, a plug-in's answer reads back unsigned), a
  // floating-point number never equal to an integer.
  if (!a.is_array() && !a.is_object()) return a == b;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_values_equal(x[i], y[i])) return false;
    return true;
  }
  // The maps hold views and pointers into `a` and `b`, so nothing is copied. A repeated key keeps
  // its last value. With equal sizes, finding each key of `x` in `y` proves the key sets are the
  // same, so no second pass is needed.
  std::map<std::string_view, const json::Value*> x, y;
  for (const auto& m : a.as_object()) x[m.key] = &m.value;
  for (const auto& m : b.as_object()) y[m.key] = &m.value;
  if (x.size() != y.size()) return false;
  for (const auto& [k, v] : x) {
    auto it = y.find(k);
    if (it == y.end() || !json_values_equal(*v, *it->second)) return false;
  }
  return true;
}

// Replaces the plan's groups, its total and the resolved list with what the plug-in returned.
// `plan` is already overwritten when the sum or the validation fails, while `resolved` changes
// only on success, so after an error the caller must drop both, as `render_exam_to_pdf` does by
// returning.
std::expected<void, AppError> apply_before_render_result(
    const json::Value& returned, ExamPlan& plan, std::vector<ResolvedQuestion>& resolved,
    LibIndex& index, const fs::path& library_root, bool allow_missing) {
  // An answer that is no object, or has no `groups`, is handed on as null, so it goes through the
  // same parsing and error message as a malformed array.
  const json::Value* member = returned.is_object() ? returned.find("groups") : nullptr;
  const json::Value groups_value = member != nullptr ? *member : json::Value(nullptr);
  auto groups = deserialize_exam_group_wire(groups_value);
  if (!groups) {
    return std::unexpected(trap_error(fmt::format(
        "export.beforeRender 钩子返回值缺少合法的 groups 数组：{}", groups.error().text())));
  }
  if (groups->size() > kBeforeRenderMaxGroups) {
    return std::unexpected(
        trap_error(fmt::format("export.beforeRender 钩子返回的分组数量 {} 超出上限 {}",
                               groups->size(), kBeforeRenderMaxGroups)));
  }
  // Both size limits are checked before the loop below, which may query the index once per item.
  std::size_t total_items = 0;
  for (const auto& g : *groups) total_items += g.items.size();
  if (total_items > kBeforeRenderMaxItems) {
    return std::unexpected(
        trap_error(fmt::format("export.beforeRender 钩子返回的题目总数 {} 超出上限 {}", total_items,
                               kBeforeRenderMaxItems)));
  }
  // Questions resolved before the hook keep their result, including the empty path of a missing
  // one, so only qids the plug-in added reach the index. With a repeated qid `emplace` keeps the
  // first entry.
  std::map<std::string, std::optional<fs::path>, std::less<>> known;
  for (const auto& r : resolved) known.emplace(r.qid, r.source_path);
  std::vector<ResolvedQuestion> next;
  next.reserve(total_items);
  for (auto& g : *groups) {
    // Titles and instructions from the plug-in are escaped as plain text, because the LaTeX source
    // takes the plan's texts as they are written.
    g.title = escape_latex_text(g.title);
    if (g.instruction) g.instruction = escape_latex_text(*g.instruction);
    for (const auto& it : g.items) {
      std::optional<fs::path> path;
      if (auto k = known.find(it.qid); k != known.end()) {
        path = k->second;
      } else {
        auto r = resolve_question_source(index, library_root, it.qid, allow_missing);
        if (!r) return std::unexpected(r.error());
        path = *r;
      }
      // One entry per item in group order, repeated qids included, which is the same flattening
      // `render_exam_to_pdf` uses for the stored plan.
      next.push_back({it.qid, it.score, std::move(path)});
    }
  }
  plan.groups = std::move(*groups);
  // Signed overflow would be undefined behaviour, so the builtin reports it instead: 2147483647
  // plus 1 ends in an error. Each partial sum must fit, so a later negative score cannot make up
  // for an earlier overflow.
  std::int32_t sum = 0;
  for (const auto& r : next) {
    if (__builtin_add_overflow(sum, r.score, &sum)) {
      return std::unexpected(trap_error("export.beforeRender 钩子返回的分值总和超出 i32 范围"));
    }
  }
  // Set before the validation, so that the plan is checked with the total it will be rendered with
  // and not the one from before the hook.
  plan.total_score = sum;
  if (auto ok = validate_exam_plan(plan); !ok) {
    std::string joined;
    for (const auto& f : ok.error()) joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected(
        trap_error(fmt::format("export.beforeRender 钩子返回值校验失败：{}", joined)));
  }
  resolved = std::move(next);
  return {};
}

// With `keep` nothing is deleted and the log's path is returned; otherwise the result is empty, as
// the log is gone. The PDF shares the base name but is not in the list, so it stays either way.
std::optional<std::string> tidy_xelatex_intermediates(const fs::path& build_dir,
                                                      std::string_view stamp, bool keep) {
  const std::string base = "exam-" + std::string(stamp);
  if (keep) return slash_path_text(build_dir / (base + ".log"));
  // The .out file is hyperref's bookmark list, an intermediate like the other three.
  for (const char* ext : {".tex", ".log", ".aux", ".out"}) {
    // The error code is dropped on purpose: the PDF exists by now, and a leftover or already
    // absent intermediate should not fail the render.
    std::error_code ec;
    fs::remove(build_dir / (base + ext), ec);
  }
  return std::nullopt;
}

namespace {

// Steps after the render lock is held; the caller releases the lock.
std::expected<ExamRenderResult, AppError> render_locked(
    std::chrono::steady_clock::time_point started, const fs::path& library_root,
    const std::optional<fs::path>& resource_root, std::string_view exam_id, const RenderOpts& opts,
    std::uint64_t now, RenderEngine engine, ExamPlan plan, std::vector<ResolvedQuestion> resolved,
    std::vector<std::string> warnings, const std::optional<ExamLayoutWire>& plan_layout,
    const fs::path& build_dir, const fs::path& template_dir) {
  // Resolved before the engine is chosen, since both engines take their layout from it.
  auto layout = resolve_layout_template(library_root, resource_root, plan.template_name);
  if (!layout) return std::unexpected(layout.error());

  // Tells the caller why XeLaTeX made the PDF: "setting" when it was asked for, "bypass" when
  // Typst declined the paper, "typstFailed" when Typst tried and broke. The last two also fill
  // `engine_detail`.
  std::string engine_reason = "setting";
  std::optional<std::string> engine_detail;
  if (engine != RenderEngine::xelatex) {
    // The inputs are copied, not moved: if Typst declines or fails, the XeLaTeX path below still
    // needs the plan, questions, layout and warnings intact.
    TypstExamInputs in;
    in.started = started;
    in.library_root = library_root;
    in.build_dir = build_dir;
    in.plan = plan;
    in.resolved = resolved;
    in.layout = *layout;
    in.warnings = warnings;
    in.resource_root = resource_root;
    in.plan_layout = plan_layout;
    in.stamp = now;
    auto outcome = render_exam_typst(in);
    // A finished Typst render returns here, so none of the XeLaTeX steps below run, not even the
    // search for the program.
    if (auto* done = std::get_if<TypstRendered>(&outcome)) return std::move(done->result);
    if (auto* by = std::get_if<TypstBypassed>(&outcome)) {
      log_info(kRenderLog, fmt::format("整卷 Typst 渲染旁路（exam={}）: {}", exam_id, by->reason));
      engine_reason = "bypass";
      engine_detail = by->reason;
    } else if (auto* failed = std::get_if<TypstFailed>(&outcome)) {
      // A Typst failure is reported but not returned; the render goes on with XeLaTeX, and the
      // caller learns of it through the reason and detail.
      report_typst_fallback(build_dir, exam_id, now, exam_error_text(failed->error));
      engine_reason = "typstFailed";
      const auto* command = std::get_if<AppError::Command>(&failed->error.value);
      engine_detail = command ? command->detail : exam_error_text(failed->error);
    }
  }

  // The plan's texts and the template's preamble go into the source as they are written.
  if (auto safe = find_unsafe_exam_texts(plan, layout->layout.raw_preamble); !safe)
    return std::unexpected(safe.error());
  if (auto ok = prepare_xelatex_macros(build_dir, template_dir); !ok)
    return std::unexpected(ok.error());
  const std::string generated_at = format_rfc3339_utc(now);
  // An answers-only paper drops the notice, the group instructions and the space left after
  // questions. This has to come before `write_exam_source`, which reads them from the plan. The
  // Typst attempt above was given the plan without these cuts.
  if (plan.variant == ExamVariant::AnswersOnly) {
    plan.notice.reset();
    for (auto& g : plan.groups) {
      g.instruction.reset();
      for (auto& it : g.items) it.spacing_after_mm = 0;
    }
  }
  ExamPreambleLayout preamble_layout{layout->layout.zihao, layout->layout.raw_preamble,
                                     layout->layout.a3, layout->layout.sealline};
  // The exam's own layout wins over the template for the seal line. The other preamble settings
  // still come from the template.
  if (plan_layout) preamble_layout.sealline = plan_layout->sealline;
  const std::string preamble = exam_preamble_tex(preamble_layout);
  const std::string source = write_exam_source(
      plan, preamble, generated_at, plan_layout ? plan_layout->title_preset : "standard");
  // One stamp names the `.tex`, `.log` and `.pdf`, and `tidy_xelatex_intermediates` rebuilds the
  // same names from it. A change to the "exam-" pattern must be made in both places.
  const std::string stamp = format_compact_utc(now);
  const fs::path tex = build_dir / ("exam-" + stamp + ".tex");
  // Filled by the expansion with the lines each question takes up in `*expanded`. That text must
  // reach the disk unchanged, or the line numbers in the log would point at the wrong questions.
  std::vector<QuestionTexLines> places;
  PaperPictures pictures(build_dir);
  auto expanded = expand_exam_tex(source, resolved.size(), resolved, plan.variant, library_root,
                                  &places, &pictures);
  if (!expanded) return std::unexpected(expanded.error());
  pictures.prune_unused();
  if (auto w = write_file_atomic(tex, *expanded); !w) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("写展开 .tex {} 失败: {}", tex.string(), w.error().message())));
  }
  const fs::path xelatex = find_executable_on_path({"xelatex"});
  if (!absolute_path_exists(xelatex)) return std::unexpected(no_xelatex_error());
  const EnvEntries env = texinputs_env(build_dir, template_dir, library_root);
  const fs::path log = build_dir / ("exam-" + stamp + ".log");
  const fs::path pdf = build_dir / ("exam-" + stamp + ".pdf");
  // A failed compile returns before the tidying, so the `.tex` and `.log` stay in the build
  // directory whatever `keep_intermediates` says. `placed_compile_failure` also needs the log
  // there to find the failing line.
  if (auto ran = run_xelatex(xelatex, tex, library_root, build_dir, template_dir, env, log); !ran)
    return std::unexpected(placed_compile_failure(std::move(ran.error()), exam_id, log, tex, places,
                                                  resolved, library_root));
  // Read before the intermediates go: a character no font had is missing from the page.
  auto log_text = read_file_bytes(log);
  // A log that cannot be read is scanned as empty text, so it does not fail a render whose PDF is
  // already made.
  for (std::string& w :
       missing_character_warnings(log_text ? *log_text : std::string(), *expanded, places))
    warnings.push_back(std::move(w));
  ExamRenderResult result;
  result.build_log_path = tidy_xelatex_intermediates(build_dir, stamp, opts.keep_intermediates);
  result.pdf_path = slash_path_text(pdf);
  if (opts.keep_intermediates) {
    result.tex_path = slash_path_text(tex);
    // Moved out only now, as the warnings above still had to search this text.
    result.tex_source = std::move(*expanded);
  }
  result.warnings = std::move(warnings);
  // Counted from the start of `render_exam_to_pdf`, so loading, the plug-in's hook, taking the
  // lock and any failed Typst attempt are all included.
  result.duration_ms = elapsed_ms(started);
  result.estimated_duration_ms = kEstimatedExamRenderMs;
  result.engine = "xelatex";
  result.engine_reason = std::move(engine_reason);
  result.engine_detail = std::move(engine_detail);
  return result;
}

}  // namespace

// Connects the `PluginExports` interface to the installed plug-ins held in `state_`, turning a
// plug-in's error message into an `AppError` so the pipeline can return it like its own errors.
std::expected<json::Value, AppError> InstalledPluginExports::call(std::string_view export_name,
                                                                  const fs::path& library_root,
                                                                  const json::Value& input) {
  auto out = call_plugin_export(state_, export_name, library_root.string(), input);
  if (!out) return std::unexpected(app_error_from_message(std::move(out.error())));
  return std::move(*out);
}

std::expected<ExamRenderResult, AppError> render_exam_to_pdf(
    const fs::path& library_root, const std::optional<fs::path>& resource_root,
    std::string_view exam_id, const RenderOpts& opts, std::uint64_t now, PluginExports& plugins,
    RenderEngine engine) {
  const auto started = std::chrono::steady_clock::now();
  auto manifest = load_exam_manifest(library_root, exam_id);
  if (!manifest) return std::unexpected(manifest.error());
  // Copied before the next line moves the wire plan away. It is passed separately to
  // `render_locked`, which has to tell an exam with its own layout from one without.
  const std::optional<ExamLayoutWire> plan_layout = manifest->plan.layout;
  auto plan = exam_plan_from_wire(std::move(manifest->plan));
  if (!plan) return std::unexpected(plan.error());
  // Applied before the hook, so the validation of a changed plan sees the variant that will really
  // be rendered. A variant that does not parse ends the render before the index is opened.
  if (opts.variant_override) {
    auto v = parse_exam_variant(*opts.variant_override);
    if (!v) return std::unexpected(v.error());
    plan->variant = *v;
  }
  auto index = open_library_index(library_root);
  if (!index)
    return std::unexpected(exam_error("E-CMD-IO", "打开题库索引失败: " + index.error().message));
  std::vector<ResolvedQuestion> resolved;
  for (const auto& g : plan->groups) {
    for (const auto& it : g.items) {
      auto path = resolve_question_source(*index, library_root, it.qid, opts.allow_missing);
      if (!path) return std::unexpected(path.error());
      resolved.push_back({it.qid, it.score, std::move(*path)});
    }
  }
  // Taken before the hook runs, because `apply_before_render_result` replaces `resolved`. It is
  // what lets the warnings below tell a qid the plug-in added from one the exam already had.
  std::set<std::string, std::less<>> own_qids;
  for (const auto& r : resolved) own_qids.insert(r.qid);

  const json::Value payload = before_render_payload(exam_id, *plan);
  auto returned = plugins.call(kBeforeRenderHook, library_root, payload);
  if (!returned) return std::unexpected(std::move(returned.error()));
  // An answer equal to the payload is not applied. Applying it would run the exam's own titles and
  // instructions through `escape_latex_text`, and LaTeX written in them would then print as plain
  // text.
  if (!json_values_equal(*returned, payload)) {
    if (auto ok = apply_before_render_result(*returned, *plan, resolved, *index, library_root,
                                             opts.allow_missing);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Made from the list as the hook left it: a missing question the plug-in removed gives no
  // warning, and one used twice gives two. An empty path can occur only with `allow_missing`,
  // since otherwise resolving has already failed.
  std::vector<std::string> warnings;
  for (const auto& r : resolved) {
    if (r.source_path) continue;
    if (!own_qids.contains(r.qid)) {
      warnings.push_back(fmt::format("[W_MISSING_QID] 插件新增的 qid {} 不存在,已插占位", r.qid));
    } else {
      warnings.push_back(fmt::format("[W_MISSING_QID] qid {} 不存在,已插占位", r.qid));
    }
  }
  auto template_dir = find_exam_zh_template(library_root, resource_root, kExamZhTemplateName);
  if (!template_dir) return std::unexpected(template_dir.error());
  if (auto ok = install_library_macros(library_root, *template_dir); !ok)
    return std::unexpected(ok.error());
  const fs::path build_dir = exam_build_dir(library_root, exam_id);
  std::error_code ec;
  // Must come before the lock, which is taken on this directory. A directory left by an earlier
  // render is not an error.
  fs::create_directories(build_dir, ec);
  if (ec) return std::unexpected(exam_error("E-CMD-IO", "创建 build 目录失败: " + ec.message()));
  auto lock = acquire_render_lock(build_dir);
  if (!lock) return std::unexpected(lock.error());
  // The lock is released when `lock` leaves this scope, on every path below.
  return render_locked(started, library_root, resource_root, exam_id, opts, now, engine,
                       std::move(*plan), std::move(resolved), std::move(warnings), plan_layout,
                       build_dir, *template_dir);
}

}  // namespace kovrin::app
