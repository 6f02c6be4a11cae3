/*
 * Turns a TeX fragment into a PNG inside a library's cache folder and answers with JSON that names
 * the file. A request first has both folders confined, then probes the cache, and only on a miss
 * takes one of a limited number of permits and renders, with the xelatex cache as the fallback
 * when typst fails. File names are hashes of the fragment, so the probe and the renderers must
 * build them in the same way. One process-wide object holds the permits, the remembered failures,
 * the last cleanup time and the test hooks.
 */
#include "app/rich_block/rich_block.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/render_settings/render_settings.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/telemetry.hpp"
#include "render/translator.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A typst failure kept so that the same fragment is not compiled again. Without an expiry it holds
// for as long as it stays in the map; with one, the first lookup at or after that moment drops it
// and renders again.
struct FailureEntry {
  RichBlockRenderError::TypstCompile error;
  std::optional<Clock::time_point> expires;
};

// failures_mu guards the failures, gate_mu the permits and seams_mu the three hooks; last_cleanup
// is atomic and needs no lock. steady_now() takes seams_mu while its caller holds failures_mu, so
// taking the two in the opposite order could deadlock.
struct Process {
  std::mutex failures_mu;
  std::map<std::uint64_t, FailureEntry> failures;
  std::atomic<std::uint64_t> last_cleanup{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::size_t permits = kRichBlockPermits;
  std::mutex seams_mu;
  rich_block_testing::FragmentRenderer renderer;
  std::function<Clock::time_point()> steady;
  std::function<std::uint64_t()> unix_seconds;
};
Process& process() {
  // Never deleted, so the locks stay usable by threads that still run while static objects are
  // destroyed at exit.
  static Process* p = new Process();
  return *p;
}

// The hook runs with seams_mu held, so it must not call back into the setters below, which lock
// the same mutex.
Clock::time_point steady_now() {
  std::lock_guard lock(process().seams_mu);
  return process().steady ? process().steady() : Clock::now();
}
std::uint64_t unix_now_secs() {
  {
    std::lock_guard lock(process().seams_mu);
    if (process().unix_seconds) return process().unix_seconds();
  }
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Never 0, because last_cleanup uses 0 to say that no cleanup has run yet.
  return s < 1 ? 1 : static_cast<std::uint64_t>(s);
}
render::RenderResult<std::string> render_fragment(std::string markup, const fs::path& a,
                                                  const fs::path& b) {
  rich_block_testing::FragmentRenderer r;
  {
    std::lock_guard lock(process().seams_mu);
    // The hook is copied and the lock released before it is called, so a long render does not
    // block other users of the hooks.
    r = process().renderer;
  }
  if (r) return r(std::move(markup), a, b);
  return render::render_fragment_png(std::move(markup), a, b);
}

RichBlockFailure failed(AppError error) {
  return RichBlockFailure{RichBlockRenderError{RichBlockRenderError::Failed{std::move(error)}}, {}};
}

// A failure whose message carries no code: the plain "E-CMD-IO" error.
RichBlockFailure plain(std::string text) { return failed(plain_io_error(std::move(text))); }

// Pads to a fixed 16 digits: 255 becomes 00000000000000ff.
std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

// The text that the xelatex path checks and hashes: kvqtypst blocks are replaced first, and a
// fragment without them stays as it is.
std::string xelatex_text(std::string_view fragment) {
  if (fragment.find("\\begin{kvqtypst}") != std::string_view::npos)
    return replace_kvqtypst_blocks(fragment);
  return std::string(fragment);
}

std::optional<RichBlockFailure> unsafe(std::string_view text) {
  if (auto p = find_unsafe_tex_primitive(text)) {
    // The interface has always found this refusal's code in the detail of an "E-CMD-IO" error.
    return failed(detail_coded_error("E-RENDER-UNSAFE-TEX",
                                     fmt::format("富块含文件读写原语 "
                                                 "\\{}，出于安全拒绝渲染。富块只应包含绘图/表格/"
                                                 "排版内容，不应读写外部文件；请改用普通文本、图片"
                                                 "或受管资源。",
                                                 *p)));
  }
  return std::nullopt;
}

std::expected<void, RichBlockFailure> make_cache_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(plain("建缓存目录失败: " + ec.message()));
  return {};
}

void maybe_start_cleanup(const fs::path& cache_dir) {
  const std::uint64_t now = unix_now_secs();
  std::uint64_t last = process().last_cleanup.load();
  if (last != 0 && now - last < kCacheEvictEverySecs) return;
  // When several threads find the cleanup due, only the one whose exchange succeeds starts it. The
  // thread gets its own copy of the path because it can outlive this call.
  if (!process().last_cleanup.compare_exchange_strong(last, now)) return;
  (void)start_detached_thread([cache_dir] { evict_stale_rich_block_cache(cache_dir); });
}

bool has_library_marker(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / ".kovrinlib", ec);
}

// The library root whose `folder_name` folder holds `p`, if any.
bool lies_in_library_folder(const fs::path& p, std::string_view folder_name) {
  fs::path prefix;
  for (auto it = p.begin(); it != p.end(); ++it) {
    // The name alone is not enough: the folder before it must hold the marker file, and something
    // must follow it. With /a/.kovrinlib present, /a/.index/rich passes for ".index", but
    // /a/.index itself does not. Callers pass a canonical path, so ".." parts are already
    // resolved.
    if (*it == folder_name && !prefix.empty() && has_library_marker(prefix) &&
        std::next(it) != p.end())
      return true;
    prefix /= *it;
  }
  return false;
}

}  // namespace

// FNV-1a: each byte is mixed in before the multiplication, which wraps at 64 bits. Bytes are read
// as unsigned so that UTF-8 text gives the same hash whether or not char is signed. The result
// names cache files, so a change here makes the existing ones unreachable.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string typst_cache_file_name(std::string_view fragment) {
  // The length is given because the key contains NUL bytes, at which a plain C string would end:
  // five letters, NUL, "5", NUL make 8. The literal is split because "\05" would be read as a
  // single octal escape.
  std::string keyed(
      "typst\0"
      "5\0",
      8);
  keyed.append(fragment);
  return "typst-5-" + hex16(fnv1a64(keyed)) + ".png";
}

std::string xelatex_cache_file_name(std::string_view fragment) {
  return hex16(fnv1a64(xelatex_text(fragment))) + ".png";
}

// A hit gives the path, a miss an empty optional, and refused text a failure. The check comes
// before the lookup, so refused text gets no picture even if one is cached. The current engine
// decides which file name is looked for.
std::expected<std::optional<fs::path>, RichBlockFailure> probe_rich_block_cache(
    std::string_view fragment, const fs::path& cache_dir) {
  const RenderEngine engine = current_render_engine();
  if (auto bad = unsafe(xelatex_text(fragment))) return std::unexpected(*bad);
  const fs::path p =
      cache_dir / (engine == RenderEngine::xelatex ? xelatex_cache_file_name(fragment)
                                                   : typst_cache_file_name(fragment));
  std::error_code ec;
  if (fs::exists(p, ec)) return std::optional<fs::path>(p);
  return std::optional<fs::path>();
}

// Compiles nothing: it serves a PNG that already lies in the cache under the hash of the replaced
// text, or fails with the sandbox error.
std::expected<RichBlockImage, RichBlockFailure> render_rich_block_xelatex(
    std::string_view fragment, const fs::path&, const fs::path& cache_dir) {
  const std::string text = xelatex_text(fragment);
  if (auto bad = unsafe(text)) return std::unexpected(*bad);
  if (auto ok = make_cache_dir(cache_dir); !ok) return std::unexpected(ok.error());
  const fs::path p = cache_dir / (hex16(fnv1a64(text)) + ".png");
  std::error_code ec;
  if (fs::exists(p, ec)) return RichBlockImage{p, true};
  return std::unexpected(failed(known_code_error("E-CMD-RENDER-SANDBOX-UNAVAILABLE",
                                                 "当前平台没有受支持的富块进程级隔离器")));
}

std::expected<RichBlockImage, RichBlockFailure> render_rich_block_typst(
    std::string_view fragment, const fs::path& template_dir, const fs::path& cache_dir) {
  if (auto bad = unsafe(fragment)) return std::unexpected(*bad);
  if (auto ok = make_cache_dir(cache_dir); !ok) return std::unexpected(ok.error());
  maybe_start_cleanup(cache_dir);
  std::string keyed(
      "typst\0"
      "5\0",
      8);
  keyed.append(fragment);
  const std::uint64_t key = fnv1a64(keyed);
  // Must stay the name that typst_cache_file_name builds, or the probe would miss the pictures
  // written here.
  const fs::path png = cache_dir / ("typst-5-" + hex16(key) + ".png");
  std::error_code ec;
  if (fs::exists(png, ec)) return RichBlockImage{png, true};
  auto markup = render::translate_fragment_to_typst(fragment);
  // A translation failure is not remembered; its kind name goes along so that the fallback can
  // report it as the reason.
  if (!markup) {
    return std::unexpected(RichBlockFailure{
        RichBlockRenderError{
            RichBlockRenderError::Unsupported{render::fmt_translate_error(markup.error())}},
        std::string(render::translate_error_kind_name(markup.error().kind))});
  }
  {
    std::lock_guard lock(process().failures_mu);
    auto& failures = process().failures;
    if (auto it = failures.find(key); it != failures.end()) {
      if (!it->second.expires || *it->second.expires > steady_now()) {
        // The prefix goes on a copy, so the stored message stays as first recorded and does not
        // grow with each hit.
        auto copy = it->second.error;
        copy.message = "typst 编译失败(负缓存命中，诊断为首次失败记录): " + copy.message;
        return std::unexpected(RichBlockFailure{RichBlockRenderError{std::move(copy)}, {}});
      }
      failures.erase(it);
    }
  }
  // Checked only after the cache lookup, so a cached picture is still served when the template
  // folder is gone.
  if (!fs::is_directory(template_dir, ec)) {
    return std::unexpected(plain("渲染模板目录不存在: " + template_dir.string()));
  }
  auto rendered = render_fragment(std::move(*markup), template_dir, template_dir);
  if (rendered) {
    {
      std::lock_guard lock(process().failures_mu);
      // Another thread may have failed on the same fragment and stored an entry during this
      // render; the success makes it obsolete.
      process().failures.erase(key);
    }
    // Atomic, because other threads treat the file as finished as soon as it exists.
    if (auto w = write_file_atomic(png, *rendered); !w) {
      return std::unexpected(
          plain(fmt::format("写缓存 PNG 失败({}): {}", png.string(), w.error().message())));
    }
    return RichBlockImage{png, false};
  }
  RichBlockRenderError::TypstCompile compile;
  if (auto* c = std::get_if<render::RenderError::CompileFailed>(&rendered.error().value)) {
    compile.message = "typst 编译失败: " + c->detail;
  } else if (auto* b = std::get_if<render::RenderError::BudgetExceeded>(&rendered.error().value)) {
    compile.message =
        fmt::format("typst 编译超时（{} 预算 {}ms，题面脚本疑似失控循环）", b->label, b->budget_ms);
  } else {
    // Other render errors are returned without being stored, so the next request tries again.
    return std::unexpected(
        plain("typst 渲染失败: " + render::render_error_message(rendered.error())));
  }
  {
    std::lock_guard lock(process().failures_mu);
    auto& failures = process().failures;
    // A full map takes no new entries; such failures are simply compiled again next time.
    if (failures.size() < kTypstFailureCacheMax) {
      std::optional<Clock::time_point> expires;
      // Only a timeout expires. It is recognised by its wording, so this text must stay part of
      // the budget message above.
      if (compile.message.find("编译超时") != std::string::npos)
        expires = steady_now() + kBudgetFailureTtl;
      failures[key] = FailureEntry{compile, expires};
    }
  }
  return std::unexpected(RichBlockFailure{RichBlockRenderError{std::move(compile)}, {}});
}

// When typst fails, the caller gets whatever the xelatex path returns, be it a picture or an
// error. The typst failure itself is kept only as the reason in the telemetry event: the
// translator's code for unsupported input, otherwise a fixed name.
std::expected<RichBlockImage, RichBlockFailure> render_rich_block_with_fallback(
    std::string_view fragment, const fs::path& template_dir, const fs::path& cache_dir) {
  if (current_render_engine() == RenderEngine::xelatex)
    return render_rich_block_xelatex(fragment, template_dir, cache_dir);
  auto typst = render_rich_block_typst(fragment, template_dir, cache_dir);
  if (typst) return typst;
  std::string reason = "typst_compile_error";
  if (std::holds_alternative<RichBlockRenderError::Failed>(typst.error().error.value))
    reason = "typst_plain_error";
  if (std::holds_alternative<RichBlockRenderError::Unsupported>(typst.error().error.value))
    reason = typst.error().translate_code;
  emit_telemetry_event(
      "render.fallback",
      json::Object{{"engine", "typst"}, {"fallbackTo", "xelatex"}, {"reason", reason}});
  return render_rich_block_xelatex(fragment, template_dir, cache_dir);
}

void evict_stale_rich_block_cache(const fs::path& cache_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_directory(st)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || !name.starts_with("typst-") || !name.ends_with(".png")) continue;
    std::string_view rest(name);
    rest.remove_prefix(6);
    rest = rest.substr(0, rest.find('-'));
    std::uint64_t version = 0;
    const auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
    // Only a whole number from 0 to 4 marks an old file. For typst-4-ab.png the part up to the
    // next dash is "4" and the file goes; typst-5-ab.png stays, and so does typst-3.png, whose
    // part "3.png" is not a number. When the version in the cache key rises, this limit must rise
    // too.
    if (err != std::errc() || p != rest.data() + rest.size() || rest.empty() || version > 4)
      continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// Returns the resolved path, and the caller must use that one, since the check was made on it and
// not on the text it was given.
std::expected<fs::path, AppError> confine_rich_block_cache_dir(const fs::path& cache_dir) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(cache_dir, ec), ec);
  if (ec || !lies_in_library_folder(real, ".index")) {
    return std::unexpected(exam_error(
        "E-CMD-PARSE", "富块缓存目录必须位于题库的 .index 目录内: " + cache_dir.string()));
  }
  return real;
}

std::expected<fs::path, AppError> confine_rich_block_template_dir(
    const fs::path& template_dir, const std::optional<fs::path>& resources) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(template_dir, ec), ec);
  bool ok = !ec && lies_in_library_folder(real, ".templates");
  // The program's own templates count only when a resource folder is known and the library check
  // has failed.
  if (!ok && !ec && resources) {
    std::error_code rc;
    const fs::path res = fs::weakly_canonical(*resources, rc);
    ok = !rc && path_within(real, res);
  }
  if (!ok) {
    return std::unexpected(
        exam_error("E-CMD-PARSE",
                   "富块模板目录必须是题库模板目录或程序自带的模板目录: " + template_dir.string()));
  }
  return real;
}

std::expected<std::string, AppError> render_rich_block(const std::string& fragment_tex,
                                                       const std::string& template_dir_text,
                                                       const std::string& cache_dir_text,
                                                       const std::optional<fs::path>& resources) {
  // Both folders are confined before any cache lookup, so a refused path is not probed or created.
  auto cache_dir = confine_rich_block_cache_dir(cache_dir_text);
  if (!cache_dir) return std::unexpected(std::move(cache_dir.error()));
  auto template_dir = confine_rich_block_template_dir(template_dir_text, resources);
  if (!template_dir) return std::unexpected(std::move(template_dir.error()));
  auto answer = [](const fs::path& p, bool warm, Clock::time_point started) {
    emit_telemetry_event(
        "perf.render.record",
        json::Object{{"durationMs", static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            Clock::now() - started)
                                            .count())},
                     {"cacheHit", warm}});
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("pngPath");
    w.string(p.string());
    w.key("warm");
    w.boolean(warm);
    w.end_object();
    return out;
  };
  auto fail = [](RichBlockFailure f) { return app_error_from_render_error(std::move(f.error)); };
  auto started = Clock::now();
  auto probed = probe_rich_block_cache(fragment_tex, *cache_dir);
  if (!probed) return std::unexpected(fail(std::move(probed.error())));
  // A picture in the cache is answered without a permit, so hits do not queue behind running
  // renders.
  if (*probed) return answer(**probed, true, started);

  auto& proc = process();
  const auto deadline = Clock::now() + kRichBlockGateWait;
  {
    std::unique_lock lock(proc.gate_mu);
    while (proc.permits == 0) {
      if (Clock::now() >= deadline) {
        return std::unexpected(command_error(
            "E-BG-RENDER", "errors.legacy.e_bg_render",
            fmt::format("富块渲染并发闸等待超时（{}s）", kRichBlockGateWait.count())));
      }
      // The gate is left open during the probe, since the render being waited for may have
      // produced this very picture.
      lock.unlock();
      started = Clock::now();
      auto again = probe_rich_block_cache(fragment_tex, *cache_dir);
      if (!again) return std::unexpected(fail(std::move(again.error())));
      if (*again) return answer(**again, true, started);
      lock.lock();
      // A permit may have come back while the lock was released, and its notification would have
      // been missed.
      if (proc.permits > 0) break;
      const auto left = deadline - Clock::now();
      // Waits at most 100 ms at a time, so the cache is probed again even when no permit comes
      // free.
      proc.gate_cv.wait_for(lock, std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    }
    --proc.permits;
  }
  // Gives the permit back on every way out, exceptions included. It is created after the block
  // above has released gate_mu, because its destructor locks that mutex again.
  struct Permit {
    Process& p;
    ~Permit() {
      {
        std::lock_guard lock(p.gate_mu);
        ++p.permits;
      }
      p.gate_cv.notify_one();
    }
  } permit{proc};
  // Restarted so that the reported duration leaves out the wait at the gate.
  started = Clock::now();
  std::expected<RichBlockImage, RichBlockFailure> rendered;
  try {
    rendered = render_rich_block_with_fallback(fragment_tex, *template_dir, *cache_dir);
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-BG-RENDER", "errors.legacy.e_bg_render",
                                         fmt::format("富块渲染任务 panic：{}", e.what())));
  }
  if (!rendered) return std::unexpected(fail(std::move(rendered.error())));
  // Can still be warm: the fallback may have found an xelatex picture, or another thread may have
  // finished this one since the last probe.
  return answer(rendered->png_path, rendered->cache_hit, started);
}

namespace rich_block_testing {
void set_fragment_renderer(FragmentRenderer renderer) {
  std::lock_guard lock(process().seams_mu);
  process().renderer = std::move(renderer);
}
void set_steady_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(process().seams_mu);
  process().steady = std::move(clock);
}
void set_unix_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(process().seams_mu);
  process().unix_seconds = std::move(clock);
}
// Forgets failures and the cleanup time but leaves the hooks set; a test clears those by passing
// empty functions.
void reset() {
  {
    std::lock_guard lock(process().failures_mu);
    process().failures.clear();
  }
  process().last_cleanup = 0;
}
}  // namespace rich_block_testing

}  // namespace kovrin::app
