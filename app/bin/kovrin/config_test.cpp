#include "app/bin/kovrin/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/bin/kovrin/test_support.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::TempDir;
using testing::write_file;

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ParseCliConfig, AcceptsOnlyAnObjectOfStrings) {
  struct Case {
    std::string text;
    std::optional<CliConfig> want;
  };
  const Case cases[] = {
      {"{}", CliConfig{}},
      {" \r\n\t{ \"default_lib\" : \"D:\\\\lib\" }\n", CliConfig{{"default_lib", "D:\\lib"}}},
      {R"({"default_lib":"a","default_lib":"b"})", CliConfig{{"default_lib", "b"}}},
      {R"({"z":"1","a":"\u9898\n\/"})", CliConfig{{"a", "题\n/"}, {"z", "1"}}},
      {R"({"k":"\ud83d\ude00"})", CliConfig{{"k", "\xF0\x9F\x98\x80"}}},
      {R"({"default_lib":1})", std::nullopt},
      {R"({"default_lib":null})", std::nullopt},
      {R"({"default_lib":["a"]})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{} // c", std::nullopt},
      {"{}x", std::nullopt},
      {R"({"a":"b",})", std::nullopt},
      {"{\"a\":\"\xFF\"}", std::nullopt},
      {"{\"a\":\"tab\there\"}", std::nullopt},
      {R"({"a":"\ud800"})", std::nullopt},
      {R"({"a":"\q"})", std::nullopt},
      {"{\"a\":\"b\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cli_config(c.text), c.want) << c.text;
}

TEST(SerializeCliConfig, PrettyFormWithoutFinalLineFeed) {
  EXPECT_EQ(serialize_cli_config({}), "{}");
  EXPECT_EQ(serialize_cli_config({{"default_lib", "/lib"}}), "{\n  \"default_lib\": \"/lib\"\n}");
  EXPECT_EQ(serialize_cli_config({{"z", "1"}, {"a", "C:\\q \"x\"\x01"}}),
            "{\n  \"a\": \"C:\\\\q \\\"x\\\"\\u0001\",\n  \"z\": \"1\"\n}");
  CliConfig odd{{"k\n", "题\t\x1f"}, {"", ""}};
  EXPECT_EQ(parse_cli_config(serialize_cli_config(odd)), odd);
}

TEST(TakeOptionValue, NextArgumentUnlessItBeginsWithTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    std::size_t index;
    std::expected<std::string, std::string> want;
    std::size_t index_after;
  };
  const Case cases[] = {
      {{"--lib", "x"}, 0, "x", 1},
      {{"--lib", ""}, 0, "", 1},
      {{"--lib", "-x"}, 0, "-x", 1},
      {{"--lib", "-"}, 0, "-", 1},
      {{"--lib", "--json"}, 0, std::unexpected("--lib 缺少值"), 0},
      {{"--lib", "--"}, 0, std::unexpected("--lib 缺少值"), 0},
      {{"a", "--lib"}, 1, std::unexpected("--lib 缺少值"), 1},
  };
  for (const Case& c : cases) {
    std::size_t i = c.index;
    EXPECT_EQ(take_option_value(c.args, i, "--lib"), c.want);
    EXPECT_EQ(i, c.index_after);
  }
}

TEST(ResolveAppConfigDir, OverrideThenAppdataThenXdgThenHomeThenCwd) {
  struct Case {
    const char* override_dir;
    const char* appdata;
    const char* xdg;
    const char* home;
    fs::path want;
  };
  const Case cases[] = {
      {" cfg ", "/ad", "/x", "/h", " cfg "},
      {"cfg", nullptr, nullptr, "/h", "cfg"},
      {" \t\u3000", "/ad", "/x", "/h", "/ad/com.kovrin.rivav"},
      {nullptr, "/ad", "/x", "/h", "/ad/com.kovrin.rivav"},
      {nullptr, nullptr, "/x", "/h", "/x/com.kovrin.rivav"},
      {nullptr, nullptr, "rel", "/h", "/h/.config/com.kovrin.rivav"},
      {nullptr, nullptr, "", "/h", "/h/.config/com.kovrin.rivav"},
      {nullptr, nullptr, nullptr, "/h", "/h/.config/com.kovrin.rivav"},
      {nullptr, nullptr, nullptr, nullptr, "./com.kovrin.rivav"},
      {"\xFF", "\xFF", nullptr, "", "./com.kovrin.rivav"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"KOVRIN_APP_CONFIG_DIR", c.override_dir},
                  {"APPDATA", c.appdata},
                  {"XDG_CONFIG_HOME", c.xdg},
                  {"HOME", c.home}};
    EXPECT_EQ(resolve_app_config_dir(), c.want);
  }
}

TEST(CliConfigPath, FollowsThePerUserBaseOrTheCurrentFolder) {
  {
    ScopedEnv env{{"APPDATA", "/ad"}, {"XDG_CONFIG_HOME", "/x"}};
    EXPECT_EQ(cli_config_path(), fs::path("/ad/kovrin/cli-config.json"));
  }
  {
    ScopedEnv env{{"APPDATA", nullptr}, {"XDG_CONFIG_HOME", "/x"}};
    EXPECT_EQ(cli_config_path(), fs::path("/x/kovrin/cli-config.json"));
  }
  {
    ScopedEnv env{{"APPDATA", nullptr}, {"XDG_CONFIG_HOME", nullptr}, {"HOME", nullptr}};
    EXPECT_EQ(cli_config_path(), fs::path("cli-config.json"));
  }
}

TEST(ResolveLibraryPath, OptionThenDefaultLibThenError) {
  TempDir tmp;
  ScopedEnv env{{"APPDATA", tmp.path().c_str()}};
  EXPECT_EQ(resolve_library_path(std::string("")), fs::path(""));
  auto missing = resolve_library_path(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "未指定题库路径：传 --lib <路径>，或先 `kovrin config set default_lib <路径>`");
  write_file(tmp.path() / "kovrin/cli-config.json", R"({"default_lib":"/lib/a"})");
  EXPECT_EQ(resolve_library_path(std::nullopt), fs::path("/lib/a"));
  EXPECT_EQ(resolve_library_path(std::string("/other")), fs::path("/other"));
}

// --- the `config` subcommand, run as a process ---

struct ConfigRun {
  TempDir tmp;
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", (tmp.path() / "ad").string()}};
  }
  fs::path file() const { return tmp.path() / "ad/kovrin/cli-config.json"; }
  testing::RunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"config"};
    full.insert(full.end(), args.begin(), args.end());
    return run_kovrin(full, {tmp.path(), env()});
  }
};

TEST(ConfigCli, SetGetListRoundTrip) {
  ConfigRun c;
  auto r = c.run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = c.run({"set", "default_lib", "/data/题库 A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(c.file()), "{\n  \"default_lib\": \"/data/题库 A\"\n}");
  r = c.run({"get", "default_lib", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/data/题库 A\n");
  r = c.run({"set", "default_lib", ""});
  EXPECT_EQ(r.status, 0);
  r = c.run({"list"});
  EXPECT_EQ(r.out, "default_lib=\n");
}

TEST(ConfigCli, UsageAndRefusals) {
  ConfigRun c;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "用法：kovrin config get|set|list [key] [value]\n"},
      {{"GET", "default_lib"}, "用法：kovrin config get|set|list [key] [value]\n"},
      {{"get"}, "用法：kovrin config get <key>\n"},
      {{"get", "default_lib"}, "未设置：default_lib\n"},
      {{"set", "default_lib"}, "用法：kovrin config set <key> <value>\n"},
      {{"set", "other", "x"}, "不支持的 key：other（目前只支持 default_lib）\n"},
  };
  for (const Case& k : cases) {
    auto r = c.run(k.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(c.file()));
}

TEST(ConfigCli, HandEditedMembersSurviveAndBadFilesReadAsEmpty) {
  ConfigRun c;
  write_file(c.file(), "{\"zeta\":\"z\", \"default_lib\":\"a\", \"default_lib\":\"b\"}");
  auto r = c.run({"list"});
  EXPECT_EQ(r.out, "default_lib=b\nzeta=z\n");
  ASSERT_EQ(c.run({"set", "default_lib", "c"}).status, 0);
  EXPECT_EQ(read_file(c.file()), "{\n  \"default_lib\": \"c\",\n  \"zeta\": \"z\"\n}");

  write_file(c.file(), "{\"default_lib\":1,\"zeta\":\"z\"}");
  r = c.run({"get", "default_lib"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未设置：default_lib\n");
  ASSERT_EQ(c.run({"set", "default_lib", "d"}).status, 0);
  EXPECT_EQ(read_file(c.file()), "{\n  \"default_lib\": \"d\"\n}");
}

TEST(ConfigCli, WithoutAppdataUsesXdgThenHome) {
  TempDir tmp;
  auto r = run_kovrin({"config", "set", "default_lib", "x"},
                      {tmp.path(), {{"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(tmp.path() / "xdg/kovrin/cli-config.json"));
  r = run_kovrin({"config", "set", "default_lib", "y"}, {tmp.path(), {}});  // HOME = tmp
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(tmp.path() / ".config/kovrin/cli-config.json"),
            "{\n  \"default_lib\": \"y\"\n}");
}

TEST(ConfigCli, SaveReplacesTheFileAtomically) {
  ConfigRun c;
  write_file(c.file(), "{\"default_lib\":\"old\"}");
  struct stat before {};
  ASSERT_EQ(::stat(c.file().c_str(), &before), 0);
  ASSERT_EQ(c.run({"set", "default_lib", "new"}).status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(c.file().c_str(), &after), 0);
  // A rename puts a new file in place; an in-place truncate would keep the inode.
  EXPECT_NE(before.st_ino, after.st_ino);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(c.file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ConfigCli, SaveFailuresAreReportedAndLeaveTheOldFile) {
  ConfigRun c;
  // The settings folder's place is taken by a file.
  write_file(c.tmp.path() / "ad/kovrin", "not a folder");
  auto r = c.run({"set", "default_lib", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("保存失败：创建配置目录失败：")) << r.err;
  EXPECT_EQ(read_file(c.tmp.path() / "ad/kovrin"), "not a folder");

  // The file's place is taken by a folder.
  ConfigRun d;
  fs::create_directories(d.file() / "keep");
  r = d.run({"set", "default_lib", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("保存失败：写入配置文件失败：")) << r.err;
  EXPECT_TRUE(fs::is_directory(d.file() / "keep"));
}

}  // namespace
}  // namespace kovrin::cli
