/*
 * Runs the plug-in record readers and writers on literal texts and compares whole records, exact
 * output and exact error wording. Good texts go through `read_ok`, refused ones through tables of
 * text and message given to `check_reads`, and the list item through `written`, which supplies the
 * writer. Round trips show that the two directions agree, while the literal texts catch what a
 * round trip alone would miss, such as a key renamed for both. The tests share constant data only,
 * so they do not depend on their order.
 */
#include "app/plugin/plugin_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/testing/record_cases.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::message_of;
using testing::read_ok;
using testing::written;

const Manifest kFull{"ocr-helper",
                     "OCR 助手",
                     "1.2.0",
                     "0.7.0-594",
                     "张老师",
                     "识别试卷",
                     BackendSpec{"main.wasm", {"import.afterParse", "question.beforeSave"}},
                     PanelSpec{"panel/index.html", "助手", "icon.svg"},
                     {"question.read", "net.fetch"}};

// The adjacent raw literals join into one line without spaces between tokens. Change it together
// with `kFull` and with the order of the manifest's field table.
constexpr const char* kFullCompact =
    R"({"id":"ocr-helper","name":"OCR 助手","version":"1.2.0","minAppVersion":"0.7.0-594",)"
    R"("author":"张老师","description":"识别试卷","backend":{"wasm":"main.wasm",)"
    R"("hooks":["import.afterParse","question.beforeSave"]},"panel":{"entry":"panel/index.html",)"
    R"("title":"助手","icon":"icon.svg"},"permissions":["question.read","net.fetch"]})";

// Has the required texts and nothing else. All six values differ, so two swapped keys would show
// up in a comparison.
const Manifest kBare{"p", "n", "1", "0.1", "a", "d", std::nullopt, std::nullopt, {}};

TEST(Manifest, WritesEveryKeyInOrder) {
  EXPECT_EQ(serialize_plugin_manifest(kFull), kFullCompact);
  EXPECT_EQ(serialize_plugin_manifest(kBare),
            R"({"id":"p","name":"n","version":"1","minAppVersion":"0.1","author":"a",)"
            R"("description":"d","backend":null,"panel":null,"permissions":[]})");
  // A part that is present but has nothing optional in it must stay distinct from an absent one:
  // it is written as an object with `hooks` as [] and `icon` as null, not as null itself.
  Manifest no_icon = kBare;
  no_icon.backend = BackendSpec{"m.wasm", {}};
  no_icon.panel = PanelSpec{"e", "t", std::nullopt};
  EXPECT_EQ(serialize_plugin_manifest(no_icon),
            R"({"id":"p","name":"n","version":"1","minAppVersion":"0.1","author":"a",)"
            R"("description":"d","backend":{"wasm":"m.wasm","hooks":[]},)"
            R"("panel":{"entry":"e","title":"t","icon":null},"permissions":[]})");
  // Reading back proves more than the text does: the null and [] written for `no_icon` must return
  // as an absent icon and an empty list for the records to be equal.
  EXPECT_EQ(read_ok(deserialize_plugin_manifest(serialize_plugin_manifest(kFull))), kFull);
  EXPECT_EQ(read_ok(deserialize_plugin_manifest(serialize_plugin_manifest(no_icon))), no_icon);
}

TEST(Manifest, ReadsObjectsWithTheirDefaults) {
  // Both texts mean `kBare`. The first leaves out every key that has a default; the second gives
  // the required keys in reverse, null for both parts, and an unknown `homepage` whose nested
  // value must be skipped whole.
  const char* bare_forms[] = {
      R"({"id":"p","name":"n","version":"1","minAppVersion":"0.1","author":"a","description":"d"})",
      R"({"description":"d","author":"a","minAppVersion":"0.1","version":"1","name":"n","id":"p",)"
      R"("backend":null,"panel":null,"homepage":{"x":[1]}})",
  };
  for (const char* text : bare_forms) {
    EXPECT_EQ(read_ok(deserialize_plugin_manifest(text)), kBare) << text;
  }
  // Here the defaults apply one level down: the back end omits `hooks` and the panel omits `icon`,
  // yet both parts must come out present.
  const Manifest parts = read_ok(deserialize_plugin_manifest(
      R"({"id":"p","name":"n","version":"1","minAppVersion":"0.1","author":"a","description":"d",)"
      R"("backend":{"wasm":"m.wasm"},"panel":{"entry":"e","title":"t"},)"
      R"("permissions":["kv.readwrite"]})"));
  EXPECT_EQ(parts.backend, (BackendSpec{"m.wasm", {}}));
  EXPECT_EQ(parts.panel, (PanelSpec{"e", "t", std::nullopt}));
  EXPECT_EQ(parts.permissions, std::vector<std::string>{"kv.readwrite"});
  // Null is a successful read that holds no record, so `read_ok` passes and the optional inside is
  // empty.
  EXPECT_EQ(read_ok(deserialize_backend_spec("null")), std::nullopt);
  EXPECT_EQ(read_ok(deserialize_backend_spec(R"({"hooks":["h"],"wasm":"w"})")),
            (BackendSpec{"w", {"h"}}));
  EXPECT_EQ(read_ok(deserialize_panel_spec("null")), std::nullopt);
  EXPECT_EQ(read_ok(deserialize_panel_spec(R"({"entry":"e","title":"t","icon":"i"})")),
            (PanelSpec{"e", "t", "i"}));
}

// A manifest is one object, and so are its back end and its panel: the array of field values
// that other records accept is a wrong type here, at every level.
TEST(Manifest, TheArrayFormIsRefusedAtEveryLevel) {
  // Holds all six required texts and ends in a comma, so the part appended by a row is the only
  // thing that can be refused.
  const std::string head =
      R"({"id":"p","name":"n","version":"1","minAppVersion":"0.1","author":"a","description":"d",)";
  // The first array has just the six required values, the second all nine and the third none,
  // which shows that the refusal comes from the array form and not from its length.
  check_reads<Manifest>(
      deserialize_plugin_manifest, nullptr,
      {
          {R"(["p","n","1","0.1","a","d"])", "invalid type: sequence, expected struct Manifest"},
          {R"(["p","n","1","0.1","a","d",null,null,[]])",
           "invalid type: sequence, expected struct Manifest"},
          {R"( [] )", "invalid type: sequence, expected struct Manifest"},
          {head + R"("backend":["m.wasm"]})",
           "invalid type: sequence, expected struct BackendSpec"},
          {head + R"("panel":["e","t"]})", "invalid type: sequence, expected struct PanelSpec"},
      });
  // Read alone, the parts refuse the array as they do inside a manifest, because both paths use
  // the same descriptor.
  check_reads<std::optional<BackendSpec>>(
      deserialize_backend_spec, nullptr,
      {{R"(["w",["h"]])", "invalid type: sequence, expected struct BackendSpec"}});
  check_reads<std::optional<PanelSpec>>(
      deserialize_panel_spec, nullptr,
      {{R"(["e","t","i"])", "invalid type: sequence, expected struct PanelSpec"}});
}

TEST(Manifest, Refusals) {
  // Stops before `author` and `description`, so that a row can omit or spoil either one.
  const std::string head = R"({"id":"p","name":"n","version":"1","minAppVersion":"0.1",)";
  // {"description":"d"} lacks five texts and the error names `id`, the first in declaration order.
  // The repeated `name` fails rather than letting the later value win. Null for `permissions` is
  // refused although the key may be absent: a default covers a missing key, not a null value.
  check_reads<Manifest>(
      deserialize_plugin_manifest, nullptr,
      {
          {head + R"("author":"a"})", "missing field `description`"},
          {head + R"("description":"d"})", "missing field `author`"},
          {R"({"description":"d"})", "missing field `id`"},
          {head + R"("author":"a","description":"d","name":"m"})", "duplicate field `name`"},
          {head + R"("author":"a","description":7})",
           "invalid type: integer `7`, expected a string"},
          {head + R"("author":"a","description":"d","backend":"x"})",
           "invalid type: string \"x\", expected struct BackendSpec"},
          {head + R"("author":"a","description":"d","backend":{"hooks":[]}})",
           "missing field `wasm`"},
          {head + R"("author":"a","description":"d","panel":{"entry":"e"}})",
           "missing field `title`"},
          {head + R"("author":"a","description":"d","panel":{"entry":"e","title":"t","icon":1}})",
           "invalid type: integer `1`, expected a string"},
          {head + R"("author":"a","description":"d","permissions":null})",
           "invalid type: null, expected a sequence"},
          {head + R"("author":"a","description":"d","permissions":["a",1]})",
           "invalid type: integer `1`, expected a string"},
          {"null", "invalid type: null, expected struct Manifest"},
      });
  check_reads<std::optional<BackendSpec>>(
      deserialize_backend_spec, nullptr,
      {
          {R"({"wasm":"w","hooks":"h"})", "invalid type: string \"h\", expected a sequence"},
      });
  // The message names the record itself, although the value read is an optional that would also
  // take null.
  check_reads<std::optional<PanelSpec>>(
      deserialize_panel_spec, nullptr,
      {
          {"5", "invalid type: integer `5`, expected struct PanelSpec"},
      });
}

TEST(PluginSource, OnlyTheStringBuiltinIsBuiltin) {
  // The match is exact and case-sensitive, so "Builtin" reads as `user`, just like the unknown
  // name "system".
  const struct {
    const char* text;
    PluginSource want;
  } cases[] = {
      {R"("builtin")", PluginSource::builtin}, {R"("user")", PluginSource::user},
      {R"("User")", PluginSource::user},       {R"("system")", PluginSource::user},
      {R"("")", PluginSource::user},           {R"("Builtin")", PluginSource::user},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(deserialize_plugin_source(c.text)), c.want) << c.text;
  }
  // A source is a plain string: the single-key object form, whatever its key, is a wrong type.
  check_reads<PluginSource>(
      deserialize_plugin_source, nullptr,
      {
          {R"({"builtin":null})", "invalid type: map, expected a string"},
          {R"({"anything":null})", "invalid type: map, expected a string"},
          {R"({"builtin":1})", "invalid type: map, expected a string"},
          {R"({"builtin":null,"user":null})", "invalid type: map, expected a string"},
          {"1", "expected value"},
          {"null", "expected value"},
      });
}

using Entries = std::vector<RegistryFileEntry>;

TEST(RegistryFileEntry, ReadsObjectsAndArrays) {
  // Mixes both forms in one list. The second entry has its keys in reverse, an unknown `note` to
  // skip and a source that falls back to `user`. Its manifest text "not json" is accepted, since
  // the reader keeps that text without parsing it. The third entry is an array of four values and
  // so gets the default source; the fourth gives all five.
  const Entries got = read_ok(deserialize_registry_entries(R"([
    {"manifest_json":"{}","enabled":true,"authorized_permissions":["net.fetch"],
     "install_dir":"/data/plugins/a","source":"builtin"},
    {"source":"system","install_dir":"b","authorized_permissions":[],"enabled":false,
     "manifest_json":"not json","note":[{"x":1}]},
    ["m",true,[],"c"],
    ["m",false,["kv.readwrite"],"d","builtin"]
  ])"));
  const Entries want = {
      {"{}", true, {"net.fetch"}, "/data/plugins/a", PluginSource::builtin},
      {"not json", false, {}, "b", PluginSource::user},
      {"m", true, {}, "c", PluginSource::user},
      {"m", false, {"kv.readwrite"}, "d", PluginSource::builtin},
  };
  EXPECT_EQ(got, want);
}

TEST(RegistryFileEntry, Refusals) {
  // {"enabled":true} lacks three required keys and the error names the first, `manifest_json`. An
  // array of three values is too short because only `source` may be left off, yet the message
  // counts all five fields. A sixth value gives "trailing characters", as the record is already
  // full. In ["m"] the outer brackets are the list itself, so "m" is taken as an entry and
  // refused.
  check_reads<Entries>(
      deserialize_registry_entries, nullptr,
      {
          {R"([{"manifest_json":"m","authorized_permissions":[],"install_dir":"d"}])",
           "missing field `enabled`"},
          {R"([{"enabled":true}])", "missing field `manifest_json`"},
          {R"([{"manifest_json":"m","enabled":true,"install_dir":"d"}])",
           "missing field `authorized_permissions`"},
          {R"([{"manifest_json":"m","enabled":true,"authorized_permissions":[]}])",
           "missing field `install_dir`"},
          {R"([{"manifest_json":"m","enabled":true,"enabled":false,"authorized_permissions":[],"install_dir":"d"}])",
           "duplicate field `enabled`"},
          {R"([{"manifest_json":"m","enabled":"yes","authorized_permissions":[],"install_dir":"d"}])",
           "invalid type: string \"yes\", expected a boolean"},
          {R"([{"manifest_json":{},"enabled":true,"authorized_permissions":[],"install_dir":"d"}])",
           "invalid type: map, expected a string"},
          {R"([{"manifest_json":"m","enabled":true,"authorized_permissions":"all","install_dir":"d"}])",
           "invalid type: string \"all\", expected a sequence"},
          {R"([{"manifest_json":"m","enabled":true,"authorized_permissions":[],"install_dir":1}])",
           "invalid type: integer `1`, expected path string"},
          {R"([{"manifest_json":"m","enabled":true,"authorized_permissions":[],"install_dir":null}])",
           "invalid type: null, expected path string"},
          {R"([{"manifest_json":"m","enabled":true,"authorized_permissions":[],"install_dir":"d","source":1}])",
           "expected value"},
          {R"([["m",true,[]]])",
           "invalid length 3, expected struct RegistryFileEntry with 5 elements"},
          {R"([["m",true,[],"d","user",1]])", "trailing characters"},
          {R"(["m"])", "invalid type: string \"m\", expected struct RegistryFileEntry"},
          {"null", "invalid type: null, expected a sequence"},
          {R"({"entries":[]})", "invalid type: map, expected a sequence"},
      });
}

TEST(RegistryFile, ReadsTheWholeFileOrNothing) {
  // An empty object, an explicit empty list and an empty array all give the same empty registry,
  // because the single field has a default.
  EXPECT_EQ(read_ok(deserialize_registry_file("{}")), RegistryFile{});
  EXPECT_EQ(read_ok(deserialize_registry_file(R"({"entries":[]})")), RegistryFile{});
  EXPECT_EQ(read_ok(deserialize_registry_file("[]")), RegistryFile{});
  // The outermost brackets are the file in array form, the next ones its `entries` value and the
  // innermost the entry.
  EXPECT_EQ(read_ok(deserialize_registry_file(R"([[["m",true,[],"d"]]])")),
            (RegistryFile{{{"m", true, {}, "d", PluginSource::user}}}));
  // In the first row a good entry precedes one without `enabled`, and the good one is not
  // returned: the whole read fails. In [[],1] the first value fills the only field, so the 1 is
  // left over.
  check_reads<RegistryFile>(
      deserialize_registry_file, nullptr,
      {
          {R"({"entries":[["m",true,[],"d"],{"manifest_json":"m","authorized_permissions":[],"install_dir":"d"}]})",
           "missing field `enabled`"},
          {R"({"entries":null})", "invalid type: null, expected a sequence"},
          {R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
          {"[[],1]", "trailing characters"},
          {R"("registry")", "invalid type: string \"registry\", expected struct RegistryFile"},
          {"{", "EOF while parsing an object"},
      });
}

TEST(RegistryFile, IsWrittenPrettyAndReadsBack) {
  // The first entry carries a real manifest text, whose quotes must be escaped inside the outer
  // JSON; the second has empty permissions and a non-ASCII path.
  const RegistryFile file{{
      {serialize_plugin_manifest(kBare), true, {"net.fetch"}, "/plugins/p", PluginSource::user},
      {"{}", false, {}, "/内置/q", PluginSource::builtin},
  }};
  const auto text = serialize_registry_file(file);
  // Must stop the test on failure, since the lines below dereference `text`.
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The manifest stays compact in the pretty file because it is one string value there. A list
  // with items takes one line per item, while an empty one stays as [] on its key's line.
  EXPECT_EQ(*text,
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"manifest_json\": \"{\\\"id\\\":\\\"p\\\",\\\"name\\\":\\\"n\\\","
            "\\\"version\\\":\\\"1\\\",\\\"minAppVersion\\\":\\\"0.1\\\",\\\"author\\\":\\\"a\\\","
            "\\\"description\\\":\\\"d\\\",\\\"backend\\\":null,\\\"panel\\\":null,"
            "\\\"permissions\\\":[]}\",\n"
            "      \"enabled\": true,\n"
            "      \"authorized_permissions\": [\n"
            "        \"net.fetch\"\n"
            "      ],\n"
            "      \"install_dir\": \"/plugins/p\",\n"
            "      \"source\": \"user\"\n"
            "    },\n"
            "    {\n"
            "      \"manifest_json\": \"{}\",\n"
            "      \"enabled\": false,\n"
            "      \"authorized_permissions\": [],\n"
            "      \"install_dir\": \"/内置/q\",\n"
            "      \"source\": \"builtin\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(read_ok(deserialize_registry_file(*text)), file);
  // Undoes both layers: reading the file removes the escapes, and the text of entry 0 must then
  // parse to the manifest it was made from.
  EXPECT_EQ(read_ok(deserialize_plugin_manifest(
                read_ok(deserialize_registry_file(*text)).entries[0].manifest_json)),
            kBare);
  EXPECT_EQ(serialize_registry_file({}).value(), "{\n  \"entries\": []\n}");
}

TEST(RegistryFile, PathsThatAreNotUtf8AreNotWritten) {
  // Three ways to break UTF-8: \xff never occurs in it, \xc3 starts a two-byte sequence that is
  // cut off, and \xed\xa0\x80 has a valid three-byte shape but encodes the surrogate U+D800. The
  // rest of the entry is fine, so the path alone causes the error.
  for (const char* dir : {"/plugins/\xff", "\xc3", "/a/\xed\xa0\x80"}) {
    const RegistryFile file{{{"{}", true, {}, dir, PluginSource::user}}};
    const auto text = serialize_registry_file(file);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
  }
}

TEST(PluginSummary, WritesItsNineKeys) {
  // Only the declared list has an item here and only the authorized list in `broken` below, so a
  // mix-up of the two lists would show.
  const PluginSummary usable{"p", "名", "1.0", "a", true, true, std::nullopt, {"net.fetch"}, {}};
  EXPECT_EQ(written([&](json::Writer& w) { serialize_plugin_summary(w, usable); }),
            R"({"id":"p","name":"名","version":"1.0","author":"a","enabled":true,)"
            R"("hasPanel":true,"broken":null,"declaredPermissions":["net.fetch"],)"
            R"("authorizedPermissions":[]})");
  // The reason is free text and must come out unchanged, with its non-ASCII characters and ">="
  // unescaped. The item authorizes "x" without declaring it, and the writer puts out both lists as
  // given without comparing them.
  const PluginSummary broken{
      "q", "n", "2", "b", false, false, "需要 App 版本 >= 9.0.0，当前版本 0.7.0-594", {}, {"x"}};
  EXPECT_EQ(written([&](json::Writer& w) { serialize_plugin_summary(w, broken); }),
            R"({"id":"q","name":"n","version":"2","author":"b","enabled":false,)"
            R"("hasPanel":false,"broken":"需要 App 版本 >= 9.0.0，当前版本 0.7.0-594",)"
            R"("declaredPermissions":[],"authorizedPermissions":["x"]})");
}

}  // namespace
}  // namespace kovrin::app
