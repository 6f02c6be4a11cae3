// The hidden views: web views that are never shown, for work that needs a real DOM. Each has
// a content manager of its own with one message channel, goes only where its owner allows and
// opens no windows. Main thread only.
//
//   auto opened = hidden.open(web_context, std::move(spec));
//   hidden.close(label);
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/shell.hpp"

namespace kovrin::shell::internal {

// A never-shown view and what it was opened with.
struct HiddenView {
  HiddenViewSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

class HiddenViews {
 public:
  HiddenViews() = default;
  HiddenViews(const HiddenViews&) = delete;
  HiddenViews& operator=(const HiddenViews&) = delete;

  // Creates the view of `spec` in `context` and starts loading its address. The caller has
  // checked that no window holds the label; fails when a hidden view does.
  std::expected<void, std::string> open(WebKitWebContext* context, HiddenViewSpec spec);
  // Destroys the view of `label`; false when there is none.
  bool close(std::string_view label);
  bool contains(std::string_view label) const { return views_.contains(label); }
  bool empty() const noexcept { return views_.empty(); }
  // Destroys every view.
  void destroy_all();

 private:
  std::map<std::string, std::unique_ptr<HiddenView>, std::less<>> views_;
};

}  // namespace kovrin::shell::internal
