// The access tables of the shell's built-in and plug-in commands ("plugin:<module>|<command>"):
// the permission manifests, the grants the program's two capabilities resolve to, and the one
// command scope. Application commands are never looked up here.
//
//   const AclTables& t = acl_tables();
//   auto ok = check_command_access(t, "plugin:window|close", "main", "main", CallOrigin{});
//   // ok.error() == "Command plugin:window|close not allowed by ACL"
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// A scope value: null, boolean, number, string, list or map (every value of this program is a
// map with the single key "url").
struct AclValue {
  enum class Kind { Null, Bool, Number, String, List, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<AclValue> list;
  std::map<std::string, AclValue> map;
};

struct AclScope {
  std::vector<AclValue> allow;
  std::vector<AclValue> deny;
};

struct AclPermission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<AclScope> scope;
};

struct AclManifest {
  std::string key;                       // "core", "core:window", "dialog", …
  std::vector<std::string> default_set;  // permission identifiers or, for "core", set references
  std::map<std::string, AclPermission> permissions;
};

enum class ExecutionContext { Local, Remote };

struct AclGrant {
  ExecutionContext context = ExecutionContext::Local;
  std::string remote_url_pattern;             // only for a remote grant
  std::vector<std::string> window_patterns;   // globs over the calling window's label
  std::vector<std::string> webview_patterns;  // globs over the calling webview's label
  std::optional<std::uint64_t> scope_key;
};

struct AclTables {
  std::map<std::string, AclManifest> manifests;
  std::map<std::string, std::vector<AclGrant>> allowed_commands;
  std::map<std::string, std::vector<AclGrant>> denied_commands;
  std::map<std::uint64_t, AclScope> command_scopes;
  std::map<std::string, AclScope> global_scopes;
};

// The origin of the calling content: local (the application's own schemes) or a remote URL.
struct CallOrigin {
  bool remote = false;
  std::string url;
};

// The tables of this program, built once on first use and read-only afterwards.
const AclTables& acl_tables();

// The scopes the matching grants hand to the command; empty when the grants carry none.
struct AccessGrant {
  std::vector<const AclScope*> scopes;
};

// The shell's check of one "plugin:" call. Fails with "Command <key> not allowed by ACL" when no
// grant matches (also for a key that no manifest defines).
std::expected<AccessGrant, std::string> check_command_access(const AclTables& tables,
                                                             std::string_view command_key,
                                                             std::string_view window_label,
                                                             std::string_view webview_label,
                                                             const CallOrigin& origin);

// The opener's use of its scopes: "Not allowed to open url <url>" unless `url` matches an allowed
// "url" pattern of `grant` and no denied one.
std::expected<void, std::string> check_open_url_scope(const AccessGrant& grant,
                                                      std::string_view url);

// Glob match over a whole text: "*" matches any run of characters, also an empty one.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace kovrin::app
