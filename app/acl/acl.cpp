/*
 * Turns capability references into per-command grant lists, then answers a call by looking its key
 * up in them. Derivation uses a mutually recursive pair, one step for a reference and one for a
 * default set, which append to the tables and stop at the first fault. A check consults denials
 * before allowances and returns pointers to the scopes of the matching grants, so the tables must
 * outlive its result. The opener check then tests a URL against those scopes; labels and URLs go
 * through the same glob matcher.
 */
#include "app/acl/acl.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "app/acl/acl_internal.hpp"

namespace kovrin::app {
namespace {

// The module name of a command key: a built-in module drops the "core:" prefix.
std::string_view module_name(std::string_view manifest_key) {
  constexpr std::string_view kCore = "core:";
  if (manifest_key.starts_with(kCore)) manifest_key.remove_prefix(kCore.size());
  return manifest_key;
}

// One is made per capability reference, so scope_key and open_sets start fresh while the tables,
// held by reference, keep growing. The manifests it refers to must stay in place until resolving
// is done.
struct Resolver {
  const std::map<std::string, AclManifest>& manifests;
  AclTables& tables;
  const AclCapability& capability;
  std::optional<std::uint64_t> scope_key;
  std::set<std::string> open_sets;  // the sets being expanded, to refuse a set within itself

  std::expected<void, std::string> resolve(const std::string& reference) {
    // The last colon splits, because module keys can hold one themselves: "core:window:default"
    // gives module "core:window" and identifier "default".
    const auto colon = reference.rfind(':');
    if (colon == std::string::npos)
      return std::unexpected("reference without a module: " + reference);
    const auto manifest = manifests.find(reference.substr(0, colon));
    if (manifest == manifests.end())
      return std::unexpected("unknown module in reference: " + reference);
    const auto identifier = reference.substr(colon + 1);
    if (identifier == "default") return expand(manifest->second, reference);

    const auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end())
      return std::unexpected("unknown permission: " + reference);
    // Keys take the form calls arrive in: "core:window" and command "title" become
    // "plugin:window|title".
    const auto prefix = "plugin:" + std::string(module_name(manifest->first)) + "|";
    for (const auto& command : permission->second.commands_allow)
      tables.allowed_commands[prefix + command].push_back(grant());
    for (const auto& command : permission->second.commands_deny)
      tables.denied_commands[prefix + command].push_back(grant());
    return {};
  }

  // A member with a colon is a whole reference ("core:path:default"); any other member is an
  // identifier within the set's own module ("allow-version").
  std::expected<void, std::string> expand(const AclManifest& manifest,
                                          const std::string& reference) {
    if (manifest.default_set.empty())
      return std::unexpected("module without a default set: " + reference);
    // The entry is erased once the members have succeeded, so a set may be reached twice side by
    // side but not from inside itself. After a failure it stays, which has no effect because the
    // whole derivation is given up.
    if (!open_sets.insert(reference).second)
      return std::unexpected("set contains itself: " + reference);
    for (const auto& member : manifest.default_set) {
      auto done = resolve(member.contains(':') ? member : manifest.key + ":" + member);
      if (!done) return done;
    }
    open_sets.erase(reference);
    return {};
  }

  AclGrant grant() const {
    return {.context = capability.context,
            .remote_url_pattern = {},
            .window_patterns = capability.windows,
            .webview_patterns = capability.webviews,
            .scope_key = scope_key};
  }
};

// An empty pattern list matches nothing, so a grant without webview patterns can only match
// through its window.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const auto& p) { return glob_match(p, text); });
}

bool grant_matches(const AclGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  // A local grant never serves a remote origin, nor a remote grant a local one, whatever the
  // labels are.
  const bool context_matches =
      grant.context == ExecutionContext::Local
          ? !origin.remote
          : origin.remote && glob_match(grant.remote_url_pattern, origin.url);
  return context_matches && (any_match(grant.webview_patterns, webview_label) ||
                             any_match(grant.window_patterns, window_label));
}

bool any_grant_matches(const std::vector<AclGrant>& grants, std::string_view window_label,
                       std::string_view webview_label, const CallOrigin& origin) {
  return std::ranges::any_of(grants, [&](const AclGrant& g) {
    return grant_matches(g, window_label, webview_label, origin);
  });
}

// True when `value` is a map whose "url" string matches `url`.
bool url_value_matches(const AclValue& value, std::string_view url) {
  if (value.kind != AclValue::Kind::Map) return false;
  const auto pattern = value.map.find("url");
  return pattern != value.map.end() && pattern->second.kind == AclValue::Kind::String &&
         glob_match(pattern->second.string, url);
}

}  // namespace

std::expected<AclTables, std::string> derive_acl_tables(
    std::map<std::string, AclManifest> manifests, const std::vector<AclCapability>& capabilities) {
  AclTables tables;
  std::uint64_t next_scope_key = 1;
  for (const auto& capability : capabilities) {
    for (const auto& reference : capability.permissions) {
      Resolver resolver{manifests, tables, capability, std::nullopt, {}};
      // The key is fixed before resolving, so every grant this reference leads to carries it, even
      // across an expanded set.
      if (reference.scope) {
        resolver.scope_key = next_scope_key++;
        tables.command_scopes.emplace(*resolver.scope_key, *reference.scope);
      }
      if (auto done = resolver.resolve(reference.reference); !done)
        return std::unexpected(capability.identifier + ": " + done.error());
    }
  }
  // Moved only after the loop, since each Resolver reads the manifests by reference.
  tables.manifests = std::move(manifests);
  return tables;
}

const AclTables& acl_tables() {
  // Concurrent first calls wait for one initialisation, and scope pointers into this object stay
  // valid until static destruction.
  static const AclTables tables = [] {
    auto derived = derive_acl_tables(acl_manifests(), acl_capabilities());
    if (!derived) {
      // The data is part of the build; a fault in it is a programming error, caught by the tests.
      std::fprintf(stderr, "[acl] %s\n", derived.error().c_str());
      std::abort();
    }
    return std::move(*derived);
  }();
  return tables;
}

std::expected<AccessGrant, std::string> check_command_access(const AclTables& tables,
                                                             std::string_view command_key,
                                                             std::string_view window_label,
                                                             std::string_view webview_label,
                                                             const CallOrigin& origin) {
  const auto refused = [&] {
    return std::unexpected("Command " + std::string(command_key) + " not allowed by ACL");
  };
  const auto key = std::string(command_key);
  // A denial must match the caller's labels and origin too, so one written for another window does
  // not block this call.
  if (const auto denied = tables.denied_commands.find(key);
      denied != tables.denied_commands.end() &&
      any_grant_matches(denied->second, window_label, webview_label, origin))
    return refused();
  const auto allowed = tables.allowed_commands.find(key);
  if (allowed == tables.allowed_commands.end()) return refused();

  AccessGrant result;
  bool matched = false;
  // The loop does not stop at the first match, because a later grant may bring another scope.
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, window_label, webview_label, origin)) continue;
    matched = true;
    if (!grant.scope_key) continue;
    // Duplicates are told by address, so two equal scopes under different keys would both be kept.
    const auto scope = tables.command_scopes.find(*grant.scope_key);
    // Identical grants hand their scope over once.
    if (scope != tables.command_scopes.end() &&
        std::ranges::find(result.scopes, &scope->second) == result.scopes.end())
      result.scopes.push_back(&scope->second);
  }
  if (!matched) return refused();
  return result;
}

std::expected<void, std::string> check_open_url_scope(const AccessGrant& grant,
                                                      std::string_view url) {
  const auto matches = [&](const AclValue& v) { return url_value_matches(v, url); };
  bool allowed = false;
  for (const auto* scope : grant.scopes) {
    // A denial in any scope overrides allowances from earlier ones, hence the reset; with no
    // scopes at all, allowed stays false.
    if (std::ranges::any_of(scope->deny, matches)) {
      allowed = false;
      break;
    }
    allowed = allowed || std::ranges::any_of(scope->allow, matches);
  }
  if (!allowed) return std::unexpected("Not allowed to open url " + std::string(url));
  return {};
}

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Greedy match with one backtrack point: the last "*" seen and where its run ended.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Gives the star one more character and retries after it: "*a" on "banana" matches the "a"
      // at 1, fails at the next "n", and goes on until the final "a" ends the text.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may be left: "a*a" on "a" skips the star, still has an "a"
  // and fails.
  return p == pattern.size();
}

}  // namespace kovrin::app
