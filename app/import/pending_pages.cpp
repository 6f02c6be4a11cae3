#include "app/import/pending_pages.hpp"

namespace kovrin::app {

PendingWebPages& pending_web_pages() {
  static PendingWebPages* pages = new PendingWebPages;  // never destroyed: handlers may run late
  return *pages;
}

}  // namespace kovrin::app
