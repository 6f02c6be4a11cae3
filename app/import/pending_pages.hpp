// The pages a web import has fetched and is showing in its hidden window: page key → the
// page's HTML, shared by the import (which adds a page before it opens the window and removes
// it when the import ends) and the scheme handler that serves it. Created on first use.
//
//   (*pending_web_pages().lock())->insert_or_assign(key, html);
#pragma once

#include <map>
#include <string>

#include "base/poison_mutex.hpp"

namespace kovrin::app {

using PendingWebPages = PoisonMutex<std::map<std::string, std::string, std::less<>>>;

PendingWebPages& pending_web_pages();

}  // namespace kovrin::app
