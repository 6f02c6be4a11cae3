// The data the access tables are derived from, and the derivation itself: the permission
// manifests of the shell's modules, the program's two capabilities, and the step that resolves
// the capabilities' references into grants. acl_tables() runs it once over the fixed data; tests
// run it over their own.
//
//   auto t = derive_acl_tables(acl_manifests(), acl_capabilities());
//   t->allowed_commands.at("plugin:opener|open_url").front().scope_key;  // 1
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/acl/acl.hpp"

namespace kovrin::app {

// One permission reference of a capability ("<module key>:<identifier>"), with the scope values
// the capability gives it, if any.
struct AclReference {
  std::string reference;
  std::optional<AclScope> scope;
};

struct AclCapability {
  std::string identifier;
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<AclReference> permissions;
};

// A scope value {"url": pattern}, the only form this program's scopes take.
AclValue url_scope_value(std::string pattern);

// The permission vocabulary of the shell's built-in modules and plug-ins, by module key.
std::map<std::string, AclManifest> acl_manifests();

// The program's capabilities, `main-window` and `import-web`.
std::vector<AclCapability> acl_capabilities();

// Resolves every reference of every capability in order: a reference is split at its last colon
// into module key and identifier, a default set expands (recursively) into its members, and every
// command a reached permission allows gets one grant (a command reached twice, two). A reference
// with scope values gets the next command-scope key, counting from 1. Fails with a text naming
// the reference for a reference no manifest defines and for a set that contains itself.
std::expected<AclTables, std::string> derive_acl_tables(
    std::map<std::string, AclManifest> manifests, const std::vector<AclCapability>& capabilities);

}  // namespace kovrin::app
