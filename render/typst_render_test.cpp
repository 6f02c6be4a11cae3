#include "render/typst_render.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"
#include "render/raster.hpp"
#include "render/testing/tools.hpp"

namespace kovrin::render {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

WorkerPoolConfig test_config() {
  WorkerPoolConfig c = default_worker_pool_config();
  c.document_budget = 30s;
  c.fragment_budget = 30s;
  return c;
}

// The text of a PDF as pdftotext reads it.
std::string pdf_text(const std::string& pdf, const fs::path& dir) {
  return testing::tool_on_bytes("pdftotext -layout", pdf, dir / "out.pdf", "-");
}

constexpr std::string_view kRunaway =
    "#for i in range(1000000) { for j in range(1000000) { let k = i + j } }\n";

std::string error_text(const RenderError& e) { return render_error_message(e); }

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class TypstRenderTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  fs::path assets() {
    fs::create_directories(dir.path() / "assets");
    return dir.path() / "assets";
  }
  fs::path templ() {
    fs::create_directories(dir.path() / "template");
    return dir.path() / "template";
  }
};

TEST_F(TypstRenderTest, PdfOfAMainSourceCarriesItsTextAndTheFixedDate) {
  WorkerPool pool(test_config());
  auto pdf = render_typst_pdf(
      "#set text(lang: \"zh\", region: \"cn\")\n你好 Kovrin #datetime.today().display()\n",
      assets(), templ(), pool);
  ASSERT_TRUE(pdf) << error_text(pdf.error());
  EXPECT_TRUE(pdf->starts_with("%PDF-"));
  std::string text = pdf_text(*pdf, dir.path());
  EXPECT_THAT(text, HasSubstr("你好 Kovrin 2026-01-01"));
}

TEST_F(TypstRenderTest, BlankInputsFailWithoutTakingAWorker) {
  WorkerPool pool(test_config());
  auto a = render_typst_pdf(" \n\t\u3000", assets(), templ(), pool);
  ASSERT_FALSE(a);
  EXPECT_EQ(error_text(a.error()), "PDF 导出输入为空");
  auto b = render_fragment_png("\n  \n", assets(), templ(), pool);
  ASSERT_FALSE(b);
  EXPECT_EQ(error_text(b.error()), "片段预览输入为空");
  EXPECT_TRUE(pool.worker_pids().empty());
}

TEST_F(TypstRenderTest, CompileErrorListsDiagnosticsAtVirtualPaths) {
  WorkerPool pool(test_config());
  auto pdf = render_typst_pdf("#let x = \n#undefined-thing\n", assets(), templ(), pool);
  ASSERT_FALSE(pdf);
  std::string msg = error_text(pdf.error());
  EXPECT_THAT(msg, HasSubstr("Typst 预览编译失败："));
  EXPECT_THAT(msg, HasSubstr("/kovrin-spike/main.typ:"));
  EXPECT_THAT(msg, ::testing::Not(HasSubstr("/proc/")));
  // The worker survives a compile error and serves the next job.
  auto ok = render_typst_pdf("fine", assets(), templ(), pool);
  EXPECT_TRUE(ok) << error_text(ok.error());
  EXPECT_EQ(pool.worker_pids().size(), 1u);
}

TEST_F(TypstRenderTest, FragmentGivesThePngOfItsFirstPageOnly) {
  WorkerPool pool(test_config());
  auto png =
      render_fragment_png("first #pagebreak() second #pagebreak() third", assets(), templ(), pool);
  ASSERT_TRUE(png) << error_text(png.error());
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Width and height sit big-endian in the IHDR chunk; a fitted page of one word is small.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>((*png)[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>((*png)[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>((*png)[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>((*png)[at + 3])};
  };
  EXPECT_GT(be32(16), 20u);
  EXPECT_LT(be32(16), 200u);
  EXPECT_LT(be32(20), 100u);
}

// A fragment's page sets Chinese text in the exam papers' font list: the curly quotes amid it
// come out in the CJK face, Latin letters in the Latin serif. Rendered as a document, so the
// PDF can say which face set what; the PNG renders that same page.
TEST_F(TypstRenderTest, FragmentQuotationMarksTakeTheChineseFace) {
  const std::string fragment = "他说“正确”，又读‘天下兴亡’一句 abc";
  const std::string main = fragment_main_source(fragment);
  EXPECT_TRUE(
      main.starts_with("#set page(width: auto, height: auto, margin: 4pt)\n"
                       "#set text(size: 10.5pt, font: ((name: \"Libertinus Serif\", "
                       "covers: \"latin-in-cjk\"), \"Noto Serif CJK SC\", "
                       "\"Noto Sans CJK SC\"))\n"))
      << main;
  EXPECT_TRUE(main.ends_with("\n" + fragment));
  WorkerPool pool(test_config());
  auto pdf = render_typst_pdf(main, assets(), templ(), pool);
  ASSERT_TRUE(pdf) << error_text(pdf.error());
  const fs::path file = dir.path() / "fragment.pdf";
  kovrin::testing::write_file(file, *pdf);
  const std::vector<testing::TextRun> runs = testing::text_runs(file);
  const std::vector<std::string> quoted = testing::quotation_mark_families(runs);
  EXPECT_EQ(quoted.size(), 4u);
  for (const std::string& family : quoted) EXPECT_THAT(family, HasSubstr("CJK"));
  bool latin_in_serif = false;
  for (const testing::TextRun& run : runs) {
    if (run.text.find("abc") != std::string::npos)
      latin_in_serif = run.family.find("LibertinusSerif") != std::string::npos;
  }
  EXPECT_TRUE(latin_in_serif);
  auto png = render_fragment_png(fragment, assets(), templ(), pool);
  ASSERT_TRUE(png) << error_text(png.error());
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

std::string pdf_fonts(const std::string& pdf, const fs::path& dir) {
  return testing::tool_on_bytes("pdffonts", pdf, dir / "fonts.pdf");
}

// The template folder's face of a family wins over the system's face of that family, and
// only renders of that folder see it.
TEST_F(TypstRenderTest, TemplateFolderFontsComeFirst) {
  // One engine per worker: switching folders drops the other folder's engine each time.
  WorkerPoolConfig cfg = test_config();
  cfg.engines_per_worker = 1;
  WorkerPool pool(cfg);
  fs::path with_font = dir.path() / "with-font";
  fs::create_directories(with_font);
  fs::copy_file(fs::path(KOVRIN_SOURCE_DIR) / "render/testdata/template-font.ttf",
                with_font / "t.ttf");
  const std::string main = "#text(font: \"DejaVu Sans\")[ABC]";
  auto own = render_typst_pdf(main, assets(), with_font, pool);
  ASSERT_TRUE(own) << error_text(own.error());
  EXPECT_THAT(pdf_fonts(*own, dir.path()), HasSubstr("KovrinTemplateSans"));
  auto plain = render_typst_pdf(main, assets(), templ(), pool);
  ASSERT_TRUE(plain) << error_text(plain.error());
  std::string fonts = pdf_fonts(*plain, dir.path());
  EXPECT_THAT(fonts, HasSubstr("DejaVuSans"));
  EXPECT_THAT(fonts, ::testing::Not(HasSubstr("Kovrin")));
  auto back = render_typst_pdf(main, assets(), with_font, pool);
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_THAT(pdf_fonts(*back, dir.path()), HasSubstr("KovrinTemplateSans"));
  EXPECT_EQ(pool.worker_pids().size(), 1u);
}

std::string proc_file(pid_t pid, const char* name) {
  std::string bytes = kovrin::testing::read_file(fs::path("/proc") / std::to_string(pid) / name);
  for (char& c : bytes)
    if (c == '\0') c = '\n';
  return bytes;
}

// The worker runs in a process group of its own, under its address-space limit, with an
// environment built from nothing.
TEST_F(TypstRenderTest, WorkerProcessIsIsolated) {
  ASSERT_EQ(::setenv("KOVRIN_CANARY_SECRET", "leak", 1), 0);
  WorkerPoolConfig cfg = test_config();
  cfg.address_space_limit_bytes = 5ull << 30;
  WorkerPool pool(cfg);
  ASSERT_TRUE(render_typst_pdf("x", assets(), templ(), pool));
  ::unsetenv("KOVRIN_CANARY_SECRET");
  auto pids = pool.worker_pids();
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids.front();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_THAT(proc_file(pid, "limits"),
              ::testing::ContainsRegex("Max address space +5368709120 +5368709120"));
  const std::string env = proc_file(pid, "environ");
  EXPECT_THAT(env, ::testing::Not(HasSubstr("KOVRIN_CANARY")));
  EXPECT_THAT(env, HasSubstr("\nTZ=UTC\n"));
  EXPECT_THAT(env, HasSubstr("FAKETIME=2026-01-01 00:00:00\n"));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(pool.proxy_port()) + "\n";
  for (const char* var : {"HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "https_proxy="})
    EXPECT_THAT(env, HasSubstr(std::string(var) + proxy)) << var;
  EXPECT_THAT(env, ::testing::ContainsRegex("(^|\n)HOME=/[^\n]*/kovrin-typst-[^/\n]+/home\n"));
}

// Workers die with the program that started them, even when it is killed while they are busy
// (an idle worker also ends when its input closes).
TEST_F(TypstRenderTest, WorkersDieWithTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // This process is killed, so its pool's folder goes with the test's own.
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto* pool = new WorkerPool(test_config());
    std::thread([pool, this] {
      (void)render_typst_pdf(std::string(kRunaway), assets(), templ(), *pool);
    }).detach();
    pid_t worker = 0;
    for (int i = 0; i < 500 && worker == 0; ++i) {
      auto pids = pool->worker_pids();
      if (!pids.empty()) worker = pids.front();
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);  // into the compile
    (void)!::write(fds[1], &worker, sizeof worker);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t worker = 0;
  ASSERT_EQ(::read(fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(fds[0]);
  ASSERT_GT(worker, 0);
  EXPECT_FALSE(process_gone(worker));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto dead = [&] {
    std::string stat = proc_file(worker, "stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  kovrin::testing::wait_until(dead);
  EXPECT_TRUE(dead());
  if (!dead()) ::kill(worker, SIGKILL);
}

TEST_F(TypstRenderTest, AWorkerThatCannotStartIsTheStartStagesPanic) {
  WorkerPoolConfig cfg = test_config();
  cfg.node = dir.path() / "no-node-here";
  WorkerPool pool(cfg);
  auto pdf = render_typst_pdf("x", assets(), templ(), pool);
  ASSERT_FALSE(pdf);
  EXPECT_THAT(
      error_text(pdf.error()),
      HasSubstr(
          "Typst 预览 worker-start 阶段发生内部 panic（已隔离）：渲染进程意外退出（退出码 127）"));
  EXPECT_EQ(pool.busy(), 0u);
  EXPECT_TRUE(pool.worker_pids().empty());
}

// A stand-in worker that speaks the frames and then misbehaves as `on_render` says (JavaScript
// run when a render request arrives; `frame(obj)` writes a frame).
fs::path fake_worker(const fs::path& dir, std::string_view on_render) {
  fs::path folder = dir / "fake-worker";
  kovrin::testing::write_file(folder / "worker.js", R"(
const fs = require('fs');
function frame(h) {
  h.blobs = [];
  const j = Buffer.from(JSON.stringify(h));
  const n = Buffer.alloc(4);
  n.writeUInt32LE(j.length);
  fs.writeSync(1, Buffer.concat([n, j]));
}
frame({event: 'ready'});
let buf = Buffer.alloc(0);
process.stdin.on('data', (c) => {
  buf = Buffer.concat([buf, c]);
  if (buf.length < 4) return;
  const len = buf.readUInt32LE(0);
  if (buf.length < 4 + len) return;
  const req = JSON.parse(buf.subarray(4, 4 + len).toString());
  buf = Buffer.alloc(0);
  if (req.op !== 'render') return;
)" + std::string(on_render) + "\n});\n");
  return folder;
}

TEST_F(TypstRenderTest, FailuresOfTheWorkerNameTheirStage) {
  struct Case {
    std::string on_render;
    std::string message;
  };
  const Case cases[] = {
      {"frame({event: 'stage', id: req.id, stage: req.stages.pdf}); "
       "process.stderr.write('boom\\n'); process.exit(7);",
       "Typst 预览 pdf-export 阶段发生内部 panic（已隔离）：渲染进程意外退出（退出码 7）：boom"},
      {"frame({event: 'done', id: req.id, ok: false, kind: 'panic', stage: req.stages.compile, "
       "diagnostics: 'engine threw'});",
       "Typst 预览 document-compile 阶段发生内部 panic（已隔离）：engine threw"},
      {"frame({event: 'done', id: req.id, ok: false, kind: 'export', stage: req.stages.pdf, "
       "diagnostics: 'error: no'});",
       "Typst PDF 导出失败：error: no"},
      {"fs.writeSync(1, Buffer.from([2, 0, 0, 0, 0x5b, 0x5d]));",
       "Typst 预览 document-compile 阶段发生内部 panic（已隔离）：帧头不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_render);
    WorkerPoolConfig cfg = test_config();
    cfg.worker_dir = fake_worker(dir.path(), c.on_render);
    WorkerPool pool(cfg);
    auto pdf = render_typst_pdf("x", assets(), templ(), pool);
    ASSERT_FALSE(pdf);
    EXPECT_EQ(error_text(pdf.error()), c.message);
    EXPECT_EQ(pool.busy(), 0u);
  }
}

// Without its error file the worker's error output goes nowhere; sharing the answer pipe, it would
// break the frames.
TEST_F(TypstRenderTest, AWorkerWhoseErrorFileCannotBeOpenedStillAnswers) {
  const char* had = std::getenv("TMPDIR");
  const std::string old_tmpdir = had ? had : "";
  fs::create_directories(dir.path() / "tmp");
  ASSERT_EQ(::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1), 0);
  WorkerPoolConfig cfg = test_config();
  cfg.worker_dir = fake_worker(dir.path(),
                               "process.stderr.write('noise on the error stream\\n'); "
                               "frame({event: 'done', id: req.id, ok: false, kind: 'export', "
                               "stage: req.stages.pdf, diagnostics: 'error: no'});");
  WorkerPool pool(cfg);
  if (had)
    ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::vector<fs::path> state;
  for (const auto& e : fs::directory_iterator(dir.path() / "tmp")) state.push_back(e.path());
  ASSERT_EQ(state.size(), 1u);
  // A folder where the error file would go: opening it for writing fails.
  fs::create_directories(state[0] / "worker-1.stderr");
  auto pdf = render_typst_pdf("x", assets(), templ(), pool);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(error_text(pdf.error()), "Typst PDF 导出失败：error: no");
}

TEST_F(TypstRenderTest, WarmUpStartsAWorkerForTheFolder) {
  WorkerPool pool(test_config());
  auto missing = warm_typst_fonts(dir.path() / "none", pool);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("读取exam-zh 模板目录"));
  EXPECT_TRUE(pool.worker_pids().empty());
  ASSERT_TRUE(warm_typst_fonts(templ(), pool));
  EXPECT_EQ(pool.worker_pids().size(), 1u);
  EXPECT_EQ(pool.busy(), 0u);
}

// A worker builds the engine of a template folder (and loads its fonts) once; another folder,
// or a worker that replaced a dead one, builds its own.
TEST_F(TypstRenderTest, EnginesAreBuiltOncePerFolderAndWorker) {
  WorkerPool pool(test_config());
  const fs::path other = dir.path() / "other-template";
  fs::create_directories(other);
  auto render_with = [&](const fs::path& folder) {
    auto pdf = render_typst_pdf("字", assets(), folder, pool);
    EXPECT_TRUE(pdf) << error_text(pdf.error());
  };
  EXPECT_EQ(pool.engines_built(), 0u);
  render_with(templ());
  EXPECT_EQ(pool.engines_built(), 1u);
  render_with(templ());
  EXPECT_EQ(pool.engines_built(), 1u);
  render_with(other);
  EXPECT_EQ(pool.engines_built(), 2u);
  ASSERT_EQ(pool.worker_pids().size(), 1u);
  const pid_t killed = pool.worker_pids().front();
  // Killed from outside: the next job goes to a fresh worker, whose engine is new.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  render_with(templ());
  EXPECT_NE(pool.worker_pids(), std::vector<pid_t>{killed});
  EXPECT_EQ(pool.engines_built(), 3u);
}

// What a render may read: the shared assets root and a question's own assets, nothing else.
TEST_F(TypstRenderTest, ReadsAreConfinedToTheirFolders) {
  WorkerPool pool(test_config());
  kovrin::testing::write_file(assets() / "img" / "a.txt", "shared-bytes");
  kovrin::testing::write_file(dir.path() / "outside.txt", "secret-bytes");
  fs::path qassets = dir.path() / "q1" / "assets";
  kovrin::testing::write_file(qassets / "mine.txt", "own-bytes");
  fs::create_symlink(dir.path() / "outside.txt", qassets / "leak.txt");
  fs::create_symlink(dir.path() / "outside.txt", assets() / "leak.txt");

  struct Case {
    std::string source;
    bool ok;
    std::string expect;
  };
  const Case cases[] = {
      {"#read(\"/assets/img/a.txt\")", true, "shared-bytes"},
      {"#read(\"assets/mine.txt\")", true, "own-bytes"},
      {"#read(\"/etc/passwd\")", false, "/etc/passwd"},
      {"#read(\"../../etc/passwd\")", false, ""},
      {"#read(\"../../../../../../etc/hostname\")", false, ""},
      {"#read(\"assets/leak.txt\")", false, ""},
      {"#read(\"/assets/leak.txt\")", false, ""},
      {"#read(\"/assets/\")", false, ""},
      {"#read(\"/kovrin-spike/main.typ\")", true, "#include"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto q = new_typst_question("q1", c.source);
    ASSERT_TRUE(q);
    auto world = world_with_questions("#include \"/kovrin-spike/questions/7131/body.typ\"\n",
                                      {with_assets_dir(*q, qassets)}, assets(), templ());
    ASSERT_TRUE(world) << world.error();
    auto out = run_render_worker<std::string>(
        pool, kDocumentRenderLabel, 30s, {}, template_font_key(templ()),
        [&](RenderContext& ctx) -> RenderResult<std::string> {
          auto r = compile_world_document("document-compile", *world, ctx,
                                          {true, "pdf-export", false, {}});
          if (!r) return std::unexpected(r.error());
          return r->pdf;
        });
    if (c.ok) {
      ASSERT_TRUE(out) << error_text(out.error());
      EXPECT_THAT(pdf_text(*out, dir.path()), HasSubstr(c.expect));
    } else {
      ASSERT_FALSE(out);
      std::string msg = error_text(out.error());
      EXPECT_THAT(msg, HasSubstr("Typst 预览编译失败"));
      EXPECT_THAT(msg, HasSubstr(c.expect));
      EXPECT_THAT(msg, ::testing::Not(HasSubstr("secret-bytes")));
    }
  }
}

// Compiles `world` on a worker of `pool` for `session`; the number of files it had to send.
RenderResult<std::size_t> files_sent_for(WorkerPool& pool, const std::string& session,
                                         const RenderWorld& world) {
  return run_render_worker<std::size_t>(
      pool, kDocumentRenderLabel, 30s, session, world.template_dir.string(),
      [&](RenderContext& ctx) -> RenderResult<std::size_t> {
        auto out = compile_world_document("document-compile", world, ctx, {});
        if (!out) return std::unexpected(out.error());
        return out->files_sent;
      });
}

// Files stay with the worker between jobs; only changes travel, and what a job no longer has
// is taken away.
TEST_F(TypstRenderTest, OnlyChangedFilesTravelAndRemovedOnesGo) {
  WorkerPool pool(test_config());
  fs::path qa = dir.path() / "qa";
  kovrin::testing::write_file(qa / "note.txt", "v1");
  const std::string main =
      "#include \"/kovrin-spike/questions/61/body.typ\"\n#include "
      "\"/kovrin-spike/questions/62/body.typ\"\n";
  auto world = [&](std::string b_text, bool with_b = true) {
    std::vector<TypstQuestion> qs = {{"a", "#read(\"assets/note.txt\")", qa}};
    if (with_b) qs.push_back({"b", std::move(b_text), {}});
    auto w = world_with_questions(main, std::move(qs), assets(), templ());
    EXPECT_TRUE(w) << w.error();
    return *w;
  };
  EXPECT_EQ(files_sent_for(pool, "s", world("B1")).value(), 4u);  // main, two bodies, the note
  EXPECT_EQ(files_sent_for(pool, "s", world("B1")).value(), 0u);
  EXPECT_EQ(files_sent_for(pool, "s", world("B2")).value(), 1u);
  std::this_thread::sleep_for(10ms);
  kovrin::testing::write_file(qa / "note.txt", "v2-longer");
  EXPECT_EQ(files_sent_for(pool, "s", world("B2")).value(), 1u);
  // Without question b its body is gone from the worker, so the include fails.
  auto without = files_sent_for(pool, "s", world("", false));
  ASSERT_FALSE(without);
  EXPECT_THAT(error_text(without.error()), HasSubstr("/kovrin-spike/questions/62/body.typ"));
}

// A large file crosses to the worker whole, in a frame far larger than one pipe read.
TEST_F(TypstRenderTest, LargeFilesArriveWhole) {
  WorkerPool pool(test_config());
  std::string big(8u << 20, 'x');
  big[12345] = 'y';
  kovrin::testing::write_file(assets() / "big.bin", big);
  auto pdf = render_typst_pdf(
      "#let b = read(\"/assets/big.bin\", encoding: none)\n#b.len() #str(b.slice(12345, 12346))",
      assets(), templ(), pool);
  ASSERT_TRUE(pdf) << error_text(pdf.error());
  EXPECT_THAT(pdf_text(*pdf, dir.path()), HasSubstr("8388608 y"));
}

// A session's renders go back to the worker that served it last, which still holds its files.
TEST_F(TypstRenderTest, SessionsGoBackToTheirWorker) {
  WorkerPool pool(test_config());
  // Long enough that two jobs overlap and need two workers.
  const std::string slow = "#for i in range(3000000) { let k = i }\n";
  auto a = world_from_main(slow + "A", assets(), templ());
  auto b = world_from_main(slow + "B", assets(), templ());
  ASSERT_TRUE(a && b);
  auto first_a = std::async(std::launch::async, [&] { return files_sent_for(pool, "A", *a); });
  auto first_b = std::async(std::launch::async, [&] { return files_sent_for(pool, "B", *b); });
  ASSERT_EQ(first_a.get().value(), 1u);
  ASSERT_EQ(first_b.get().value(), 1u);
  ASSERT_EQ(pool.worker_pids().size(), 2u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(files_sent_for(pool, "B", *b).value(), 0u);
    EXPECT_EQ(files_sent_for(pool, "A", *a).value(), 0u);
  }
}

// A package import reaches at most the proxy on loopback that the pool names.
TEST_F(TypstRenderTest, PackageImportsGoNowhereButTheLoopbackProxy) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<int> connections{0};
  std::string first_request;
  std::thread server([&] {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (connections.load() < 0) return;
        continue;
      }
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0 && first_request.empty()) first_request.assign(buf, static_cast<std::size_t>(n));
      ::close(c);  // refuse to relay anything
      connections.fetch_add(1);
    }
  });
  WorkerPoolConfig cfg = test_config();
  cfg.proxy_port = ntohs(a.sin_port);
  {
    WorkerPool pool(cfg);
    for (std::string src : {"#import \"@preview/cetz:0.3.0\": *\n",
                            "#let p = \"@pre\" + \"view/tablex:0.0.8\"\n#import p: *\n"}) {
      SCOPED_TRACE(src);
      auto t0 = std::chrono::steady_clock::now();
      auto pdf = render_typst_pdf(src, assets(), templ(), pool);
      ASSERT_FALSE(pdf);
      EXPECT_THAT(error_text(pdf.error()), HasSubstr("failed to download package"));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
  }
  int seen = connections.exchange(-1000);
  server.join();
  ::close(listener);
  EXPECT_GE(seen, 2);
  EXPECT_THAT(first_request, HasSubstr("CONNECT packages.typst.org:443"));

  // With the default closed port, the import fails as fast.
  WorkerPool closed(test_config());
  auto pdf = render_typst_pdf("#import \"@preview/cetz:0.3.0\": *\n", assets(), templ(), closed);
  ASSERT_FALSE(pdf);
  EXPECT_THAT(error_text(pdf.error()), HasSubstr("failed to download package"));
}

TEST_F(TypstRenderTest, RunawayCompileIsKilledAtItsBudget) {
  WorkerPoolConfig cfg = test_config();
  cfg.document_budget = 1500ms;
  WorkerPool pool(cfg);
  std::atomic<pid_t> seen{0};
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop.load() && seen.load() == 0) {
      auto pids = pool.worker_pids();
      if (!pids.empty()) seen = pids.front();
      std::this_thread::sleep_for(5ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto pdf = render_typst_pdf(std::string(kRunaway), assets(), templ(), pool);
  auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  watch.join();
  ASSERT_FALSE(pdf);
  EXPECT_EQ(error_text(pdf.error()),
            "Typst 片段 document-render 阶段（编译/光栅化）超出 1500ms "
            "执行预算（题面脚本可能存在失控循环，已放弃等待）");
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  ASSERT_NE(seen.load(), 0);
  EXPECT_TRUE(process_gone(seen.load()));
  EXPECT_EQ(pool.busy(), 0u);
  EXPECT_TRUE(pool.worker_pids().empty());
  // A new worker serves the next job. Its budget counts the new worker's start, which on a busy
  // machine can take longer than the runaway's short one: the next job is a fragment, whose
  // budget is the usual one.
  auto ok = render_fragment_png("after", assets(), templ(), pool);
  EXPECT_TRUE(ok) << error_text(ok.error());
  EXPECT_EQ(pool.worker_pids().size(), 1u);
}

TEST_F(TypstRenderTest, EightRunawaysKeepANinthWaitingOnlyForItsBudget) {
  WorkerPoolConfig cfg = test_config();
  cfg.document_budget = 8s;
  cfg.fragment_budget = 500ms;
  WorkerPool pool(cfg);
  std::vector<std::future<RenderResult<std::string>>> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.push_back(std::async(std::launch::async, [&] {
      return render_typst_pdf(std::string(kRunaway), assets(), templ(), pool);
    }));
  auto until = std::chrono::steady_clock::now() + 7s;
  while ((pool.busy() < 8 || pool.worker_pids().size() < 8) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.busy(), 8u);
  auto t0 = std::chrono::steady_clock::now();
  auto ninth = render_fragment_png("x", assets(), templ(), pool);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 3s);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(error_text(ninth.error()),
            "Typst 排版进程全部繁忙（共 8 个），fragment-render 等待 500ms 仍无空闲进程，"
            "本次未开始排版，请稍后重试");
  EXPECT_EQ(pool.busy(), 8u);
  std::vector<pid_t> pids = pool.worker_pids();
  EXPECT_EQ(pids.size(), 8u);
  for (auto& j : jobs) {
    auto r = j.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(error_text(r.error()), HasSubstr("超出 8000ms 执行预算"));
  }
  for (pid_t p : pids) EXPECT_TRUE(process_gone(p)) << p;
  EXPECT_EQ(pool.busy(), 0u);
  auto ok = render_typst_pdf("normal", assets(), templ(), pool);
  EXPECT_TRUE(ok) << error_text(ok.error());
}

// Renders that each hold a worker until `release` is set; each compiles `source` first, so
// every one has a started worker of its own.
class WorkerHolders {
 public:
  WorkerHolders(WorkerPool& pool, int n, const RenderWorld& world) {
    for (int i = 0; i < n; ++i)
      jobs_.push_back(std::async(std::launch::async, [&pool, &world, this] {
        return run_render_worker<std::string>(
            pool, kDocumentRenderLabel, 30s, {}, world.template_dir.string(),
            [&](RenderContext& ctx) -> RenderResult<std::string> {
              auto out = compile_world_document("document-compile", world, ctx, {});
              started_.fetch_add(1);
              if (!out) return std::unexpected(out.error());
              auto until = std::chrono::steady_clock::now() + 20s;
              while (released_.load() <= 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(2ms);
              released_.fetch_sub(1);
              return std::string("held");
            });
      }));
  }
  ~WorkerHolders() {
    released_ = 1000;
    for (auto& j : jobs_) (void)j.get();
  }
  // Waits until every holder has its worker started.
  bool all_started() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (started_.load() < static_cast<int>(jobs_.size()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    return started_.load() == static_cast<int>(jobs_.size());
  }
  void release_one() { released_.fetch_add(1); }
  // The results of all holders, once released.
  std::vector<RenderResult<std::string>> results() {
    released_ = 1000;
    std::vector<RenderResult<std::string>> out;
    for (auto& j : jobs_) out.push_back(j.get());
    jobs_.clear();
    return out;
  }

 private:
  std::vector<std::future<RenderResult<std::string>>> jobs_;
  std::atomic<int> started_{0};
  std::atomic<int> released_{0};
};

// With every worker busy, a render waits for one within its own budget: it says the workers
// were busy when the budget runs out first (nothing of it ran), and it renders once a worker
// is given back in time.
TEST_F(TypstRenderTest, ARenderWaitsForABusyWorkerWithinItsBudget) {
  WorkerPool pool(test_config());
  auto world = world_from_main("held", assets(), templ());
  ASSERT_TRUE(world) << world.error();
  WorkerHolders holders(pool, 8, *world);
  ASSERT_TRUE(holders.all_started());
  ASSERT_EQ(pool.busy(), 8u);
  const std::vector<pid_t> pids = pool.worker_pids();
  ASSERT_EQ(pids.size(), 8u);

  std::atomic<bool> ran{false};
  auto t0 = std::chrono::steady_clock::now();
  auto short_one = run_render_worker_text(pool, kFragmentRenderLabel, 300ms, {}, "k",
                                          [&](RenderContext&) -> RenderResult<std::string> {
                                            ran = true;
                                            return std::string();
                                          });
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(short_one);
  EXPECT_EQ(error_text(short_one.error()),
            "Typst 排版进程全部繁忙（共 8 个），fragment-render 等待 300ms 仍无空闲进程，"
            "本次未开始排版，请稍后重试");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(pool.busy(), 8u);
  EXPECT_EQ(pool.worker_pids(), pids);

  // Callers take freed workers in the order they came: with one worker given back, the first
  // caller renders on it and the second only after the first is done.
  using Done = std::pair<RenderResult<std::string>, std::chrono::steady_clock::time_point>;
  auto render_done = [&](std::string text) {
    auto r = render_typst_pdf(std::move(text), assets(), templ(), pool);
    return Done{std::move(r), std::chrono::steady_clock::now()};
  };
  auto first = std::async(std::launch::async, render_done, "第九份试卷");
  kovrin::testing::wait_until([&] { return pool.waiting() >= 1; });
  auto second = std::async(std::launch::async, render_done, "第十份试卷");
  kovrin::testing::wait_until([&] { return pool.waiting() >= 2; });
  ASSERT_EQ(pool.waiting(), 2u);
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  holders.release_one();
  auto [pdf, first_done] = first.get();
  ASSERT_TRUE(pdf) << error_text(pdf.error());
  EXPECT_THAT(pdf_text(*pdf, dir.path()), HasSubstr("第九份试卷"));
  auto [pdf2, second_done] = second.get();
  ASSERT_TRUE(pdf2) << error_text(pdf2.error());
  EXPECT_THAT(pdf_text(*pdf2, dir.path()), HasSubstr("第十份试卷"));
  EXPECT_LT(first_done, second_done);
  EXPECT_EQ(pool.busy(), 7u);
  for (auto& r : holders.results()) EXPECT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(pool.busy(), 0u);
}

// A pool without workers cannot give one back: a render fails at once with the busy text.
TEST_F(TypstRenderTest, APoolWithoutWorkersSaysSoAtOnce) {
  WorkerPoolConfig cfg = test_config();
  cfg.max_workers = 0;
  WorkerPool pool(cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto pdf = render_typst_pdf("x", assets(), templ(), pool);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(pdf);
  EXPECT_THAT(error_text(pdf.error()), HasSubstr("Typst 排版进程全部繁忙（共 0 个）"));
}

// The processor time a process has used so far, in clock ticks; -1 once it cannot be read.
long cpu_ticks(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  long ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return ticks;
}

// The worker is killed once it is compiling: it holds its lease and has spent a tenth of a
// second of processor time on the runaway source, however late the job reached it.
TEST_F(TypstRenderTest, WorkerKilledMidCompileGivesThePanicOfItsStage) {
  WorkerPool pool(test_config());
  ASSERT_TRUE(render_typst_pdf("warm", assets(), templ(), pool));
  auto pids = pool.worker_pids();
  ASSERT_EQ(pids.size(), 1u);
  const long idle = cpu_ticks(pids.front());
  ASSERT_GE(idle, 0);
  auto job = std::async(std::launch::async, [&] {
    return render_typst_pdf(std::string(kRunaway), assets(), templ(), pool);
  });
  EXPECT_TRUE(kovrin::testing::wait_until([&] {
    return pool.busy() == 1 && cpu_ticks(pids.front()) >= idle + ::sysconf(_SC_CLK_TCK) / 10;
  })) << "the worker never started compiling";
  ASSERT_EQ(::kill(pids.front(), SIGKILL), 0);
  auto r = job.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(error_text(r.error()),
              HasSubstr("Typst 预览 document-compile 阶段发生内部 "
                        "panic（已隔离）：渲染进程意外退出（被信号 9 终止）"));
  auto next = render_typst_pdf("next", assets(), templ(), pool);
  ASSERT_TRUE(next) << error_text(next.error());
  auto now = pool.worker_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), pids.front());

  // A worker killed while idle is replaced without failing the job that finds it dead.
  ASSERT_EQ(::kill(now.front(), SIGKILL), 0);
  std::this_thread::sleep_for(100ms);
  auto after_idle_death = render_typst_pdf("again", assets(), templ(), pool);
  ASSERT_TRUE(after_idle_death) << error_text(after_idle_death.error());
  auto replaced = pool.worker_pids();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced.front(), now.front());
}

// Idle workers killed from outside (as the out-of-memory killer does) cost no render, whether
// their end is already there to be seen or still on its way when the next render comes.
TEST_F(TypstRenderTest, IdleWorkersKilledFromOutsideCostNoRender) {
  WorkerPool pool(test_config());
  auto world = world_from_main("warm", assets(), templ());
  ASSERT_TRUE(world) << world.error();
  {
    WorkerHolders three(pool, 3, *world);
    ASSERT_TRUE(three.all_started());
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::vector<pid_t> killed = pool.worker_pids();
    ASSERT_EQ(killed.size(), 3u);
    for (pid_t p : killed) ASSERT_EQ(::kill(p, SIGKILL), 0);
    // Odd rounds give the kills time to land; even rounds render straight away.
    if (round % 2 == 1) std::this_thread::sleep_for(100ms);
    const std::string text = "第" + std::to_string(round) + "轮";
    auto pdf = render_typst_pdf("#text(lang: \"zh\")[" + text + "]", assets(), templ(), pool);
    ASSERT_TRUE(pdf) << error_text(pdf.error());
    EXPECT_THAT(pdf_text(*pdf, dir.path()), HasSubstr(text));
    // Three renders at once need three workers: none of them is one that was killed.
    WorkerHolders three(pool, 3, *world);
    ASSERT_TRUE(three.all_started());
    for (pid_t p : pool.worker_pids())
      EXPECT_EQ(std::count(killed.begin(), killed.end(), p), 0) << p;
    for (auto& r : three.results()) EXPECT_TRUE(r) << error_text(r.error());
  }
  EXPECT_EQ(pool.busy(), 0u);
}

TEST_F(TypstRenderTest, WorkerOverItsMemoryBoundIsKilled) {
  WorkerPoolConfig cfg = test_config();
  cfg.memory_limit_bytes = 400ull << 20;
  WorkerPool pool(cfg);
  // Each array holds a few million integers: resident memory climbs fast.
  auto r = render_typst_pdf("#{ let a = (); for i in range(100000) { a.push(range(100000)) } }\n",
                            assets(), templ(), pool);
  ASSERT_FALSE(r);
  EXPECT_THAT(error_text(r.error()), HasSubstr("常驻内存超过上限 400 MiB"));
  EXPECT_TRUE(pool.worker_pids().empty());
}

}  // namespace
}  // namespace kovrin::render
