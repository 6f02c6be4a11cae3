/*
 * Pins the manifest rules, the module check, the folder copy and the summary, mostly by comparing
 * whole message texts, so a changed wording fails here too. Small builders assemble JSON around a
 * fixed set of fields, and tables run many inputs through one loop. The tests on files work in a
 * TempDir of their own and build there what they need.
 */
#include "app/plugin/plugin_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/plugin/plugin_state.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// Holds the required fields other than the id, without braces or outer commas: manifest() puts the
// id and a comma in front and the optional members behind.
constexpr const char* kHead =
    R"("name":"N","version":"1.0.0","minAppVersion":"0.7.0","author":"A","description":"D")";

// A manifest with id `id` and the members `rest` (each beginning with a comma).
std::string manifest(const std::string& id, const std::string& rest) {
  return R"({"id":")" + id + R"(",)" + kHead + rest + "}";
}
std::string with_panel(const std::string& id) {
  return manifest(id, R"(,"panel":{"entry":"index.html","title":"T"})");
}
// The path goes into the JSON text as it stands, so a backslash has to arrive already escaped. The
// raw string ..\\x.wasm reads back as ..\x.wasm, which is why the expected messages show half as
// many backslashes.
std::string with_wasm(const std::string& path) {
  return manifest("p", R"(,"backend":{"wasm":")" + path + R"("})");
}
std::string with_entry(const std::string& path) {
  return manifest("p", R"(,"panel":{"entry":")" + path + R"(","title":"T"})");
}

// These constants end in the full-width colon, so a row that expects one of them alone is matched
// as a prefix. That suits the NUL row, where the refused value follows the colon.
constexpr const char* kPathMessage = "E-PLUGIN-MANIFEST: backend.wasm 必须是不含 .. 的相对路径：";
constexpr const char* kIdMessage =
    "E-PLUGIN-MANIFEST: 插件 id 非法（仅允许小写字母/数字/连字符）：";
constexpr const char* kShape = "E-PLUGIN-MANIFEST: manifest.json 解析失败：";

// Each row changes one thing in an otherwise acceptable manifest where it can, so that the named
// rule is the one that decides. Rows expecting "ok" mark the near side of a rule, such as
// "a..b/x..wasm" beside "../x.wasm".
TEST(ParsePluginManifest, Table) {
  const struct {
    const char* name;
    std::string text;
    std::string want;  // "ok", or the whole failure text; a text ending in "：" is a prefix
  } cases[] = {
      {"id my-plugin", with_panel("my-plugin"), "ok"},
      {"id x-1", with_panel("x-1"), "ok"},
      {"id -x (the dash is allowed anywhere)", with_panel("-x"), "ok"},
      {"id a", with_panel("a"), "ok"},
      {"id 0", with_panel("0"), "ok"},
      {"id My-Plugin", with_panel("My-Plugin"), std::string(kIdMessage) + "My-Plugin"},
      {"id my_plugin", with_panel("my_plugin"), std::string(kIdMessage) + "my_plugin"},
      {"id empty", with_panel(""), kIdMessage},
      {"id with a blank", with_panel("my plugin"), std::string(kIdMessage) + "my plugin"},
      {"id in Chinese", with_panel("插件"), std::string(kIdMessage) + "插件"},
      {"id with a dot", with_panel("p.one"), std::string(kIdMessage) + "p.one"},
      {"no capability", manifest("p", ""),
       "E-PLUGIN-MANIFEST: 插件 p 必须至少声明 backend 或 panel 中的一种能力"},
      {"both null", manifest("p", R"(,"backend":null,"panel":null)"),
       "E-PLUGIN-MANIFEST: 插件 p 必须至少声明 backend 或 panel 中的一种能力"},
      {"path backend.wasm", with_wasm("backend.wasm"), "ok"},
      {"path ./dist/backend.wasm", with_wasm("./dist/backend.wasm"), "ok"},
      {"path doubled and trailing separators", with_wasm("dist//x/"), "ok"},
      {"path a..b is a name", with_wasm("a..b/x..wasm"), "ok"},
      {"path ../x.wasm", with_wasm("../x.wasm"), std::string(kPathMessage) + "../x.wasm"},
      {"path dist/../../x", with_wasm("dist/../../x"), std::string(kPathMessage) + "dist/../../x"},
      {"path ..\\x.wasm", with_wasm(R"(..\\x.wasm)"), std::string(kPathMessage) + R"(..\x.wasm)"},
      {"path dist\\..", with_wasm(R"(dist\\..)"), std::string(kPathMessage) + R"(dist\..)"},
      {"path /abs.wasm", with_wasm("/abs.wasm"), std::string(kPathMessage) + "/abs.wasm"},
      {"path \\abs.wasm", with_wasm(R"(\\abs.wasm)"), std::string(kPathMessage) + R"(\abs.wasm)"},
      {"path C:x.wasm", with_wasm("C:x.wasm"), std::string(kPathMessage) + "C:x.wasm"},
      {"path C:\\x.wasm", with_wasm(R"(C:\\x.wasm)"), std::string(kPathMessage) + R"(C:\x.wasm)"},
      {"path z:/x.wasm", with_wasm("z:/x.wasm"), std::string(kPathMessage) + "z:/x.wasm"},
      {"path //srv/share/x.wasm", with_wasm("//srv/share/x.wasm"),
       std::string(kPathMessage) + "//srv/share/x.wasm"},
      {"path \\\\srv\\share\\x.wasm", with_wasm(R"(\\\\srv\\share\\x.wasm)"),
       std::string(kPathMessage) + R"(\\srv\share\x.wasm)"},
      {"path with NUL", with_wasm(R"(a\u0000.wasm)"), kPathMessage},
      {"path empty", with_wasm(""), kPathMessage},
      {"entry dist\\panel\\index.html", with_entry(R"(dist\\panel\\index.html)"), "ok"},
      {"entry ../index.html", with_entry("../index.html"),
       "E-PLUGIN-MANIFEST: panel.entry 必须是不含 .. 的相对路径：../index.html"},
      {"permissions known, repeated",
       manifest(
           "p",
           R"(,"panel":{"entry":"i","title":"T"},"permissions":["kv.readwrite","kv.readwrite","net.fetch","question.read","question.write"])"),
       "ok"},
      {"permission in other case",
       manifest(
           "p",
           R"(,"panel":{"entry":"i","title":"T"},"permissions":["question.read","Question.write"])"),
       "E-PLUGIN-MANIFEST: 插件 p 声明了未知权限 Question.write"
       "（合法值：question.read/question.write/kv.readwrite/net.fetch）"},
      {"minAppVersion latest",
       R"({"id":"p","name":"N","version":"1","minAppVersion":"latest","author":"A","description":"D","panel":{"entry":"i","title":"T"}})",
       "ok"},
      {"minAppVersion missing",
       R"({"id":"p","name":"N","version":"1","author":"A","description":"D","panel":{"entry":"i","title":"T"}})",
       std::string(kShape) + "missing field `minAppVersion` at line 1 column "},
      {"extra keys ignored",
       manifest("p", R"(,"homepage":"h","backend":{"wasm":"b.wasm","homepage":{"x":[1]}})"), "ok"},
      {"second name key", manifest("p", R"(,"name":"again","panel":{"entry":"i","title":"T"})"),
       std::string(kShape) + "duplicate field `name` at line 1 column "},
      {"second wasm key in backend", manifest("p", R"(,"backend":{"wasm":"a","wasm":"b"})"),
       std::string(kShape) + "duplicate field `wasm` at line 1 column "},
      {"unlisted key given twice is ignored",
       manifest("p", R"(,"x":1,"x":2,"panel":{"entry":"i","title":"T","icon":null})"), "ok"},
      {"byte order mark", "\xEF\xBB\xBF" + with_panel("p"),
       std::string(kShape) + "expected value at line 1 column 1"},
      {"trailing object", with_panel("p") + "{}",
       std::string(kShape) + "trailing characters at line 1 column "},
      {"trailing character", with_panel("p") + " x",
       std::string(kShape) + "trailing characters at line 1 column "},
      {"trailing white space", with_panel("p") + " \r\n\t", "ok"},
      {"the manifest as an array",
       R"(["p","N","1","0.7.0","A","D",null,{"entry":"i","title":"T"},[]])",
       std::string(kShape) + "invalid type: sequence, expected struct Manifest at line 1 column 0"},
      {"the backend as an array", manifest("p", R"(,"backend":["b.wasm",[]])"),
       std::string(kShape) +
           "invalid type: sequence, expected struct BackendSpec at line 1 column "},
      {"the panel as an array", manifest("p", R"(,"panel":["i","T"])"),
       std::string(kShape) + "invalid type: sequence, expected struct PanelSpec at line 1 column "},
      {"null name", R"({"id":"p","name":null})", kShape},
      {"number version", R"({"id":"p","name":"n","version":1})", kShape},
      {"null permissions",
       manifest("p", R"(,"panel":{"entry":"i","title":"T"},"permissions":null)"), kShape},
      {"null hooks", manifest("p", R"(,"backend":{"wasm":"b","hooks":null})"), kShape},
      {"number in permissions",
       manifest("p", R"(,"panel":{"entry":"i","title":"T"},"permissions":[1])"), kShape},
  };
  for (const auto& c : cases) {
    auto parsed = parse_plugin_manifest(c.text);
    // Success and failure are folded into one string, so a row that should fail but parses shows
    // up as "ok" against the expected message.
    const std::string got = parsed ? std::string("ok") : parsed.error();
    // Texts ending in "column " are prefixes as well, because the number after them depends on the
    // length of the built JSON. Rows that expect only the shape prefix leave the reader's own
    // wording open.
    if (c.want.ends_with("：") || c.want.ends_with("column ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// In the second manifest the keys stand in the reverse of the checking order: permissions, panel,
// backend. The backend path is still the one reported, so the order comes from the parser's checks
// and not from the text.
TEST(ParsePluginManifest, TheFirstFailureInOrderIsReported) {
  // Bad id, no capability, bad path and bad permission at once: the id is checked first.
  EXPECT_EQ(parse_plugin_manifest(manifest("Bad", R"(,"permissions":["x"])")).error(),
            std::string(kIdMessage) + "Bad");
  // The backend path before the panel path, both before the permissions.
  EXPECT_EQ(parse_plugin_manifest(
                manifest("p", R"(,"permissions":["x"],"panel":{"entry":"/e","title":"T"},)"
                              R"("backend":{"wasm":"/w"})"))
                .error(),
            std::string(kPathMessage) + "/w");
}

// The JSON has no backend, icon or permissions key. The first two must read as absent and the last
// as an empty list, not as a missing-field failure.
TEST(ParsePluginManifest, APanelOnlyManifestTakesItsDefaults) {
  auto m = parse_plugin_manifest(with_panel("p"));
  // A fatal assertion, because the lines below dereference the result.
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->backend);
  ASSERT_TRUE(m->panel);
  EXPECT_EQ(m->panel->entry, "index.html");
  EXPECT_EQ(m->panel->title, "T");
  EXPECT_FALSE(m->panel->icon);
  EXPECT_TRUE(m->permissions.empty());
}

// Parsing also applies the manifest rules, so every case here has to satisfy them and not just be
// writable. The first fills all fields, with quotes, a line break, a backslash, non-ASCII text and
// a repeated permission that must survive in order. The other two leave out the panel or the
// backend and use empty strings or the shortest id.
TEST(ParsePluginManifest, TheWrittenFormReadsBackEqual) {
  const Manifest cases[] = {
      {"ocr-helper",
       "OCR 助手",
       "1.2.0",
       "0.7.0",
       "张老师",
       "识别 \"试卷\"\n第二行",
       BackendSpec{"./dist/main.wasm", {"import.afterParse", "custom.hook"}},
       PanelSpec{R"(ui\index.html)", "助手", "icon.svg"},
       {"question.read", "net.fetch", "net.fetch"}},
      {"p", "", "", "", "", "", BackendSpec{"b.wasm", {}}, std::nullopt, {}},
      {"-", "n", "v", "latest", "a", "d", std::nullopt, PanelSpec{"i", "", std::nullopt}, {}},
  };
  for (const Manifest& m : cases) {
    const std::string text = serialize_plugin_manifest(m);
    auto back = parse_plugin_manifest(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m) << text;
  }
}

// Calls the rule without JSON in between, so the C++ escape "..\\c" is already the single
// backslash the function sees. The field name only changes the message, not the verdict.
TEST(CheckManifestRelativePath, NamesTheFieldAndTheValue) {
  EXPECT_TRUE(check_manifest_relative_path("panel.entry", "ui/index.html"));
  // A lone "." is accepted here: the rule looks at the text and does not ask whether it names a
  // file.
  EXPECT_TRUE(check_manifest_relative_path("panel.entry", "."));
  EXPECT_EQ(check_manifest_relative_path("panel.entry", "..").error(),
            "E-PLUGIN-MANIFEST: panel.entry 必须是不含 .. 的相对路径：..");
  EXPECT_EQ(check_manifest_relative_path("backend.wasm", "a/b/..\\c").error(),
            "E-PLUGIN-MANIFEST: backend.wasm 必须是不含 .. 的相对路径：a/b/..\\c");
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own `tmp`.
class BackendWasm : public ::testing::Test {
 protected:
  // A file of `size` bytes beginning with `head` (the rest sparse zeros).
  void make(const std::string& name, std::string_view head, std::uintmax_t size) {
    const fs::path p = tmp.path() / name;
    kovrin::testing::write_file(p, head);
    // Resizing can cut as well as extend, so `size` must not be less than the length of `head`;
    // with 8 bytes of head and size 8 the file is unchanged.
    fs::resize_file(p, size);
  }
  kovrin::testing::TempDir tmp;
};

TEST_F(BackendWasm, SizeAndMagicTable) {
  // The explicit length keeps the bytes after the leading NUL; built from the bare literal the
  // string would be empty.
  const std::string magic("\0asm\x01\0\0\0", 8);
  // This file and the next sit on either side of the limit, one byte apart, with the same head, so
  // only the size can separate them.
  make("exact.wasm", magic, kMaxBackendWasmBytes);
  make("over.wasm", magic, kMaxBackendWasmBytes + 1);
  make("short.wasm", std::string("\0as", 3), 3);
  // The literal becomes a view that stops at its NUL, so three bytes are written and the resize
  // supplies the zeros up to 64. The file is long enough to reach the comparison of the magic.
  make("pe.wasm", "MZ\x90\0", 64);
  // Four bytes are the least that can pass, since nothing after the magic is read.
  make("small.wasm", std::string("\0asm", 4), 4);
  // A folder exists but is not a regular file, so it skips the size check and has to fail in the
  // read.
  fs::create_directories(tmp.path() / "folder.wasm");
  fs::create_directories(tmp.path() / "dist");
  make("dist/b.wasm", magic, 8);
  // The link points to a module that passes by itself, so a refusal can only be due to the link.
  fs::create_symlink(tmp.path() / "small.wasm", tmp.path() / "link.wasm");
  const struct {
    const char* wasm;
    std::optional<std::string> want;  // a text ending in "：" is a prefix
  } cases[] = {
      {"exact.wasm", std::nullopt},
      {"small.wasm", std::nullopt},
      {"./dist/b.wasm", std::nullopt},
      // An installed plug-in holds no links: one there is never followed.
      {"link.wasm", "声明的 wasm 文件 link.wasm 读取失败：是符号链接，拒绝打开"},
      {"over.wasm", "声明的 wasm 文件 over.wasm 体积 33554433 字节超出上限 33554432 字节"},
      {"pe.wasm", "声明的 wasm 文件 pe.wasm 不是合法的 WASM 二进制（文件头不匹配）"},
      {"short.wasm", "声明的 wasm 文件 short.wasm 读取失败："},
      {"folder.wasm", "声明的 wasm 文件 folder.wasm 读取失败："},
      {"missing.wasm", "声明的 wasm 文件 missing.wasm 在安装目录中不存在"},
  };
  for (const auto& c : cases) {
    auto got = check_backend_wasm(tmp.path(), c.wasm);
    // An empty `want` means the module must pass; value_or prints the unexpected problem text if
    // it does not.
    if (!c.want) {
      EXPECT_FALSE(got) << c.wasm << ": " << got.value_or("");
    } else if (c.want->ends_with("：")) {
      ASSERT_TRUE(got) << c.wasm;
      // The size comparison demands some reason after the colon without fixing its words, which
      // for the folder come from the read error.
      EXPECT_TRUE(got->starts_with(*c.want) && got->size() > c.want->size()) << *got;
    } else {
      EXPECT_EQ(got, c.want) << c.wasm;
    }
  }
}

// The target already holds a manifest.json with other content, so this covers merging into an
// existing folder as well as replacing a file. The two nested folders make the copy recurse twice,
// and the dot file shows that hidden names are not skipped.
TEST(CopyPluginTree, CopiesEveryEntryAndReplacesFiles) {
  kovrin::testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  kovrin::testing::write_file(src / "manifest.json", "{}");
  kovrin::testing::write_file(src / ".hidden", "h");
  kovrin::testing::write_file(src / "ui" / "deep" / "index.html", "<p>");
  kovrin::testing::write_file(tmp.path() / "dst" / "manifest.json", "old");
  ASSERT_TRUE(copy_plugin_tree(src, tmp.path() / "dst"));
  EXPECT_EQ(kovrin::testing::read_file(tmp.path() / "dst" / "manifest.json"), "{}");
  EXPECT_EQ(kovrin::testing::read_file(tmp.path() / "dst" / ".hidden"), "h");
  EXPECT_EQ(kovrin::testing::read_file(tmp.path() / "dst" / "ui" / "deep" / "index.html"), "<p>");
}

// The link lies one folder down, so the refusal has to come back through the recursive call. Its
// target is an ordinary file outside the source, which a copy that followed links could have read.
TEST(CopyPluginTree, RefusesALinkBelowTheFolder) {
  kovrin::testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  kovrin::testing::write_file(tmp.path() / "secret", "s");
  kovrin::testing::write_file(src / "ui" / "index.html", "<p>");
  fs::create_symlink(tmp.path() / "secret", src / "ui" / "zz-link");
  auto copied = copy_plugin_tree(src, tmp.path() / "dst");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(),
            "插件包含符号链接（" + (src / "ui" / "zz-link").string() + "），出于安全考虑拒绝安装");
  // Nothing is asserted about index.html beside it: directory order is unspecified, so it may or
  // may not have been copied before the link was met.
  EXPECT_FALSE(fs::exists(tmp.path() / "dst" / "ui" / "zz-link"));
}

TEST(BuildPluginSummary, TakesTheManifestAndTheRecord) {
  InstalledPlugin p;
  // The parse result is dereferenced unchecked, so this manifest must stay valid under every rule
  // of the parser.
  p.manifest = *parse_plugin_manifest(manifest(
      "p", R"(,"panel":{"entry":"i","title":"T"},"permissions":["net.fetch","kv.readwrite"])"));
  // Differs from the declared list in length and first item, so a summary that mixed up the two
  // would not compare equal.
  p.authorized_permissions = {"kv.readwrite"};
  p.enabled = true;
  const PluginSummary s = build_plugin_summary(p, "坏了");
  EXPECT_EQ(s, (PluginSummary{"p",
                              "N",
                              "1.0.0",
                              "A",
                              true,
                              true,
                              "坏了",
                              {"net.fetch", "kv.readwrite"},
                              {"kv.readwrite"}}));
  // The flag must follow the manifest at the time of the call; the record keeps no separate value
  // for it here.
  p.manifest.panel.reset();
  EXPECT_FALSE(build_plugin_summary(p, std::nullopt).has_panel);
}

}  // namespace
}  // namespace kovrin::app
