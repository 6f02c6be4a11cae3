// The custom schemes of the windows' web context: each answered synchronously by its handler
// on the main thread, registered secure and CORS-enabled. Schemes added before the context
// exists are registered when it is made; later ones at once.
//
//   schemes.add(web_context, "import-web", handler);  // web_context may still be null
//   schemes.register_all(web_context);
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.hpp"

namespace kovrin::shell::internal {

class Schemes {
 public:
  // Adds the scheme `name`; registers it in `context` when that is not null.
  void add(WebKitWebContext* context, std::string name, SchemeHandler handler);
  // Registers every scheme added so far in `context`.
  void register_all(WebKitWebContext* context);
  // True for an address on the application's origin or on one of these schemes.
  bool local(std::string_view uri) const;

 private:
  struct Entry {
    std::string name;
    SchemeHandler handler;
  };
  static void on_request(WebKitURISchemeRequest* request, gpointer data);
  static void register_entry(WebKitWebContext* context, WebKitSecurityManager* security,
                             Entry& entry);

  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kovrin::shell::internal
