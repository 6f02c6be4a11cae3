/*
 * Checks the matcher, the access decision, the opener's scopes and the derivation, both on the
 * program's own data and on small made-up manifests. The program's table is pinned twice, by
 * totals and by a golden text file that is parsed into the same key-to-grants form as the derived
 * table and compared with it. Many cases are rows of a table run in a loop, with failures naming
 * the row. Tests on the fixed data share the one object from acl_tables(), while the derivation
 * tests build tables of their own.
 */
#include "app/acl/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/acl/acl_internal.hpp"

namespace kovrin::app {
namespace {

// Anchored at the source directory the build defines, so the file is not looked up relative to the
// working directory.
const std::filesystem::path kGolden =
    std::filesystem::path(KOVRIN_SOURCE_DIR) / "app/acl/testdata/allowed_commands.txt";

// A local capability for one window pattern, with no webview patterns. Its identifier "caps" is
// what derivation puts in front of error texts.
AclCapability capability(std::string pattern, std::vector<AclReference> references) {
  AclCapability c;
  c.identifier = "caps";
  c.windows = {std::move(pattern)};
  c.permissions = std::move(references);
  return c;
}

TEST(GlobMatch, MatchesWholeTextWithStarAsAnyRun) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // The near misses matter here: a pattern without a star must cover the whole text, case counts,
  // and a prefix pattern must not match in the middle. "*a" on "banana" needs the retry after a
  // first "a" that does not end the text, while in "a*b*c" on "aXbYbZc" the second star simply
  // takes "YbZ".
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mainx", false},
      {"main", "Main", false},
      {"main", "", false},
      {"import-web-*", "import-web-", true},
      {"import-web-*", "import-web-42ab", true},
      {"import-web-*", "import-web", false},
      {"import-web-*", "ximport-web-1", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"ms-settings:*", "ms-settings:notifications", true},
      {"ms-settings:*", "https://ms-settings:x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a", "banana", true},
      {"a*a", "a", false},
      {"**", "x", true},
      {"?", "x", false},  // only "*" is special
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(CommandAccess, DecidesEachCallByOriginAndLabel) {
  const CallOrigin local{};
  // Used below with the labels of an allowed local call, so only the origin can cause the refusal.
  const CallOrigin remote{.remote = true, .url = "https://example.com/"};
  struct Case {
    std::string_view key, window, webview;
    CallOrigin origin;
    bool allowed;
  };
  // Commands outside the module data, such as "close", have no entry in the table at all, and fail
  // with the same text as a command whose grants do not match.
  const Case cases[] = {
      {"plugin:window|is_maximized", "main", "main", local, true},
      {"plugin:window|close", "main", "main", local, false},
      {"plugin:window|set_title", "main", "main", local, false},
      {"plugin:window|start_dragging", "main", "main", local, false},
      {"plugin:app|version", "main", "main", local, true},
      {"plugin:app|exit", "main", "main", local, false},
      {"plugin:app|version", "main", "main", remote, false},  // remote content gets nothing
      {"plugin:app|version", "settings", "settings", local, false},
      {"plugin:app|version", "main2", "main2", local, false},
      // Grants name windows only, so a webview labelled "main" in another window gets nothing.
      {"plugin:app|version", "other", "main", local, false},
      {"plugin:event|emit", "import-web-x", "import-web-x", local, true},
      {"plugin:event|emit", "import-web-", "import-web-", local, true},
      {"plugin:event|emit", "import-web", "import-web", local, false},
      {"plugin:event|listen", "import-web-x", "import-web-x", local, false},
      {"plugin:event|emit_to", "import-web-x", "import-web-x", local, false},
      {"plugin:window|is_maximized", "import-web-x", "import-web-x", local, false},
      {"plugin:event|listen", "main", "main", local, true},
      {"plugin:opener|open_url", "main", "main", local, true},
      {"plugin:opener|open_url", "import-web-x", "import-web-x", local, false},
      {"plugin:opener|open_path", "main", "main", local, false},
      {"plugin:opener|reveal_item_in_dir", "main", "main", local, false},
      {"plugin:clipboard-manager|write_image", "main", "main", local, true},
      {"plugin:clipboard-manager|write_text", "main", "main", local, false},
      {"plugin:clipboard-manager|read_text", "main", "main", local, false},
      {"plugin:deep-link|get_current", "main", "main", local, true},
      {"plugin:deep-link|register", "main", "main", local, false},
      {"plugin:dialog|confirm", "main", "main", local, false},  // no manifest defines it
      {"plugin:dialog|open", "main", "main", local, true},
      {"plugin:process|restart", "main", "main", local, true},
      {"plugin:updater|download_and_install", "main", "main", local, true},
      {"save_question", "main", "main", local, false},  // application commands have no entries
  };
  for (const auto& c : cases) {
    const auto result = check_command_access(acl_tables(), c.key, c.window, c.webview, c.origin);
    SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.window));
    ASSERT_EQ(result.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(result.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(CommandAccess, IdenticalGrantsActAsOne) {
  const auto& tables = acl_tables();
  // Both commands are reached through a default set and again through a reference of their own,
  // hence two grants; neither carries a scope.
  for (const auto key : {"plugin:dialog|open", "plugin:process|restart"}) {
    ASSERT_EQ(tables.allowed_commands.at(key).size(), 2u) << key;
    const auto result = check_command_access(tables, key, "main", "main", CallOrigin{});
    ASSERT_TRUE(result.has_value()) << key;
    EXPECT_TRUE(result->scopes.empty()) << key;
  }
  const auto open_url =
      check_command_access(tables, "plugin:opener|open_url", "main", "main", CallOrigin{});
  ASSERT_TRUE(open_url.has_value());
  ASSERT_EQ(open_url->scopes.size(), 1u);
  // Compares addresses: the check hands out a pointer into the tables rather than a copy, and key
  // 1 is the first one given.
  EXPECT_EQ(open_url->scopes.front(), &tables.command_scopes.at(1));
}

TEST(OpenUrlScope, OpensOnlyTheNotificationSettingsPages) {
  // The scopes come from a real check, so this covers the way from capability to opener as well as
  // the matching.
  const auto grant =
      check_command_access(acl_tables(), "plugin:opener|open_url", "main", "main", CallOrigin{});
  ASSERT_TRUE(grant.has_value());
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // The star stands after the colon, so "ms-settings" without one is refused, and a leading space
  // breaks the match at the first character.
  const Case cases[] = {
      {"ms-settings:notifications", true},
      {"x-apple.systempreferences:com.apple.preference.notifications", true},
      {"https://example.com/", false},
      {"mailto:someone@example.com", false},
      {"ms-settings", false},
      {" ms-settings:notifications", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    const auto result = check_open_url_scope(*grant, c.url);
    ASSERT_EQ(result.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(result.error(), "Not allowed to open url " + std::string(c.url));
    }
  }
  // A grant without scopes opens nothing, not even a page the program's own scope allows.
  EXPECT_FALSE(check_open_url_scope(AccessGrant{}, "ms-settings:notifications").has_value());
}

TEST(OpenUrlScope, ADeniedPatternWinsOverAnAllowedOne) {
  // Allowance and denial sit in separate scopes, with the allowing one first: the mail address has
  // already been allowed when the second scope turns it down. Reading only the first scope, or
  // stopping at the first allowance, would fail here.
  const AclScope allow_all{.allow = {url_scope_value("*")}, .deny = {}};
  const AclScope deny_mail{.allow = {}, .deny = {url_scope_value("mailto:*")}};
  const AccessGrant grant{.scopes = {&allow_all, &deny_mail}};
  EXPECT_TRUE(check_open_url_scope(grant, "https://example.com/").has_value());
  EXPECT_FALSE(check_open_url_scope(grant, "mailto:a@example.com").has_value());
}

TEST(AclTables, HaveTheSeventeenManifestsAndOneScope) {
  const auto& tables = acl_tables();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : tables.manifests) {
    keys.push_back(key);
    // Derivation uses both: the map key for finding a module and naming its commands, the field
    // for completing the members of its default set.
    EXPECT_EQ(manifest.key, key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"clipboard-manager", "core", "core:app", "core:event",
                                      "core:image", "core:menu", "core:path", "core:resources",
                                      "core:tray", "core:webview", "core:window", "deep-link",
                                      "dialog", "notification", "opener", "process", "updater"}));

  std::size_t grants = 0;
  for (const auto& [key, list] : tables.allowed_commands) grants += list.size();
  // Three commands have a second grant: "dialog|open" and "process|restart" from repeated
  // references, and "event|emit" from the import windows, so 120 + 3 = 123.
  EXPECT_EQ(tables.allowed_commands.size(), 120u);
  EXPECT_EQ(grants, 123u);
  EXPECT_TRUE(tables.denied_commands.empty());
  EXPECT_TRUE(tables.global_scopes.empty());

  ASSERT_EQ(tables.command_scopes.size(), 1u);
  const auto& scope = tables.command_scopes.at(1);
  std::vector<std::string> urls;
  for (const auto& value : scope.allow) {
    ASSERT_EQ(value.kind, AclValue::Kind::Map);
    ASSERT_EQ(value.map.size(), 1u);
    urls.push_back(value.map.at("url").string);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"x-apple.systempreferences:*", "ms-settings:*"}));
  EXPECT_TRUE(scope.deny.empty());
}

// The golden list as key → grants ("<window patterns>[@scope]"), sorted: the order of grants
// within one key means nothing.
using GrantTable = std::map<std::string, std::vector<std::string>>;

// Each row is a module without its "core:" prefix, its command count, then the command names;
// blank lines and lines starting with "#" are skipped. The counts go out through the parameter so
// that the caller can hold the list against them.
GrantTable read_golden(std::map<std::string, std::size_t>& counts) {
  GrantTable table;
  std::ifstream in(kGolden);
  EXPECT_TRUE(in) << kGolden;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream row(line);
    std::string module, count;
    row >> module >> count;
    counts[module] = std::stoul(count);
    for (std::string name; row >> name;) {
      std::vector<std::string> grants{"main"};
      if (const auto open = name.find('['); open != std::string::npos) {
        grants.clear();
        // Takes the text between the brackets: for "emit[main,import-web-*]" open is 4 and the
        // size 23, so 17 characters from 5 on. The name is cut only afterwards, since the list is
        // read out of it. Brackets must not contain spaces, because the row is split at them.
        std::istringstream list(name.substr(open + 1, name.size() - open - 2));
        for (std::string g; std::getline(list, g, ',');) grants.push_back(g);
        name.resize(open);
      }
      std::ranges::sort(grants);
      table["plugin:" + module + "|" + name] = grants;
    }
  }
  return table;
}

GrantTable render(const AclTables& tables) {
  GrantTable table;
  for (const auto& [key, list] : tables.allowed_commands) {
    auto& out = table[key];
    // Equal grants stay separate entries, so "dialog|open" renders as "main" twice and a lost or
    // extra duplicate shows.
    for (const auto& grant : list) {
      // The golden form has no place for the context or webview patterns, so they are checked here
      // instead of being lost.
      EXPECT_EQ(grant.context, ExecutionContext::Local) << key;
      EXPECT_TRUE(grant.webview_patterns.empty()) << key;
      std::string text;
      // Several patterns of one grant are joined with "|", and a scope key follows "@": the
      // opener's grant gives "main@1".
      for (const auto& w : grant.window_patterns) text += (text.empty() ? "" : "|") + w;
      if (grant.scope_key) text += "@" + std::to_string(*grant.scope_key);
      out.push_back(text);
    }
    std::ranges::sort(out);
  }
  return table;
}

TEST(AclTables, DerivedTableEqualsTheGoldenList) {
  std::map<std::string, std::size_t> counts;
  const auto golden = read_golden(counts);
  const auto derived = render(acl_tables());

  std::map<std::string, std::size_t> golden_per_module, derived_per_module;
  const auto module_of = [](const std::string& key) {
    // For "plugin:event|emit" the bar is at 12, so 12 - 7 = 5 characters give "event".
    return key.substr(7, key.find('|') - 7);  // after "plugin:"
  };
  for (const auto& [key, grants] : golden) ++golden_per_module[module_of(key)];
  for (const auto& [key, grants] : derived) ++derived_per_module[module_of(key)];
  // Comes first so that a slip in the file is told apart from a fault in the derivation; all three
  // are EXPECT, so each one reports.
  EXPECT_EQ(golden_per_module, counts) << "the golden list disagrees with its own counts";
  EXPECT_EQ(derived_per_module, counts);
  EXPECT_EQ(derived, golden);
}

TEST(AclManifests, CoreDefaultReachesTheNineBuiltInSets) {
  const auto only_core = capability("main", {{"core:default", std::nullopt}});
  const auto tables = derive_acl_tables(acl_manifests(), {only_core});
  ASSERT_TRUE(tables.has_value()) << tables.error();
  std::size_t grants = 0;
  for (const auto& [key, list] : tables->allowed_commands) {
    grants += list.size();
    EXPECT_FALSE(key.starts_with("plugin:core")) << key;
  }
  // 8 path, 4 event, 28 window, 4 webview, 8 app, 5 image, 1 resources, 22 menu and 12 tray
  // commands make 92, each granted once.
  EXPECT_EQ(tables->allowed_commands.size(), 92u);
  EXPECT_EQ(grants, 92u);
}

TEST(AclManifests, PermissionsFollowTheNamingRule) {
  for (const auto& [key, manifest] : acl_manifests()) {
    // Its members are whole references to other modules' sets, not permissions of its own.
    if (key == "core") continue;
    for (const auto& member : manifest.default_set)
      EXPECT_TRUE(manifest.permissions.contains(member)) << key << ":" << member;
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.scope.has_value()) << key << ":" << id;
      // Anything that does not start with "allow-" is taken as a denial; comparing the id with its
      // "deny-" spelling below then catches other prefixes.
      const bool allow = id.starts_with("allow-");
      const auto& commands = allow ? permission.commands_allow : permission.commands_deny;
      ASSERT_EQ(commands.size(), 1u) << key << ":" << id;
      EXPECT_TRUE((allow ? permission.commands_deny : permission.commands_allow).empty());
      auto spelled = commands.front();
      std::ranges::replace(spelled, '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + spelled);
      const auto twin = (allow ? "deny-" : "allow-") + spelled;
      EXPECT_TRUE(manifest.permissions.contains(twin)) << key << ":" << twin;
    }
  }
  EXPECT_FALSE(acl_manifests().at("dialog").permissions.contains("allow-confirm"));
  EXPECT_FALSE(acl_manifests().at("core:window").permissions.contains("allow-close"));
}

// Derivation over small made-up manifests, so its rules show apart from the program's data.
std::map<std::string, AclManifest> toy_manifests() {
  const auto permission = [](std::string id, std::vector<std::string> allow,
                             std::vector<std::string> deny = {}) {
    return std::pair{id, AclPermission{id, std::move(allow), std::move(deny), std::nullopt}};
  };
  std::map<std::string, AclManifest> m;
  m["core"] = {.key = "core", .default_set = {"core:a:default"}, .permissions = {}};
  // Mixes both kinds of member: "allow-x" is completed to "core:a:allow-x", while "core:a:extra"
  // is taken as it stands and allows two commands. "deny-w" is in no set, so only a direct
  // reference reaches it.
  m["core:a"] = {.key = "core:a",
                 .default_set = {"allow-x", "core:a:extra"},
                 .permissions = {permission("allow-x", {"x"}), permission("extra", {"y", "z"}),
                                 permission("deny-w", {}, {"w"})}};
  // Its only member leads back to the set itself, so expansion meets "loop:default" while it is
  // still open.
  m["loop"] = {.key = "loop", .default_set = {"loop:default"}, .permissions = {}};
  m["empty"] = {.key = "empty", .default_set = {}, .permissions = {}};
  return m;
}

TEST(DeriveAclTables, ResolvesReferencesByTheirRules) {
  struct Case {
    std::vector<AclReference> references;
    std::string error;                      // empty: derivation succeeds
    std::vector<std::string> allowed_keys;  // with their grant counts below
    std::vector<std::size_t> grant_counts;
    std::vector<std::uint64_t> scope_keys;  // of the first grant of each allowed key
  };
  const AclScope scope{.allow = {url_scope_value("*")}, .deny = {}};
  const Case cases[] = {
      {{{"core:default", {}}}, "", {"plugin:a|x", "plugin:a|y", "plugin:a|z"}, {1, 1, 1}, {}},
      {{{"core:a:default", {}}, {"core:a:allow-x", {}}},
       "",
       {"plugin:a|x", "plugin:a|y", "plugin:a|z"},
       {2, 1, 1},
       {}},
      // Scope keys count from 1, one per reference that carries values.
      {{{"core:a:allow-x", scope}, {"core:a:extra", scope}},
       "",
       {"plugin:a|x", "plugin:a|y", "plugin:a|z"},
       {1, 1, 1},
       {1, 2, 2}},
      {{{"core:a:nope", {}}}, "caps: unknown permission: core:a:nope", {}, {}, {}},
      {{{"core:b:default", {}}}, "caps: unknown module in reference: core:b:default", {}, {}, {}},
      {{{"default", {}}}, "caps: reference without a module: default", {}, {}, {}},
      {{{"loop:default", {}}}, "caps: set contains itself: loop:default", {}, {}, {}},
      {{{"empty:default", {}}}, "caps: module without a default set: empty:default", {}, {}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const auto caps = capability("w*", c.references);
    const auto tables = derive_acl_tables(toy_manifests(), {caps});
    if (!c.error.empty()) {
      ASSERT_FALSE(tables.has_value());
      EXPECT_EQ(tables.error(), c.error);
      continue;
    }
    ASSERT_TRUE(tables.has_value()) << tables.error();
    std::vector<std::string> keys;
    std::vector<std::size_t> counts;
    std::vector<std::uint64_t> scopes;
    for (const auto& [key, grants] : tables->allowed_commands) {
      keys.push_back(key);
      counts.push_back(grants.size());
      // Unscoped cases leave this list empty; "extra" covers y and z with one reference, which is
      // why both show key 2.
      if (grants.front().scope_key) scopes.push_back(*grants.front().scope_key);
      EXPECT_EQ(grants.front().window_patterns, caps.windows);
    }
    EXPECT_EQ(keys, c.allowed_keys);
    EXPECT_EQ(counts, c.grant_counts);
    EXPECT_EQ(scopes, c.scope_keys);
    EXPECT_EQ(tables->command_scopes.size(), c.scope_keys.empty() ? 0u : 2u);
  }
}

TEST(DeriveAclTables, ADeniedCommandIsRefusedDespiteAGrant) {
  const auto caps = capability("main", {{"core:a:allow-x", {}}, {"core:a:deny-w", {}}});
  auto manifests = toy_manifests();
  // Puts w on both sides: allowed through "allow-x" and denied through "deny-w". The denial has to
  // be looked at first for the refusal below.
  manifests["core:a"].permissions.at("allow-x").commands_allow.push_back("w");
  const auto tables = derive_acl_tables(std::move(manifests), {caps});
  ASSERT_TRUE(tables.has_value()) << tables.error();
  ASSERT_EQ(tables->denied_commands.size(), 1u);
  EXPECT_TRUE(check_command_access(*tables, "plugin:a|x", "main", "main", {}).has_value());
  EXPECT_EQ(check_command_access(*tables, "plugin:a|w", "main", "main", {}).error(),
            "Command plugin:a|w not allowed by ACL");
}

}  // namespace
}  // namespace kovrin::app
