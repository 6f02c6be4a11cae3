#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kovrin {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, VariablePrecedence) {
  const std::string id(kAppIdentifier);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string config, data, local;
  } cases[] = {
      {"home only",
       {{"HOME", "/h"}},
       "/h/.config/" + id,
       "/h/.local/share/" + id,
       "/h/.local/state/" + id},
      {"xdg folders",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"}},
       "/c/" + id,
       "/d/" + id,
       "/s/" + id},
      {"APPDATA and LOCALAPPDATA win",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_STATE_HOME", "/s"},
        {"APPDATA", "/r"},
        {"LOCALAPPDATA", "/l"}},
       "/r/" + id,
       "/r/" + id,
       "/l/" + id},
      {"relative XDG values are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_STATE_HOME", "rel"}},
       "/h/.config/" + id,
       "/h/.local/share/" + id,
       "/h/.local/state/" + id},
      {"empty and non-UTF-8 values count as unset",
       {{"HOME", "/h"}, {"APPDATA", ""}, {"LOCALAPPDATA", "/\xff"}},
       "/h/.config/" + id,
       "/h/.local/share/" + id,
       "/h/.local/state/" + id},
  };
  for (const Case& c : cases) {
    auto env = env_of(c.env);
    EXPECT_EQ(app_config_dir(env).value(), c.config) << c.what;
    EXPECT_EQ(app_data_dir(env).value(), c.data) << c.what;
    EXPECT_EQ(app_local_dir(env).value(), c.local) << c.what;
  }
  EXPECT_EQ(app_log_dir(env_of({{"LOCALAPPDATA", "/l"}})).value(), "/l/" + id + "/logs");
}

TEST(Paths, NothingToGoOnIsAnError) {
  auto env = env_of({});
  EXPECT_FALSE(app_config_dir(env));
  EXPECT_FALSE(app_log_dir(env));
  // A relative APPDATA is taken as given, as the program's other readers of it do.
  EXPECT_EQ(user_config_base(env_of({{"APPDATA", "rel"}})).value(), "rel");
}

}  // namespace
}  // namespace kovrin
