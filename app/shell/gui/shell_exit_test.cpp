// When the window shell's run ends: with its last window, not with the main window while
// another one (a web import's hidden view) is still open. Each test runs a real shell under
// Xvfb on the main thread and closes the main window as the window manager's close button
// does; the checks run in the shell's own loop, so a run that ended early never sees them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_manifest/app_manifest.hpp"
#include "app/embedded_assets/embedded_assets.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {
namespace {

constexpr const char* kImportView = "import-web-1";

// The shown toplevel: the main window (hidden views are never shown).
GtkWindow* shown_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

class ShellExit : public ::testing::Test {
 protected:
  ShellExit() {
    static const app::EmbeddedAssets no_assets{};
    AppContext context;
    context.config = &manifest_;
    context.assets = &no_assets;
    shell_ = std::make_unique<Shell>(std::move(context), ShellOptions{});
  }
  // What a run left in the default main context must not fire in the next test's run.
  ~ShellExit() override {
    for (guint id : sources_) {
      if (g_main_context_find_source_by_id(nullptr, id) != nullptr) g_source_remove(id);
    }
  }

  // Calls `step` every 20 ms in the shell's loop until it answers true.
  void every_turn(std::function<bool()> step) {
    auto* held = new std::function<bool()>(std::move(step));
    sources_.push_back(g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
          return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE
                                                                : G_SOURCE_CONTINUE;
        },
        held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); }));
  }

  // Ends a run that would otherwise never end, so the test fails instead of hanging.
  void give_up_after_a_while() {
    sources_.push_back(g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<ShellExit*>(data);
          self->gave_up_ = true;
          self->shell_->quit(3);
          return G_SOURCE_REMOVE;
        },
        this));
  }

  // Closes the main window once it is on screen.
  void close_main_window() {
    every_turn([] {
      GtkWindow* main = shown_window();
      if (main == nullptr || !gtk_widget_get_realized(GTK_WIDGET(main))) return false;
      gtk_window_close(main);
      return true;
    });
  }

  app::AppManifest manifest_ = app::app_manifest();
  std::unique_ptr<Shell> shell_;
  std::vector<guint> sources_;
  bool gave_up_ = false;
};

TEST_F(ShellExit, ClosingTheMainWindowEndsTheRunWhenItWasTheLastWindow) {
  shell_->on_setup([this](Shell&) {
    give_up_after_a_while();
    close_main_window();
  });
  EXPECT_EQ(shell_->run(), 0);
  EXPECT_FALSE(gave_up_);
  EXPECT_EQ(shell_->themed_window("main"), nullptr);
}

TEST_F(ShellExit, AnOpenViewKeepsTheRunUntilItIsClosedToo) {
  bool seen_without_main = false;
  shell_->on_setup([&](Shell& s) {
    give_up_after_a_while();
    HiddenViewSpec view;
    view.label = kImportView;
    view.uri = "about:blank";
    view.allow_navigation = [](std::string_view) { return true; };
    ASSERT_TRUE(s.open_hidden_view(std::move(view)));
    close_main_window();
    // The loop still turns after the main window has gone; then the view closes as a web
    // import's view does when its page is read, and that ends the run.
    every_turn([&] {
      if (s.themed_window("main") != nullptr) return false;
      seen_without_main = s.has_hidden_view(kImportView);
      s.close_hidden_view(kImportView);
      return true;
    });
  });
  EXPECT_EQ(shell_->run(), 0);
  EXPECT_FALSE(gave_up_);
  EXPECT_TRUE(seen_without_main);
  EXPECT_FALSE(shell_->has_hidden_view(kImportView));
}

}  // namespace
}  // namespace kovrin::shell
