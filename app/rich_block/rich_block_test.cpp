/*
 * Exercises the rich block command and the functions under it in a throwaway library, checking
 * returned values, files in the cache folder and the number of renders. The fixture puts a stub
 * where the Typst engine would be, so words in a fragment decide whether a render succeeds, fails
 * to compile or overruns its budget. Failure cache, last clean-up time, clocks and renderer are
 * process-wide, so they are reset around the fixture's tests. The two engine tests at the end
 * stand outside the fixture: one runs the real renderer, the other switches the engine setting and
 * switches it back.
 */
#include "app/rich_block/rich_block.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "app/render_settings/render_settings.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test an existing template folder but no cache folder, so the code under test has to
// create that one itself. The counter shows whether an answer was rendered or came from a cache.
class RichBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forgets what an earlier test in the same process left: a remembered failure of "broken"
    // would otherwise answer before the stub is called, and the counts would be wrong.
    rich_block_testing::reset();
    testing::write_file(lib_ / ".kovrinlib", "{}");
    fs::create_directories(templates_);
    rich_block_testing::set_fragment_renderer(
        [this](std::string markup, const fs::path&,
               const fs::path&) -> render::RenderResult<std::string> {
          // Counts calls that reach the engine; cached images and remembered failures leave the
          // number as it is.
          ++renders_;
          // Searches instead of comparing, since what arrives is the markup made from the
          // fragment, not necessarily the fragment itself.
          if (markup.find("broken") != std::string::npos)
            return std::unexpected(
                render::RenderError{render::RenderError::CompileFailed{"bad markup"}});
          if (markup.find("slow") != std::string::npos)
            return std::unexpected(render::RenderError{
                render::RenderError::BudgetExceeded{"fragment-render", 120000}});
          // These bytes stand for the image. They are no decodable PNG, so tests with the stub may
          // look at names, paths and flags only.
          return "PNG:" + markup;
        });
  }
  void TearDown() override {
    // The stub captures this fixture, and the clocks captured locals of a test body that has
    // already ended. They are taken out here so that later code in the process does not call into
    // dead objects.
    rich_block_testing::set_fragment_renderer({});
    rich_block_testing::set_steady_clock({});
    rich_block_testing::set_unix_clock({});
    rich_block_testing::reset();
  }
  // Goes through the whole command, including the folder checks and the choice of engine. With no
  // resources folder given, the templates must be the library's own.
  std::expected<std::string, AppError> run(const std::string& fragment) {
    return render_rich_block(fragment, templates_.string(), cache_.string(), std::nullopt);
  }
  // Must stay the first member: the paths below are initialised from it in order of declaration,
  // and it has to outlive their use.
  testing::TempDir dir_;
  fs::path lib_ = dir_.path() / "lib";
  fs::path cache_ = lib_ / ".index/rich-cache";
  fs::path templates_ = lib_ / ".templates/exam-zh/default";
  // Atomic because renders may run on several threads at once.
  std::atomic<int> renders_{0};
};

TEST_F(RichBlock, LineEndsAreNotNormalisedAndRepeatsAreWarm) {
  // The key is taken from the bytes as received, so a carriage return alone gives another file
  // name.
  EXPECT_NE(typst_cache_file_name("a\nb"), typst_cache_file_name("a\r\nb"));
  auto lf = run("表格 a\nb");
  auto crlf = run("表格 a\r\nb");
  ASSERT_TRUE(lf) << fmt_app_error(lf.error());
  ASSERT_TRUE(crlf);
  // Both answers are cold, so the texts can differ only in the image path.
  EXPECT_NE(*lf, *crlf);
  EXPECT_EQ(json::parse(*lf)->find("warm")->as_bool(), false);
  const std::string path = json::parse(*lf)->find("pngPath")->as_string();
  EXPECT_EQ(fs::path(path).filename().string(), typst_cache_file_name("表格 a\nb"));
  auto again = run("表格 a\nb");
  EXPECT_EQ(json::parse(*again)->find("warm")->as_bool(), true);
  // Three calls but two renders: the repeat was answered from the file of the first.
  EXPECT_EQ(renders_, 2);
  // Known key of the standard FNV-1a.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  // One FNV-1a step: the offset basis XOR 0x61 ends in 2344, and multiplying by the prime
  // 0x100000001b3 modulo 2^64 gives this value.
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST_F(RichBlock, CompileFailuresAreRememberedBudgetOverrunsExpire) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local by reference, so adding to it moves time forward without waiting.
  rich_block_testing::set_steady_clock([&now] { return now; });
  // Calls the Typst path directly. Through the command, the fallback would replace this error with
  // the XeLaTeX answer.
  auto first = render_rich_block_typst("broken", templates_, cache_);
  ASSERT_FALSE(first);
  auto second = render_rich_block_typst("broken", templates_, cache_);
  ASSERT_FALSE(second);
  // A remembered failure keeps the first diagnosis and puts a prefix before it, so a reader can
  // tell it from a new compile.
  EXPECT_EQ(std::get<RichBlockRenderError::TypstCompile>(second.error().error.value).message,
            "typst 编译失败(负缓存命中，诊断为首次失败记录): typst 编译失败: bad markup");
  EXPECT_EQ(renders_, 1);
  // Far beyond the 300 s that limit a budget failure, to show that this limit does not apply to
  // compile failures.
  now += 10000s;
  EXPECT_FALSE(render_rich_block_typst("broken", templates_, cache_));
  EXPECT_EQ(renders_, 1);  // a compile failure stays until restart

  // The first call renders and raises the count from 1 to 2; the second is answered from memory.
  EXPECT_FALSE(render_rich_block_typst("slow", templates_, cache_));
  EXPECT_FALSE(render_rich_block_typst("slow", templates_, cache_));
  EXPECT_EQ(renders_, 2);
  // 299 s after the failure is still inside the 300 s, so nothing renders. The 2 s added below
  // make 301 s, and the third render happens.
  now += 299s;
  EXPECT_FALSE(render_rich_block_typst("slow", templates_, cache_));
  EXPECT_EQ(renders_, 2);
  now += 2s;
  auto retried = render_rich_block_typst("slow", templates_, cache_);
  EXPECT_EQ(renders_, 3);
  // The message has no remembered-failure prefix, which confirms that it comes from the new
  // attempt.
  EXPECT_EQ(std::get<RichBlockRenderError::TypstCompile>(retried.error().error.value).message,
            "typst 编译超时（fragment-render 预算 120000ms，题面脚本疑似失控循环）");
}

TEST_F(RichBlock, FourNewFragmentsThreeRenderOneWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0;
  // Replaces the fixture's stub, so renders_ stays unused here. The lambda holds references to the
  // locals above, which is sound only because the threads are joined before the test returns.
  rich_block_testing::set_fragment_renderer(
      [&](std::string markup, const fs::path&,
          const fs::path&) -> render::RenderResult<std::string> {
        std::unique_lock lock(mu);
        // The highest number seen at once is kept under the same mutex as the current number, so a
        // short peak cannot be missed.
        most = std::max(most, ++running);
        // Waiting gives up the mutex, which lets further renders enter and be counted. Thanks to
        // the predicate, a render that arrives after the release does not wait at all.
        cv.wait(lock, [&] { return release; });
        --running;
        return "PNG:" + markup;
      });
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    // The number makes each fragment different, so none can be answered from the image of another.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(run("片段 " + std::to_string(i)));
      ++done;
    });
  }
  // Three renders come in, however long the machine takes to start them; a moment after that
  // a fourth, were the gate to let one through, would have come too.
  EXPECT_TRUE(kovrin::testing::wait_until([&] {
    std::lock_guard lock(mu);
    return running >= 3;
  })) << "three renders never ran at once";
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    // A non-fatal check on purpose: leaving the test here would destroy joinable threads, which
    // ends the process, and the renders would still be waiting for the release.
    EXPECT_EQ(running, 3);
    release = true;
  }
  // Wakes the three waiting renders. The fourth gets in once a permit is returned and finds the
  // release already set.
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 4);
  // Still 3 after all four have finished: the fourth came in only after another had left.
  EXPECT_EQ(most, 3);
}

TEST_F(RichBlock, DailyCleanupDeletesOnlyOldTypstVersions) {
  // One old version, the current version, a XeLaTeX name, two names whose version part is not a
  // number, and a foreign file. Only the first may go.
  for (const char* name : {"typst-4-0123456789abcdef.png", "typst-5-0123456789abcdef.png",
                           "0123456789abcdef.png", "typst-0.png", "typst-x-1.png", "notes.txt"})
    testing::write_file(cache_ / name, "x");
  evict_stale_rich_block_cache(cache_);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_)) left.insert(e.path().filename().string());
  // "typst-0.png" reads "0.png" as its version, which is no number.
  EXPECT_EQ(left, (std::set<std::string>{"typst-5-0123456789abcdef.png", "0123456789abcdef.png",
                                         "typst-0.png", "typst-x-1.png", "notes.txt"}));
}

TEST_F(RichBlock, CleanupRunsAtMostOncePerDay) {
  std::uint64_t now = 1000000;
  rich_block_testing::set_unix_clock([&now] { return now; });
  // The clean-up may finish after the render call has returned, so its effect is polled for.
  auto wait_gone = [&](const fs::path& p) {
    return kovrin::testing::wait_until([&] { return !fs::exists(p); });
  };
  const fs::path old = cache_ / "typst-4-0000000000000001.png";
  testing::write_file(old, "x");
  // No clean-up time is known after the reset, so the first render starts one whatever the clock
  // says.
  ASSERT_TRUE(render_rich_block_typst("a", templates_, cache_));
  EXPECT_TRUE(wait_gone(old));
  testing::write_file(old, "x");
  // One second short of the 86400 s interval, counted from the clean-up at 1000000.
  now += 86399;
  ASSERT_TRUE(render_rich_block_typst("a", templates_, cache_));
  // That nothing happens cannot be polled for, so a stray clean-up gets a fixed time to show
  // itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(old));
  // Now exactly 86400 s have passed, and that is enough: the interval's end is included.
  now += 1;
  ASSERT_TRUE(render_rich_block_typst("a", templates_, cache_));  // a cache hit counts
  EXPECT_TRUE(wait_gone(old));
}

TEST_F(RichBlock, XelatexPathServesOnlyCachedImages) {
  // The template folder does not exist, yet the answer is the missing isolator, so this path does
  // not report on the folder first.
  auto refused = render_rich_block_xelatex("图 1", fs::path("/nowhere"), cache_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(app_error_from_render_error(refused.error().error)),
            "E-CMD-RENDER-SANDBOX-UNAVAILABLE: 当前平台没有受支持的富块进程级隔离器");
  // The refused call still creates the cache folder but leaves no file in it.
  EXPECT_TRUE(fs::is_directory(cache_));
  EXPECT_TRUE(fs::is_empty(cache_));
  // Raw Typst blocks do not change the key.
  const std::string a = "x \\begin{kvqtypst}#rect()\\end{kvqtypst}";
  const std::string b = "x \\begin{kvqtypst}#circle()\\end{kvqtypst}";
  EXPECT_EQ(xelatex_cache_file_name(a), xelatex_cache_file_name(b));
  // Stored under the name for `a`, it also answers `b` and the last fragment of this test, since
  // all three become the same text once their blocks are replaced.
  testing::write_file(cache_ / xelatex_cache_file_name(a), "PNG");
  auto served = render_rich_block_xelatex(b, fs::path("/nowhere"), cache_);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->cache_hit);
  // The Typst file of the same fragment is never served here.
  testing::write_file(cache_ / typst_cache_file_name("y"), "PNG");
  // Both engines share one folder; the "typst-5-" prefix keeps their images apart.
  EXPECT_FALSE(render_rich_block_xelatex("y", fs::path("/nowhere"), cache_));
  // A refused primitive inside a raw-Typst block is gone before the check; outside it is not.
  EXPECT_TRUE(
      render_rich_block_xelatex("x \\begin{kvqtypst}\\input{a}\\end{kvqtypst}", {}, cache_));
}

TEST_F(RichBlock, UnsafeTextIsRefusedEvenWhenCached) {
  // An image is waiting under the very name the fragment would get, so the refusal below shows
  // that the text is checked before the cache is allowed to answer.
  testing::write_file(cache_ / typst_cache_file_name("\\input{a}"), "PNG");
  auto r = run("\\input{a}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt_app_error(r.error()).starts_with(
      "E-CMD-IO: E-RENDER-UNSAFE-TEX: 富块含文件读写原语 \\input，"));
  // The same primitive behind a TeX comment sign is accepted, and this is the one render counted
  // below.
  EXPECT_TRUE(run("% \\input{a}\nok"));
  EXPECT_EQ(renders_, 1);
}

// Each refusal outside the compiler answers the error the interface has always received, with
// its message key: the unsafe-primitive refusal inside a plain error's detail, the missing
// isolator under its own code and key, any other failure as the plain error of its message.
TEST_F(RichBlock, RefusalsAnswerTheirErrorValues) {
  const auto json_of = [](const AppError& e) {
    return json::to_text(serialize_app_error(e)).value();
  };
  // The command already answers an application error. The two calls below return the inner
  // failure, which has to be converted before it can be compared.
  auto unsafe = run("\\input{a}");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(
      json_of(unsafe.error()),
      R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,)"
      R"("detail":"E-RENDER-UNSAFE-TEX: 富块含文件读写原语 \\input，出于安全拒绝渲染。富块只应包含)"
      R"(绘图/表格/排版内容，不应读写外部文件；请改用普通文本、图片或受管资源。"})");

  auto sandbox = render_rich_block_xelatex("图 2", templates_, cache_);
  ASSERT_FALSE(sandbox);
  EXPECT_EQ(json_of(app_error_from_render_error(sandbox.error().error)),
            R"({"kind":"command","code":"E-CMD-RENDER-SANDBOX-UNAVAILABLE",)"
            R"("messageKey":"errors.cmd.renderSandboxUnavailable","context":null,)"
            R"("detail":"当前平台没有受支持的富块进程级隔离器"})");

  // Enters below the command, whose folder check would otherwise judge the path before the
  // renderer does.
  auto no_templates = render_rich_block_typst("图 3", lib_ / "none", cache_);
  ASSERT_FALSE(no_templates);
  EXPECT_EQ(json_of(app_error_from_render_error(no_templates.error().error)),
            R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,)"
            R"("detail":"渲染模板目录不存在: )" +
                (lib_ / "none").string() + R"("})");
}

TEST_F(RichBlock, FoldersAreConfinedToTheLibrary) {
  auto outside = render_rich_block("a", templates_.string(), (dir_.path() / "elsewhere").string(),
                                   std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(fmt_app_error(outside.error())
                  .starts_with("E-CMD-PARSE: 富块缓存目录必须位于题库的 .index 目录内"));
  // The refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
  // Begins inside `.index` as text but climbs out: `lib/.index/../../evil` is `evil` beside the
  // library. A mere prefix comparison would let it through.
  auto dotdot = render_rich_block("a", templates_.string(), (lib_ / ".index/../../evil").string(),
                                  std::nullopt);
  EXPECT_FALSE(dotdot);
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
  // A folder that contains the library is not a folder inside its `.templates`.
  auto tmpl = render_rich_block("a", (dir_.path()).string(), cache_.string(), std::nullopt);
  ASSERT_FALSE(tmpl);
  EXPECT_TRUE(
      fmt_app_error(tmpl.error()).starts_with("E-CMD-PARSE: 富块模板目录必须是题库模板目录"));
  const fs::path resources = dir_.path() / "app/resources/exam-zh";
  fs::create_directories(resources / "default");
  // Outside the library, but below the program's own template folder passed as the last argument,
  // so it is accepted.
  EXPECT_TRUE(render_rich_block("a", (resources / "default").string(), cache_.string(), resources));
}

TEST_F(RichBlock, TypstFailuresFallBackToTheXelatexAnswer) {
  std::vector<std::string> reasons;
  // The sink is process-wide and writes to a local vector, so the old one is put back before the
  // assertions that could leave the test early.
  auto previous = set_telemetry_sink([&](std::string_view name, const json::Value& props) {
    if (name == "render.fallback") reasons.push_back(props.find("reason")->as_string());
  });
  auto r = render_rich_block_with_fallback("broken", templates_, cache_);
  auto missing = render_rich_block_with_fallback("ok", lib_ / ".templates/gone", cache_);
  set_telemetry_sink(std::move(previous));
  ASSERT_FALSE(r);
  // The caller sees the XeLaTeX answer; the Typst failure that led to it shows only in the
  // telemetry reason.
  EXPECT_EQ(fmt_app_error(app_error_from_render_error(r.error().error)),
            "E-CMD-RENDER-SANDBOX-UNAVAILABLE: 当前平台没有受支持的富块进程级隔离器");
  EXPECT_FALSE(missing);
  EXPECT_EQ(reasons, (std::vector<std::string>{"typst_compile_error", "typst_plain_error"}));
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
namespace {

// No fixture here, so no stub is installed and the fragment really goes through Typst.
TEST(RichBlockEngine, RendersARealFragment) {
  testing::TempDir dir;
  const auto lib = dir.path() / "lib";
  testing::write_file(lib / ".kovrinlib", "{}");
  std::filesystem::create_directories(lib / ".templates/exam-zh/default");
  auto r = render_rich_block_typst("面积 $S = a^2$", lib / ".templates/exam-zh/default",
                                   lib / ".index/c");
  ASSERT_TRUE(r) << fmt_app_error(app_error_from_render_error(r.error().error));
  EXPECT_FALSE(r->cache_hit);
  // The PNG signature: byte 0x89, then the letters. The hex escape ends at P because that is no
  // hex digit.
  EXPECT_TRUE(testing::read_file(r->png_path).starts_with("\x89PNG"));
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
namespace {

TEST(RichBlockEngine, XelatexSettingServesOnlyItsCache) {
  testing::TempDir dir;
  const auto lib = dir.path() / "lib";
  testing::write_file(lib / ".kovrinlib", "{}");
  const auto cache = lib / ".index/c";
  const auto templ = lib / ".templates/exam-zh/default";
  // The setting holds for the whole process, so it is reset below before any assertion can end the
  // test.
  ASSERT_TRUE(render_settings_set(dir.path() / "config", "xelatex"));
  auto refused = render_rich_block("图", templ.string(), cache.string(), std::nullopt);
  // Written between the two calls, so the same fragment first misses and then hits.
  testing::write_file(cache / xelatex_cache_file_name("图"), "PNG");
  auto served = render_rich_block("图", templ.string(), cache.string(), std::nullopt);
  testing_only::reset_render_settings();
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(refused.error()),
            "E-CMD-RENDER-SANDBOX-UNAVAILABLE: 当前平台没有受支持的富块进程级隔离器");
  ASSERT_TRUE(served);
  // The command answers with the canonical folder, which can differ from the temporary path if
  // that leads through a link.
  EXPECT_EQ(*served, "{\"pngPath\":\"" +
                         (fs::weakly_canonical(cache) / xelatex_cache_file_name("图")).string() +
                         "\",\"warm\":true}");
}

}  // namespace
}  // namespace kovrin::app
