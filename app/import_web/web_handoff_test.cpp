#include "app/import_web/web_handoff.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/import/pending_pages.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;

std::string event_text(const std::string& label, const std::string& text) {
  return R"({"label":")" + label + R"(","payload":{"text":")" + text +
         R"(","images":[{"url":"https://e.example/p.png","filename":"p.png"}],"title":"T"}})";
}

bool page_pending(const std::string& token) {
  auto held = pending_web_pages().lock();
  auto& pages = held ? *held : held.error().guard;
  return pages->contains(token);
}

// The shell as the hand-off sees it: every listener hears every result, as in the application.
// `on_open` plays the page: it gets the request and a way to send messages as a view.
class FakeHost : public WebExtractionHost {
 public:
  using Send = std::function<void(const std::string& sender, const std::string& text)>;
  std::function<std::expected<void, std::string>(const WebViewRequest&, Send)> on_open;

  std::string_view extraction_script() const override { return "extract();"; }
  std::uint64_t listen_results(ResultListener l) override {
    std::lock_guard lock(mu);
    listeners[++next] = std::move(l);
    return next;
  }
  void unlisten_results(std::uint64_t id) override {
    std::lock_guard lock(mu);
    listeners.erase(id);
  }
  std::expected<void, std::string> open_view(const WebViewRequest& r) override {
    {
      std::lock_guard lock(mu);
      opened.push_back(r);
      page_seen_at_open = page_pending(r.token);
    }
    return on_open ? on_open(r, [this](const std::string& s, const std::string& t) { send(s, t); })
                   : std::expected<void, std::string>{};
  }
  void close_view(const std::string& label) override {
    std::lock_guard lock(mu);
    closed.push_back(label);
  }
  void send(const std::string& sender, const std::string& text) {
    std::vector<ResultListener> now;
    {
      std::lock_guard lock(mu);
      for (auto& [id, l] : listeners) now.push_back(l);
    }
    for (auto& l : now) l(sender, text);
  }
  std::size_t listener_count() {
    std::lock_guard lock(mu);
    return listeners.size();
  }

  std::mutex mu;
  std::map<std::uint64_t, ResultListener> listeners;
  std::uint64_t next = 0;
  std::vector<WebViewRequest> opened;
  std::vector<std::string> closed;
  bool page_seen_at_open = false;
};

const std::string kTimeout =
    "E-CMD-IMPORT-WEB_FETCH: 抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴";

TEST(WebHandoff, TheViewGetsItsLabelTokenDocumentAndScriptAndTheFirstValidResultCounts) {
  FakeHost host;
  // Joined before the host goes: the view's later sends still reach a living host.
  std::jthread view;
  host.on_open = [&view](const WebViewRequest& r, FakeHost::Send send) {
    view = std::jthread([r, send] {
      send(r.label, R"({"label":")" + r.label + R"(","payload":{"title":"no text"}})");
      send("main", event_text("main", "from main"));
      send(r.label, event_text(r.label, "first"));
      send(r.label, event_text(r.label, "second"));
    });
    return std::expected<void, std::string>{};
  };
  auto payload = extract_web_page(host, "<p>page</p>", "https://e.example/a", 5s);
  view.join();
  ASSERT_TRUE(payload) << coded_error_text(payload.error());
  EXPECT_EQ(payload->text, "first");
  ASSERT_EQ(host.opened.size(), 1u);
  const WebViewRequest& r = host.opened[0];
  EXPECT_TRUE(r.label.starts_with("import-web-"));
  EXPECT_EQ(r.label.size(), 24u);
  ASSERT_EQ(r.token.size(), 32u);
  EXPECT_EQ(r.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.token[12], '4') << "version 4";
  EXPECT_NE(std::string("89ab").find(r.token[16]), std::string::npos) << "RFC 9562 variant";
  EXPECT_EQ(r.document_url, "import-web://localhost/" + r.token + "/index.html");
  EXPECT_EQ(r.script,
            "globalThis.__KOVRIN_IMPORT_SOURCE_URL__ = \"https://e.example/a\";\n"
            "extract();");
  EXPECT_TRUE(host.page_seen_at_open) << "the page is served before the view opens";
  EXPECT_FALSE(page_pending(r.token)) << "and no longer after the run";
  EXPECT_EQ(host.closed, std::vector<std::string>{r.label});
  EXPECT_EQ(host.listener_count(), 0u);
}

TEST(WebHandoff, AResultInAnotherViewsNameIsIgnoredWithAWarning) {
  testing::LogCapture logs;
  FakeHost host;
  std::string victim_label;
  host.on_open = [&](const WebViewRequest& r, FakeHost::Send send) {
    victim_label = r.label;
    // The other view's message names this run's label: only the sender's own label counts.
    send("import-web-0000000000000", event_text(r.label, "forged"));
    return std::expected<void, std::string>{};
  };
  auto payload = extract_web_page(host, "<p/>", "https://e.example/", 300ms);
  ASSERT_FALSE(payload);
  EXPECT_EQ(coded_error_text(payload.error()), kTimeout);
  bool warned = false;
  for (const auto& rec : logs.records())
    warned |= rec.level == LogLevel::Warn && rec.message.find("冒名") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(WebHandoff, ATimeOutCleansUpAndALateResultFindsNoRun) {
  FakeHost host;
  auto payload = extract_web_page(host, "<p/>", "https://e.example/", 200ms);
  ASSERT_FALSE(payload);
  EXPECT_EQ(coded_error_text(payload.error()), kTimeout);
  const WebViewRequest r = host.opened.at(0);
  EXPECT_FALSE(page_pending(r.token));
  EXPECT_EQ(host.closed, std::vector<std::string>{r.label});
  EXPECT_EQ(host.listener_count(), 0u);
  on_web_result_event(r.label, event_text(r.label, "late"));  // nothing to deliver to: no crash
}

TEST(WebHandoff, AViewThatDoesNotOpenLeavesNothingRegistered) {
  FakeHost host;
  host.on_open = [](const WebViewRequest&, FakeHost::Send) {
    return std::expected<void, std::string>(std::unexpected(std::string("没有显示")));
  };
  auto payload = extract_web_page(host, "<p/>", "https://e.example/", 5s);
  ASSERT_FALSE(payload);
  EXPECT_EQ(coded_error_text(payload.error()),
            "E-CMD-IMPORT-WEB_FETCH: 打开抓取窗口失败：没有显示，请检查链接或手动复制粘贴");
  EXPECT_FALSE(page_pending(host.opened.at(0).token));
  EXPECT_EQ(host.listener_count(), 0u);
  EXPECT_TRUE(host.closed.empty());
}

TEST(WebHandoff, TwoRunsAtOnceEachReceiveTheirOwnPayload) {
  FakeHost host;
  std::mutex views_mu;
  std::vector<std::jthread> views;  // joined before the host goes
  host.on_open = [&](const WebViewRequest& r, FakeHost::Send send) {
    std::lock_guard lock(views_mu);
    views.emplace_back([r, send] {
      std::this_thread::sleep_for(50ms);
      send(r.label, event_text(r.label, r.token));
    });
    return std::expected<void, std::string>{};
  };
  std::expected<WebPayload, AppError> a, b;
  std::thread ta([&] { a = extract_web_page(host, "<p>a</p>", "https://e.example/", 5s); });
  std::thread tb([&] { b = extract_web_page(host, "<p>a</p>", "https://e.example/", 5s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->text, b->text);
  std::vector<std::string> tokens{host.opened.at(0).token, host.opened.at(1).token};
  EXPECT_TRUE((a->text == tokens[0] && b->text == tokens[1]) ||
              (a->text == tokens[1] && b->text == tokens[0]));
}

TEST(WebHandoff, TokensAreFresh) { EXPECT_NE(new_document_token(), new_document_token()); }

}  // namespace
}  // namespace kovrin::app
