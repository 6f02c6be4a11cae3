// The web import's extraction view for real: the shell runs under Xvfb with its main window
// hidden, pages come from loopback servers through the guarded client (with a test policy that
// lets it reach 127.0.0.1 only), and the hidden views load them from the import-web scheme.
// The tests run on a thread of their own while the GTK loop runs on the main thread.

#include "app/shell/web_extraction.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app_manifest/app_manifest.hpp"
#include "app/embedded_assets/embedded_assets.hpp"
#include "app/event_auth/testing/recording_app.hpp"
#include "app/import/pending_pages.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_web/web_fetch.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/import_web/web_images.hpp"
#include "app/import_web/web_import_task.hpp"
#include "app/shell/schemes.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set by main before the shell runs, and so before the test thread starts. It points to a local of
// main, which joins that thread before the shell goes.
Shell* g_shell = nullptr;
// Counted in main's command handler and read from the test thread, hence atomic.
std::atomic<int> g_command_calls{0};

// A loopback HTTP server on a thread of its own that remembers what it was asked. Tests add their
// routes through operator-> before they request them.
class Server {
 public:
  Server() {
    // Runs before routing, so a request for a path without a route is counted as well. Unhandled
    // lets the normal routing go on.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      ++hits;
      std::lock_guard lock(mu);
      paths.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding happens here and not on the thread, so the port is known as soon as the constructor
    // returns.
    port = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server is running: stop() has no effect on a server
    // that has not started, and the destructor's join would then wait forever.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // Must come before the join, since the thread returns only when listening ends.
    server_.stop();
    thread_.join();
  }
  httplib::Server* operator->() { return &server_; }
  int port = 0;
  std::atomic<int> hits{0};
  std::mutex mu;
  std::vector<std::string> paths;

 private:
  httplib::Server server_;
  std::thread thread_;
};

// The views of the shell, with the script replaceable and every request remembered.
class TestViews : public WebExtractionViews {
 public:
  using WebExtractionViews::WebExtractionViews;
  // An empty `script` means the program's own one. A test that wants a script that does nothing
  // must therefore give a non-empty text, such as a comment.
  std::string_view extraction_script() const override {
    std::lock_guard lock(mu);
    return script.empty() ? WebExtractionViews::extraction_script() : std::string_view(script);
  }
  std::expected<void, std::string> open_view(const app::WebViewRequest& r) override {
    {
      // The request is stored before the view opens, so another thread can find it with last()
      // while the extraction is still waiting. The lock ends with this block: the mutex is not
      // recursive, and extraction_script() takes it too.
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    return WebExtractionViews::open_view(r);
  }
  // Gives a copy, so the caller reads it without the lock; nullopt when no view was asked for yet.
  std::optional<app::WebViewRequest> last() {
    std::lock_guard lock(mu);
    if (requests.empty()) return std::nullopt;
    return requests.back();
  }
  mutable std::mutex mu;
  std::string script;
  std::vector<app::WebViewRequest> requests;
};

// Asks the shell about a view on the main thread, where GTK runs, and waits for the answer. It
// must not be called on the main thread itself: the loop could not turn, and the wait would never
// end.
bool has_view_on_main(const std::string& label) {
  std::promise<bool> done;
  auto result = done.get_future();
  // The promise may stay on this stack because the function does not return before it is set. The
  // pair is on the heap and the callback deletes it.
  auto* call = new std::pair<std::string, std::promise<bool>*>(label, &done);
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<std::pair<std::string, std::promise<bool>*>*>(data);
        // Once the value is set the waiting thread may return and end the promise, so after this
        // only the pair is touched.
        c->second->set_value(g_shell->has_hidden_view(c->first));
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return result.get();
}

// A script in the page's stead that reports `expr` (a JavaScript expression) once the
// document is parsed, after `then` (statements) have run.
std::string reporting_script(std::string_view then, std::string_view expr) {
  // `expr` is evaluated 1500 ms after `then`, which gives a navigation started by `then` time to
  // show. The await lets `expr` be a promise, and String() turns whatever it yields into text. The
  // label comes from the view's own metadata, so the report names the view it was sent from.
  return "document.addEventListener('DOMContentLoaded', async () => {\n" + std::string(then) +
         "\nsetTimeout(async () => { const i = window.__KOVRIN_INTERNALS__;\n"
         "i.invoke('plugin:event|emit', {event: 'import-web-result', payload: {label: "
         "i.metadata.currentWindow.label, payload: {text: String(await (" +
         std::string(expr) + "))}}}); }, 1500); });\n";
}

class WebExtractionGui : public ::testing::Test {
 protected:
  void SetUp() override {
    views_ = std::make_unique<TestViews>(*g_shell);
    (*elsewhere_)->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>elsewhere</p>", "text/html");
    });
  }
  // The name pages.test exists only in the resolver that main installs in the guarded client.
  std::string page_url(std::string_view path) const {
    return "http://pages.test:" + std::to_string(pages_->port) + std::string(path);
  }
  // An address instead of a name: the web view could reach it without any lookup, so zero hits
  // mean that the view did not go there, not that it could not find the host.
  std::string elsewhere(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(elsewhere_->port) + std::string(path);
  }
  // New servers for each test, so the counts start at 0. The views are declared last and therefore
  // go before the servers.
  std::unique_ptr<Server> pages_ = std::make_unique<Server>();
  std::unique_ptr<Server> elsewhere_ = std::make_unique<Server>();
  std::unique_ptr<TestViews> views_;
};

TEST_F(WebExtractionGui, AFetchedPageBecomesTextAndItsFirstTenPicturesASnapshot) {
  std::string images;
  for (int i = 1; i <= 12; ++i)
    images += "<img src=\"img/p" + std::to_string(i) + ".png?x=1#top\">";
  // The page carries things that must have no effect: a refresh to the other server, a menu and a
  // script that renames the title. The formula also sits in a script element, but its text has to
  // survive.
  const std::string html =
      "<html><head><title> 练习题 </title><meta http-equiv=\"refresh\" content=\"0;url=" +
      elsewhere("/refresh") +
      "\"></head><body><nav>菜单</nav><article><p>1. 已知 <script type=\"math/tex\">x^2</script>"
      " 求值。</p><p>" +
      images +
      "</p></article><script>document.title = 'the page ran a script';</script></body></html>";
  (*pages_)->Get("/q.html", [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
  (*pages_)->Get(R"(/img/(p\d+\.png))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("PNG " + std::string(req.matches[1]), "image/png");
  });

  // Fetching and extracting are separate steps here. The final URL is handed on as the base
  // against which relative picture links are resolved.
  auto page = app::fetch_web_page(page_url("/q.html"));
  ASSERT_TRUE(page) << app::coded_error_text(page.error());
  auto payload = app::extract_web_page(*views_, page->text, page->final_url);
  ASSERT_TRUE(payload) << app::coded_error_text(payload.error());
  EXPECT_EQ(payload->title, "练习题") << "the page's own script must not run";
  // The formula's source x^2 is put between dollar signs at the place where its element stood.
  EXPECT_NE(payload->text.find("1. 已知 $x^2$ 求值。"), std::string::npos) << payload->text;
  EXPECT_NE(payload->text.find("[图片: p1.png][图片: p2.png]"), std::string::npos);
  EXPECT_EQ(payload->text.find("菜单"), std::string::npos);
  // Only the ten pictures the program keeps are named and replaced.
  ASSERT_EQ(payload->images.size(), 10u);
  // The link img/p1.png?x=1#top is resolved against /q.html and keeps its query and fragment,
  // while the file name has neither: p1.png.
  EXPECT_EQ(payload->images[0].url, page_url("/img/p1.png?x=1#top"));
  EXPECT_EQ(payload->images[9].filename, "p10.png");
  EXPECT_NE(payload->text.find("[图片: p10.png]"), std::string::npos);
  EXPECT_EQ(payload->text.find("[图片: p11.png]"), std::string::npos);

  kovrin::testing::TempDir lib;
  app::download_web_images(lib.path(), "snap-1", payload->images);
  const fs::path dir = lib.path() / ".pending-import/.snapshots/snap-1";
  // Goes up to 12 to show that p11.png and p12.png were left out, not only that the first ten
  // arrived.
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    EXPECT_EQ(fs::exists(dir / name), i <= 10) << name;
  }
  // The server puts the requested name into the body, so this shows that the file holds its own
  // picture and not another one's.
  EXPECT_EQ(kovrin::testing::read_file(dir / "p1.png"), "PNG p1.png");
  EXPECT_EQ(elsewhere_->hits, 0) << "the meta refresh left the document";
  auto r = views_->last();
  ASSERT_TRUE(r);
  // A finished extraction leaves nothing behind: the view is closed, and the address under its
  // token answers 404.
  EXPECT_FALSE(has_view_on_main(r->label));
  EXPECT_EQ(serve_import_web_scheme("/" + r->token + "/index.html").status, 404);
}

TEST_F(WebExtractionGui, TheWebImportPutsTheFetchedPageIntoTheInboxAsWebCandidates) {
  std::string images;
  for (int i = 1; i <= 12; ++i) images += "<img src=\"img/p" + std::to_string(i) + ".png\">";
  const std::string html =
      "<html><head><title>卷</title></head><body><nav>首页 | 登录</nav>"
      "<article><p>1. 计算 <script type=\"math/tex\">1+1</script>。</p>" +
      images + "</article></body></html>";
  (*pages_)->Get("/paper.html", [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html");
  });
  (*pages_)->Get(R"(/img/(p\d+\.png))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("PNG " + std::string(req.matches[1]), "image/png");
  });
  kovrin::testing::TempDir lib;
  app::SearchState search;
  app::test_support::RecordingApp events;
  // The whole import in one call: fetching, extracting in the view, downloading the pictures and
  // staging the candidate.
  auto staged = app::run_web_import({lib.path(), page_url("/paper.html"), std::nullopt}, search,
                                    events, *views_, {});
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ(staged->front().source_type, "web");
  EXPECT_NE(staged->front().tex.find("1. 计算 $1+1$。[图片: p1.png]"), std::string::npos)
      << staged->front().tex;
  EXPECT_EQ(staged->front().tex.find("登录"), std::string::npos);
  // Reads the inbox again from the library folder, so the candidate must have been stored there
  // and not merely returned.
  auto inbox = app::list_inbox_candidates(lib.path());
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->front().source_ref, page_url("/paper.html"));
  std::size_t pictures = 0;
  // The import names the snapshot folder itself, so the pictures are counted under all of them:
  // ten of the page's twelve.
  for (const auto& e : fs::recursive_directory_iterator(lib.path() / ".pending-import/.snapshots"))
    if (e.is_regular_file()) ++pictures;
  EXPECT_EQ(pictures, 10u);
}

// The program keeps ten pictures of a page; a page of a hundred thousand is read as quickly as
// one of ten, and its import finishes within seconds, far inside the view's 30-second wait.
TEST_F(WebExtractionGui, APageOfAHundredThousandPicturesIsImportedInSeconds) {
  std::string html = "<html><head><title>图</title></head><body><article><p>1. 看图回答。</p>";
  for (int i = 1; i <= 100000; ++i) html += "<img src=\"i/" + std::to_string(i) + ".png\">";
  html += "<p>2. 末题。</p></article></body></html>";
  // A page over the limit would test the limit and not the pictures. The tags take 18 characters
  // plus the number: 1,800,000 + 488,895 = 2,288,895 bytes.
  ASSERT_LE(html.size(), app::kWebBodyLimit);
  (*pages_)->Get("/many.html", [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html");
  });
  (*pages_)->Get(R"(/i/(\d+\.png))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("PNG " + std::string(req.matches[1]), "image/png");
  });
  kovrin::testing::TempDir lib;
  app::SearchState search;
  app::test_support::RecordingApp events;
  const auto start = std::chrono::steady_clock::now();
  auto staged = app::run_web_import({lib.path(), page_url("/many.html"), std::nullopt}, search,
                                    events, *views_, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(staged) << app::fmt_app_error(staged.error());
  std::fprintf(stderr, "100000 pictures: imported in %.2f s\n",
               std::chrono::duration<double>(took).count());
  // Covers the whole import, the page's fetch and the ten downloads included. The time is printed
  // above so that a slow pass can be seen too.
  EXPECT_LT(took, 10s);
  ASSERT_EQ(staged->size(), 1u);
  std::string placeholders;
  for (int i = 1; i <= 10; ++i) placeholders += "[图片: " + std::to_string(i) + ".png]";
  // The tenth placeholder must be followed directly by the second question, so the other 99,990
  // pictures leave nothing in between.
  EXPECT_NE(staged->front().tex.find("1. 看图回答。" + placeholders + "2. 末题。"),
            std::string::npos)
      << staged->front().tex.substr(0, 2000);
  std::vector<std::string> pictures;
  for (const auto& e : fs::recursive_directory_iterator(lib.path() / ".pending-import/.snapshots"))
    if (e.is_regular_file()) pictures.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorted as text, 10.png comes between 1.png and 2.png, because
  // the dot sorts before the digit 0.
  std::sort(pictures.begin(), pictures.end());
  EXPECT_EQ(pictures, (std::vector<std::string>{"1.png", "10.png", "2.png", "3.png", "4.png",
                                                "5.png", "6.png", "7.png", "8.png", "9.png"}));
}

// A browser's document and forms expose their named elements as their own properties, before
// the members of their interfaces: <img name="title"> is document.title. None of them hides the
// page from the script.
TEST_F(WebExtractionGui, ElementsNamedLikeMembersOfTheDocumentOrAFormHideNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  // Each row names the members its elements cover. The expected text is compared whole, so nothing
  // may be lost and nothing added.
  const std::vector<Case> table = {
      {"document.querySelector", "<form name=\"querySelector\"></form><article>1. 甲题</article>",
       "1. 甲题"},
      {"document.title", "<img name=\"title\"><article>2. 乙题</article>", "2. 乙题"},
      {"document.body and baseURI",
       "<img name=\"body\"><img name=\"baseURI\"><div>3. 丙题<img src=\"p.png\"></div>",
       "3. 丙题[图片: p.png]"},
      {"document.querySelectorAll and createTextNode",
       "<form name=\"querySelectorAll\"></form><form name=\"createTextNode\"></form>"
       "<article>4. 丁题 <script type=\"math/tex\">x^2</script><img src=\"q.png\"></article>",
       "4. 丁题 $x^2$[图片: q.png]"},
      {"a form's textContent and cloneNode",
       "<form class=\"content\"><input name=\"textContent\"><input name=\"cloneNode\">"
       "<input name=\"parentNode\">5. 戊题</form>",
       "5. 戊题"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::string html =
        "<html><head><title> 卷 </title></head><body>" + c.body + "</body></html>";
    // The page is handed over directly without a fetch; the URL serves only as its base, and no
    // server stands behind it.
    auto payload = app::extract_web_page(*views_, html, "https://e.example/d/page.html");
    ASSERT_TRUE(payload) << app::coded_error_text(payload.error());
    EXPECT_EQ(payload->text, c.text);
    EXPECT_EQ(payload->title, "卷");
  }
}

TEST_F(WebExtractionGui, APageThatNeverReportsTimesOutAfterThirtySecondsAndIsGone) {
  // Not empty, since an empty text would bring back the program's own script, which reports.
  views_->script = "/* this page's report never comes */";
  const auto start = std::chrono::steady_clock::now();
  auto payload = app::extract_web_page(*views_, "<p>quiet</p>", "https://e.example/");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(payload);
  EXPECT_EQ(
      app::coded_error_text(payload.error()),
      "E-CMD-IMPORT-WEB_FETCH: 抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴");
  // The lower bound shows that the view was given its full wait and did not fail early for another
  // reason; the upper one, that the wait really ends.
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
  auto r = views_->last();
  ASSERT_TRUE(r);
  // A timeout has to clean up just as a success does.
  EXPECT_EQ(serve_import_web_scheme("/" + r->token + "/index.html").status, 404);
  EXPECT_FALSE(has_view_on_main(r->label));
}

TEST_F(WebExtractionGui, LinksFormsNewWindowsAndLocationChangesGoNowhere) {
  const std::string html = "<html><body><a id=\"l\" href=\"" + elsewhere("/click") +
                           "\">link</a><form id=\"f\" action=\"" + elsewhere("/form") +
                           "\"></form></body></html>";
  // Four ways out of the document are tried one after the other: a link, a form, a new window and
  // an assignment to the location. The address is then reported 1500 ms later.
  views_->script = reporting_script(
      "document.getElementById('l').click(); document.getElementById('f').submit();"
      "window.open('" +
          elsewhere("/open") + "'); location.href = '" + elsewhere("/assign") + "';",
      "location.href");
  auto payload = app::extract_web_page(*views_, html, "https://e.example/");
  ASSERT_TRUE(payload) << app::coded_error_text(payload.error());
  auto r = views_->last();
  // The view still shows the document it was opened with.
  EXPECT_EQ(payload->text, r->document_url);
  // Leaves a late request time to arrive before the hits are read.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(elsewhere_->hits, 0);
}

TEST_F(WebExtractionGui, TheViewCallsNoCommandAndAnswersNone) {
  // The shell and its counts are shared by all tests of this program, so the comparison is with
  // the state before and not with 0.
  const auto before = g_shell->bridge_counts();
  // The expression yields three parts joined by commas: whether the command was answered, the type
  // of the shell's message handler, and whether the shell's mark is on the document. The report
  // itself still gets through, as an emitted event.
  views_->script = reporting_script(
      "",
      "(async () => { const i = window.__KOVRIN_INTERNALS__; let a;"
      " try { await i.invoke('import_web_fetch', {libPath: '/', url: 'https://e.example/'});"
      " a = 'answered'; } catch (e) { a = 'refused'; }"
      " return [a, typeof window.webkit.messageHandlers.kovrinIpc,"
      " document.documentElement.hasAttribute('data-kovrin-shell')].join(','); })()");
  auto payload = app::extract_web_page(*views_, "<p>x</p>", "https://e.example/");
  ASSERT_TRUE(payload) << app::coded_error_text(payload.error());
  EXPECT_EQ(payload->text, "refused,undefined,false");
  EXPECT_EQ(g_command_calls, 0);
  EXPECT_EQ(g_shell->bridge_counts().dispatched, before.dispatched);
}

TEST_F(WebExtractionGui, AResultInAnotherViewsNameIsIgnored) {
  kovrin::testing::LogCapture logs;
  // The first view stays silent, so the only result it could receive is the forged one.
  views_->script = "/* waits */";
  std::expected<app::WebPayload, app::AppError> victim;
  // Waits 6 s, twice as long as the forger below, so that the forged report arrives while this
  // extraction is still open to one.
  std::thread waiting(
      [&] { victim = app::extract_web_page(*views_, "<p>v</p>", "https://e.example/", 6s); });
  std::optional<app::WebViewRequest> target;
  kovrin::testing::wait_until([&] { return static_cast<bool>(target = views_->last()); });
  ASSERT_TRUE(target);
  {
    // The first extraction runs on another thread and may read the script, so it is changed under
    // the lock.
    std::lock_guard lock(views_->mu);
    views_->script =
        "document.addEventListener('DOMContentLoaded', () => window.__KOVRIN_INTERNALS__.invoke("
        "'plugin:event|emit', {event: 'import-web-result', payload: {label: '" +
        target->label + "', payload: {text: 'forged'}}}));";
  }
  // The forger's page reports only under the other label, so its own extraction runs out of time
  // after 3 s as well.
  auto forger = app::extract_web_page(*views_, "<p>f</p>", "https://e.example/", 3s);
  // `victim` is written by that thread and may be read only after the join.
  waiting.join();
  EXPECT_FALSE(forger);
  // Had the report been accepted, there would be a payload with the text "forged".
  ASSERT_FALSE(victim) << victim->text;
  EXPECT_NE(app::coded_error_text(victim.error()).find("抓取超时"), std::string::npos);
  bool warned = false;
  // Ignoring the report is not enough: it must also leave a warning in the log.
  for (const auto& rec : logs.records())
    warned |= rec.message.find("label of another view") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kovrin::shell

int main(int argc, char** argv) {
  using namespace kovrin;
  ::testing::InitGoogleTest(&argc, argv);
  app::internal::ClientHooks hooks;
  // Only pages.test has an address. Other names fail here without a real lookup, so the tests do
  // not depend on the network.
  hooks.resolve =
      [](std::string_view host) -> std::expected<std::vector<app::IpAddress>, std::string> {
    if (host == "pages.test") return std::vector<app::IpAddress>{app::IpAddress::v4(127, 0, 0, 1)};
    return std::unexpected(std::string("unknown host"));
  };
  hooks.refuse_ip = [](const app::IpAddress& ip) {
    return ip != app::IpAddress::v4(127, 0, 0, 1) && app::is_non_public_ip(ip);
  };
  // Has to be in place before the first test fetches a page.
  app::internal::install_web_import_client_for_test(
      app::build_public_http_client_for_test(30, false, false, hooks));

  app::AppManifest manifest = app::app_manifest();
  for (auto& w : manifest.windows) w.visible = false;
  static const app::EmbeddedAssets no_assets{};
  shell::AppContext context;
  // The context only points to the manifest and the assets. Both are declared before the shell and
  // so outlive it.
  context.config = &manifest;
  context.assets = &no_assets;
  shell::Shell s(std::move(context), shell::ShellOptions{});
  shell::g_shell = &s;
  s.register_scheme("import-web", [](const shell::SchemeRequest& r) {
    return shell::serve_import_web_scheme(r.path);
  });
  // Knows no command and answers false, but counts the attempt, so a call that got through from a
  // view would show.
  s.set_command_handler([](app::CommandCall) {
    ++shell::g_command_calls;
    return false;
  });
  // Stays 1 until the tests have ended, so a run in which they never started counts as failed.
  int rc = 1;
  std::thread runner;
  // The set-up hook starts the tests on a second thread. They block while they wait for views, and
  // the main thread must stay free to turn the loop that serves those views.
  s.on_setup([&](shell::Shell&) {
    runner = std::thread([&] {
      rc = RUN_ALL_TESTS();
      // The end is handed to the main loop, because quit() is to run on the shell's thread and not
      // on this one.
      g_idle_add(
          [](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->quit(0);
            return G_SOURCE_REMOVE;
          },
          &s);
    });
  });
  const int shell_rc = s.run();
  // There is no thread to join when the set-up never ran. The join also makes the tests' result
  // readable here.
  if (runner.joinable()) runner.join();
  // The shell's 101 is passed on as it is, so a missing display can be told from failed tests.
  return shell_rc == 101 ? 101 : rc;
}
