/*
 * Exercises the layout template code from id and settings checks on plain values up to lookups
 * across user, built-in and environment folders. Most tests are tables: each row's result or error
 * is flattened to one string and compared with the exact expected text, so the wording of messages
 * and the order of the checks are both pinned. File tests lay out real files, links and folders in
 * a temporary directory and put its path into the expected messages. Lookup tests also depend on a
 * process-wide environment variable, which their fixture clears beforehand and puts back
 * afterwards.
 */
#include "app/exam/layout_template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/exam/testing/exam_fixtures.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using exam_testing::coded_error;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// Folds success and failure into one string, so that a table row can hold either. A failure shows
// its code, a space and the message.
std::string outcome(const std::expected<void, AppError>& r) {
  return r ? "ok" : coded_error(r.error());
}

// Both ends of the length limit are covered: 64 letters pass and 65 fail. An empty id fails as
// well.
TEST(TemplateId, Rule) {
  const std::string bad_tail =
      " 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - 开头，不能是 Windows "
      "保留名（con/prn/aux/nul/com1-9/lpt1-9）";
  // Device names are matched against the whole id: "con" and "lpt9" are refused, while "console"
  // and "com10" pass because they only begin like one. "COM1" already breaks the lower-case rule.
  // A leading digit is fine, as "0-_" shows; only a leading "-" is refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"my_layout-2", true},
      {std::string(64, 'a'), true},
      {"com10", true},
      {"console", true},
      {"0-_", true},
      {"", false},
      {"-x", false},
      {"A", false},
      {"a.b", false},
      {"con", false},
      {"lpt9", false},
      {"COM1", false},
      {std::string(65, 'a'), false},
      {"中", false},
      {"a b", false},
  };
  // The refusal quotes the id exactly as given and has the same tail whichever part of the rule
  // failed, so one expected text serves all bad ids.
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(outcome(validate_template_id(id)),
              ok ? "ok" : "E-CMD-PARSE 排版模板 id \"" + id + "\"" + bad_tail)
        << id;
  }
}

TEST(TemplateConfig, Validation) {
  struct Case {
    std::string paper;
    std::string zihao;
    std::string result;  // "a4 <zihao>" / "a3 <zihao>" or the message
  };
  // The two messages quote different forms of the input. A bad paper is shown after trimming and
  // lower-casing, so " A5 " is reported as "a5", while a bad zihao is shown untrimmed, so " x "
  // keeps its spaces. Trimming also removes the ideographic space U+3000. The zihao check looks
  // only at characters and length, which is why "--" passes; "小四" is six bytes and so fails on its
  // characters, not on its length.
  const Case cases[] = {
      {"a4", "-4", "a4 -4"},
      {" A3Paper ", "5", "a3 5"},
      {"a4paper", "0", "a4 0"},
      {"A4", "--", "a4 --"},
      {"a3", "12345678", "a3 12345678"},
      {"a4", " 5 ", "a4 5"},
      {"\u3000a3\t", "-4", "a3 -4"},
      {"a5", "-4", "E-CMD-PARSE 模板 paper 非法: \"a5\"（允许 a4/a3）"},
      {" A5 ", "-4", "E-CMD-PARSE 模板 paper 非法: \"a5\"（允许 a4/a3）"},
      {"letter", "-4", "E-CMD-PARSE 模板 paper 非法: \"letter\"（允许 a4/a3）"},
      {"a4", "", "E-CMD-PARSE 模板 zihao 非法: \"\"（允许 [0-9-] 长度 1..=8）"},
      {"a4", "123456789", "E-CMD-PARSE 模板 zihao 非法: \"123456789\"（允许 [0-9-] 长度 1..=8）"},
      {"a4", "小四", "E-CMD-PARSE 模板 zihao 非法: \"小四\"（允许 [0-9-] 长度 1..=8）"},
      {"a4", " x ", "E-CMD-PARSE 模板 zihao 非法: \" x \"（允许 [0-9-] 长度 1..=8）"},
      {"a4", "   ", "E-CMD-PARSE 模板 zihao 非法: \"   \"（允许 [0-9-] 长度 1..=8）"},
      // The paper is checked first.
      {"b5", "x", "E-CMD-PARSE 模板 paper 非法: \"b5\"（允许 a4/a3）"},
  };
  for (const Case& c : cases) {
    TemplateConfigWire w;
    w.paper = c.paper;
    w.zihao = c.zihao;
    // These two fields are set in every row to show that validation carries them into the layout
    // unchanged.
    w.sealline = true;
    w.raw_preamble = "\\usepackage{x}";
    const auto layout = validate_template_config(w);
    // The a3 flag and the trimmed zihao are joined into one text, so " A3Paper " with "5" must
    // come out as "a3 5".
    const std::string got = layout ? std::string(layout->a3 ? "a3 " : "a4 ") + layout->zihao
                                   : coded_error(layout.error());
    EXPECT_EQ(got, c.result) << c.paper << "|" << c.zihao;
    if (layout) {
      EXPECT_TRUE(layout->sealline);
      EXPECT_EQ(layout->raw_preamble, "\\usepackage{x}");
    }
  }
}

// One wire value is changed step by step, so each expectation depends on the fields left by the
// lines before it. Variant alone and preset alone must both fail with the same message; only the
// pair satisfies a scenario.
TEST(TemplateConfig, ScenarioNeedsVariantAndPreset) {
  const std::string msg = "E-CMD-PARSE 场景模板必须同时提供 defaultVariant 与 titlePreset";
  TemplateConfigWire w;
  EXPECT_TRUE(validate_template_config(w));
  w.scenario = ExamScenario::Workbook;
  w.default_variant = ExamVariant::Student;
  EXPECT_EQ(coded_error(validate_template_config(w).error()), msg);
  w.default_variant.reset();
  w.title_preset = TitlePreset::Standard;
  EXPECT_EQ(coded_error(validate_template_config(w).error()), msg);
  w.default_variant = ExamVariant::Mixed;
  EXPECT_TRUE(validate_template_config(w));
  // The scenario rule comes before the paper rule.
  w.default_variant.reset();
  // Two rules are now broken at once, the missing variant and the paper "b5". Getting the scenario
  // message shows which check runs first.
  w.paper = "b5";
  EXPECT_EQ(coded_error(validate_template_config(w).error()), msg);
  // A preset and a variant without a scenario are fine.
  w.scenario.reset();
  w.paper = "a4";
  EXPECT_TRUE(validate_template_config(w));
}

TEST(TemplateFile, ReadsDefaultsUnknownKeysAndArrays) {
  // An empty object is a complete template: every field falls back to its default, and those
  // defaults must themselves pass validation.
  const auto empty = json::from_text("{}", kTemplateConfigWireJson);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TemplateConfigWire{});
  EXPECT_EQ(empty->paper, "a4");
  EXPECT_EQ(empty->zihao, "-4");
  EXPECT_EQ(validate_template_config(*empty).value(),
            (TemplateLayout{"-4", std::nullopt, false, false}));

  // Skipping an unknown key has to consume its whole value, here an object with an array inside,
  // and still pick up the known key that stands between the unknown ones.
  const auto extra = json::from_text(R"({"// comment":"x","sealline":true,"meta":{"a":[1]}})",
                                     kTemplateConfigWireJson);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->sealline);

  // Values are matched by position: the three given fill name, paper and zihao, and sealline keeps
  // its default. The paper stays "A3" because parsing does not normalise; that happens in
  // validation.
  const auto array = json::from_text(R"(["名", "A3", "5"])", kTemplateConfigWireJson);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->name, "名");
  EXPECT_EQ(array->paper, "A3");
  EXPECT_EQ(array->zihao, "5");
  EXPECT_FALSE(array->sealline);

  // The columns show where reading stops. The duplicate is reported at column 21, the closing
  // quote of the second "paper" key, so its value is not looked at. The array has eight fields,
  // and the error at column 43 falls on the ninth value. A null is refused for sealline, which has
  // a default but is not optional. Scenario names are matched with case, so "Workbook" is not
  // "workbook".
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"paper":"a4","paper":"a3"})", "duplicate field `paper` at line 1 column 21"},
      {R"({"sealline":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"scenario":"Workbook"})",
       "unknown variant `Workbook`, expected one of `gaokao-standard`, `school-standard`, "
       "`daily-practice`, `workbook`, `mistake-collection` at line 1 column 22"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"([null,"a4","-4",false,null,null,null,null,1])",
       "trailing characters at line 1 column 43"},
  };
  for (const auto& [input, want] : refusals) {
    const auto r = json::from_text(input, kTemplateConfigWireJson);
    EXPECT_EQ(r ? "ok" : r.error().text(), want) << input;
  }
}

TEST(TemplateFile, WrittenFormAndRoundTrip) {
  TemplateConfigWire w;
  w.name = "高考\"卷\"";
  // The spaces and capital are deliberate: writing neither trims nor validates, so " A3 " must
  // appear in the text as stored and compare equal after reading back.
  w.paper = " A3 ";
  w.sealline = true;
  w.raw_preamble = "\\def\\x{1}\n";
  w.scenario = ExamScenario::GaokaoStandard;
  w.default_variant = ExamVariant::AnswersOnly;
  w.title_preset = TitlePreset::Standard;
  const std::string text = write_template_config_json(w).value();
  // The whole text is compared, which fixes the key order, the two-space indent, the escaping and
  // the lack of a final line break. A change in any of these alters the files that users get.
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"高考\\\"卷\\\"\",\n"
            "  \"paper\": \" A3 \",\n"
            "  \"zihao\": \"-4\",\n"
            "  \"sealline\": true,\n"
            "  \"rawPreamble\": \"\\\\def\\\\x{1}\\n\",\n"
            "  \"scenario\": \"gaokao-standard\",\n"
            "  \"defaultVariant\": \"answersOnly\",\n"
            "  \"titlePreset\": \"standard\"\n"
            "}");
  EXPECT_EQ(json::from_text(text, kTemplateConfigWireJson).value(), w);

  const TemplateConfigWire bare;
  const std::string bare_text = write_template_config_json(bare).value();
  EXPECT_EQ(bare_text,
            "{\n  \"name\": null,\n  \"paper\": \"a4\",\n  \"zihao\": \"-4\",\n  \"sealline\": "
            "false,\n  \"rawPreamble\": null,\n  \"scenario\": null,\n  \"defaultVariant\": "
            "null,\n  \"titlePreset\": null\n}");
  // Null must read back as an absent value for the optional fields, or a template saved without a
  // name could not be loaded again.
  EXPECT_EQ(json::from_text(bare_text, kTemplateConfigWireJson).value(), bare);
}

TEST(TemplateFieldSizes, LimitsAndSuffix) {
  TemplateConfigWire w;
  // Both fields sit exactly on their limits here, so the limits are inclusive.
  w.name = std::string(128, 'n');
  w.raw_preamble = std::string(65536, 'p');
  EXPECT_TRUE(check_template_field_sizes(w, "t", std::nullopt));
  // Both fields are now one byte too long, and only the name is reported because it is checked
  // first. The preamble message appears once the name is shortened below.
  w.name = std::string(129, 'n');
  w.raw_preamble = std::string(65537, 'p');
  EXPECT_EQ(coded_error(check_template_field_sizes(w, "t", std::nullopt).error()),
            "E-CMD-PARSE 模板 \"t\" name 长度超限（129 > 128 bytes）");
  // The path only adds a suffix to the message; the check itself does not depend on it.
  EXPECT_EQ(coded_error(check_template_field_sizes(w, "t", fs::path("/lib/t.json")).error()),
            "E-CMD-PARSE 模板 \"t\" name 长度超限（129 > 128 bytes）: /lib/t.json");
  w.name = "短";
  EXPECT_EQ(coded_error(check_template_field_sizes(w, "t", std::nullopt).error()),
            "E-CMD-PARSE 模板 \"t\" raw_preamble 长度超限（65537 > 65536 bytes）");
}

// Lengths are compared in UTF-16 units and not in bytes, with 239 the last accepted value.
TEST(WindowsPathLength, CountsUtf16Units) {
  const std::string msg240 = "E-CMD-IO Windows 路径过长（240 wide chars），请缩短库根目录或模板 id";
  EXPECT_EQ(outcome(check_windows_path_length(std::string(239, 'a'))), "ok");
  EXPECT_EQ(outcome(check_windows_path_length(std::string(240, 'a'))), msg240);
  // U+1F600 is two units, 中 one (three UTF-8 bytes).
  EXPECT_EQ(outcome(check_windows_path_length(std::string(238, 'a') + "\U0001F600")), msg240);
  // 237 letters plus one character of two units make 239, just under the limit, although the text
  // has 241 bytes.
  EXPECT_EQ(outcome(check_windows_path_length(std::string(237, 'a') + "\U0001F600")), "ok");
  EXPECT_EQ(outcome(check_windows_path_length(std::string(239, 'a') + "中")), msg240);
  // Two units for 中文, two for the emoji and one for the letter give 5, against 11 bytes in UTF-8.
  EXPECT_EQ(utf16_length("中文\U0001F600a"), 5u);
}

TEST(ExamVariantText, Parsing) {
  // Separators are dropped inside words too, so "m i x e d" is accepted. What remains must match a
  // whole name: "teachers" is refused. The message shows the normalised text, so " Answers Key "
  // is reported as "answerskey", and "ÉLÈVE" shows that lower-casing goes beyond ASCII.
  const std::pair<std::string, std::string> cases[] = {
      {"student", "student"},
      {"Teacher", "teacher"},
      {" answers_only ", "answersOnly"},
      {"ANSWERS-ONLY", "answersOnly"},
      {"m i x e d", "mixed"},
      {"\u3000Mi_x-ed\n", "mixed"},
      {"teachers", "E-CMD-PARSE variant 值无效: teachers,允许: student/teacher/answersOnly/mixed"},
      {" Answers Key ",
       "E-CMD-PARSE variant 值无效: answerskey,允许: student/teacher/answersOnly/mixed"},
      {"", "E-CMD-PARSE variant 值无效: ,允许: student/teacher/answersOnly/mixed"},
      {"ÉLÈVE", "E-CMD-PARSE variant 值无效: élève,允许: student/teacher/answersOnly/mixed"},
  };
  for (const auto& [text, want] : cases) {
    const auto v = parse_exam_variant(text);
    // A parsed variant is shown through its JSON form, which carries quotation marks, so the
    // expected name is wrapped in quotes on success only.
    EXPECT_EQ(v ? json::to_text(*v, kExamVariantJson).value() : coded_error(v.error()),
              v ? "\"" + want + "\"" : want)
        << text;
  }
}

// Gives each test its own temporary folder, since GoogleTest builds a new fixture object per test.
class TemplateFileTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir.path() / name; }
  // Shows the stored zihao in brackets beside the validated one, so a row can tell the two apart:
  // " 5 " in the file gives "[ 5 ] 5". A missing file is a success without a value and shows as
  // "absent", distinct from any error.
  std::string read(const std::string& name, const std::string& id = "t") {
    const auto r = read_layout_template_file(at(name), "user", id);
    if (!r) return coded_error(r.error());
    if (!*r) return "absent";
    const LoadedTemplate& t = **r;
    return t.id + " " + t.source + " " + t.wire.paper + " [" + t.wire.zihao + "] " + t.layout.zihao;
  }
  TempDir dir;
};

TEST_F(TemplateFileTest, ReadingOneFile) {
  const std::string p = dir.path().string();
  // Three byte order marks in a row must all be removed, not just the first, before the JSON is
  // parsed.
  write_file(at("bom.json"),
             "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{\"paper\":\" A3PAPER \",\"zihao\":\" 5 \"}");
  // Two bytes of JSON plus 262142 spaces make exactly 262144, the largest size accepted. Trailing
  // spaces are valid JSON, so size is the only thing that separates this file from the one below,
  // which is a byte longer.
  std::string exact = "{}" + std::string(kTemplateFileMaxBytes - 2, ' ');
  write_file(at("exact.json"), exact);
  write_file(at("over.json"), exact + " ");
  // The byte E9 announces a three-byte UTF-8 sequence, but a quotation mark follows it. The
  // failure is reported as a read error, before any JSON parsing.
  write_file(at("latin.json"), "{\"name\":\"\xE9\"}");
  write_file(at("broken.json"), "{\"paper\":");
  write_file(at("longname.json"), "{\"name\":\"" + std::string(129, 'n') + "\"}");
  write_file(at("b5.json"), R"({"paper":"b5"})");
  // A plain file used as a folder makes the path "plain/x.json" fail with "Not a directory". That
  // must be an error and not count as a missing template.
  write_file(at("plain"), "x");
  fs::create_symlink("/dev/zero", at("endless.json"));
  const std::pair<std::string, std::string> cases[] = {
      {"missing.json", "absent"},
      {"bom.json", "t user a3 [ 5 ] 5"},
      {"exact.json", "t user a4 [-4] -4"},
      {"over.json", "E-CMD-PARSE 模板文件过大（262145 bytes > 262144）: " + p + "/over.json"},
      // A link (to a file that never ends, here) is never followed.
      {"endless.json", "E-CMD-IO 读取模板 " + p + "/endless.json 失败: 是符号链接，拒绝打开"},
      {"latin.json", "E-CMD-IO 读取模板 " + p + "/latin.json 失败: 文件内容不是有效的 UTF-8"},
      {"broken.json", "E-CMD-PARSE 模板 " + p +
                          "/broken.json 解析失败: EOF while parsing a value at line 1 column 9"},
      {"longname.json",
       "E-CMD-PARSE 模板 \"t\" name 长度超限（129 > 128 bytes）: " + p + "/longname.json"},
      {"b5.json", "E-CMD-PARSE 模板 paper 非法: \"b5\"（允许 a4/a3）"},
      {"plain/x.json", "E-CMD-IO 读取模板 " + p + "/plain/x.json 失败: Not a directory"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(read(name), want) << name;
}

TEST_F(TemplateFileTest, ReadKeepsStoredFieldsAndNormalisesOnlyThePaper) {
  // The capital paper, the padded zihao, the empty name and the blank preamble show what loading
  // changes: only the paper becomes "a3". An empty name stays "" and is not turned into null.
  write_file(at("full.json"),
             R"({"name":"","paper":"A3","zihao":" -4","sealline":true,"rawPreamble":"  ",)"
             R"("scenario":"workbook","defaultVariant":"mixed","titlePreset":"minimal"})");
  const auto loaded = read_layout_template_file(at("full.json"), "builtin", "full");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(loaded_template_value(**loaded),
            *json::parse(R"({"id":"full","source":"builtin","name":"","paper":"a3","zihao":" -4",)"
                         R"("sealline":true,"rawPreamble":"  ","scenario":"workbook",)"
                         R"("defaultVariant":"mixed","titlePreset":"minimal"})"));
  write_file(at("bare.json"), "{}");
  // The reply treats absent values in two ways: name and preamble are present as null, while
  // scenario, variant and preset have no key at all.
  const auto bare = read_layout_template_file(at("bare.json"), "user", "bare");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ(loaded_template_value(**bare),
            *json::parse(R"({"id":"bare","source":"user","name":null,"paper":"a4","zihao":"-4",)"
                         R"("sealline":false,"rawPreamble":null})"));
}

TEST_F(TemplateFileTest, LongPathsAreRefusedAfterTheMetadata) {
  const std::size_t base = utf16_length(dir.path().string()) + 1;
  // The folder name fills whatever the temporary path leaves. The 7 stands for "/t.json" and the 1
  // added above for a separator. With a temporary path of 20 units, base is 21, the folder name is
  // 212 long, and 21 + 212 + 7 = 240.
  const fs::path folder = dir.path() / std::string(240 - base - 7, 'd');
  const fs::path file = folder / "t.json";  // exactly 240 units
  ASSERT_EQ(utf16_length(file.string()), 240u);
  // Nothing exists at this path yet, and the answer is "no such file" rather than a length error.
  // Once the file is written, the same path is refused for its length.
  EXPECT_TRUE(read_layout_template_file(file, "user", "t").value() == std::nullopt);
  write_file(file, "{}");
  EXPECT_EQ(coded_error(read_layout_template_file(file, "user", "t").error()),
            "E-CMD-IO Windows 路径过长（240 wide chars），请缩短库根目录或模板 id");
}

TEST_F(TemplateFileTest, ListingOneFolder) {
  const fs::path user = dir.path() / "user";
  const fs::path builtin = dir.path() / "builtin";
  // The user folder mixes reasons for leaving a file out: an id with a capital, a file over the
  // size cap, broken JSON, a refused paper, another extension and an empty id. None of them may
  // stop the listing or produce an error.
  write_file(user / "Default.json", "{}");
  write_file(user / "a.json", "{}" + std::string(300000 - 2, ' '));
  write_file(user / "b.json", "{not json");
  write_file(user / "c.json", R"({"paper":"b5"})");
  write_file(user / "d.json", "\xEF\xBB\xBF{\"name\":\"用户 d\",\"sealline\":true}");
  // A preamble of white space only counts as none in the summary, and an empty name is kept. File
  // f has no name at all and is listed under its id instead.
  write_file(user / "e.json", R"({"name":"","rawPreamble":" \n "})");
  write_file(
      user / "f.json",
      R"({"rawPreamble":"\\x","scenario":"workbook","defaultVariant":"student","titlePreset":"compact","paper":"a3"})");
  write_file(user / "g.txt", "{}");
  write_file(user / ".json", "{}");
  write_file(builtin / "d.json", R"({"name":"内置 d"})");
  write_file(builtin / "h.json", R"({"zihao":"5"})");

  std::vector<TemplateSummary> entries;
  // Starting with "default" in the set reserves that id, so no file can add a second entry for it.
  std::set<std::string> seen{"default"};
  // The order of the calls decides who wins: the user folder goes first and puts "d" into the set,
  // so the built-in file of that id is then passed over.
  collect_layout_templates(user, "user", {}, entries, seen);
  // Naming "h" as broken does not hide the built-in template; it is listed with badOverride set.
  collect_layout_templates(builtin, "builtin", {"h"}, entries, seen);
  collect_layout_templates(dir.path() / "no-such-folder", "builtin", {}, entries, seen);
  // Directory iteration has no defined order, so the entries are sorted before they are compared.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<std::string> shown;
  for (const auto& e : entries) shown.push_back(serialize_template_summary(e));
  EXPECT_EQ(
      shown,
      (std::vector<std::string>{
          R"({"id":"d","name":"用户 d","source":"user","paper":"a4","sealline":true,"badOverride":false,"hasRawPreamble":false})",
          R"({"id":"e","name":"","source":"user","paper":"a4","sealline":false,"badOverride":false,"hasRawPreamble":false})",
          R"({"id":"f","name":"f","source":"user","paper":"a3","sealline":false,"badOverride":false,"scenario":"workbook","defaultVariant":"student","titlePreset":"compact","hasRawPreamble":true})",
          R"({"id":"h","name":"h","source":"builtin","paper":"a4","sealline":false,"badOverride":true,"hasRawPreamble":false})",
      }));
  // The ids a, b and c are not in the set: a file that fails does not claim its id, which leaves a
  // built-in template of the same id free to be listed.
  EXPECT_EQ(seen, (std::set<std::string>{"default", "d", "e", "f", "h"}));
}

TEST_F(TemplateFileTest, ProbeTellsMissingUnusableAndUsable) {
  write_file(at("ok.json"), "{}");
  write_file(at("bad.json"), R"({"zihao":"小四"})");
  // This file is two bytes over the cap and otherwise valid JSON, so size alone makes it unusable.
  write_file(at("huge.json"), "{}" + std::string(kTemplateFileMaxBytes, ' '));
  EXPECT_EQ(probe_template_file(at("ok.json")), TemplateFileState::usable);
  EXPECT_EQ(probe_template_file(at("bad.json")), TemplateFileState::unusable);
  EXPECT_EQ(probe_template_file(at("huge.json")), TemplateFileState::unusable);
  EXPECT_EQ(probe_template_file(at("none.json")), TemplateFileState::missing);
}

TEST_F(TemplateFileTest, StandaloneResourcesFollowLinksToTheProgram) {
  write_file(dir.path() / "real/bin/kovrin", "program");
  fs::create_directories(dir.path() / "links");
  fs::create_symlink(dir.path() / "real/bin/kovrin", dir.path() / "links/kovrin");
  // The answer lies beside the link's target, not beside the link. No resources folder was created
  // here, so the path is given without checking that it exists. The expected side is made
  // canonical because the temporary folder may itself be reached through links.
  EXPECT_EQ(exam_zh_resources_dir_beside(dir.path() / "links/kovrin"),
            fs::canonical(dir.path()) / "real/bin/resources/exam-zh");
  EXPECT_EQ(exam_zh_resources_dir_beside(dir.path() / "links/gone"), std::nullopt);
  // The location of the test program varies, so only the last path component is checked.
  const auto own = exam_zh_resources_dir_standalone();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->filename(), "exam-zh");
}

TEST(TemplateMessages, WriteAndSerializeErrors) {
  // The special code needs both conditions. The same "file exists" error without must_be_new, or
  // another error with it, gives the plain write failure.
  EXPECT_EQ(coded_error(template_write_error(true, "t", "/l/t.json",
                                             std::make_error_code(std::errc::file_exists))),
            "E-CMD-TEMPLATE-EXISTS 模板 \"t\" 已存在，请编辑原模板或使用其他 ID");
  EXPECT_EQ(coded_error(template_write_error(false, "t", "/l/t.json",
                                             std::make_error_code(std::errc::file_exists))),
            "E-CMD-IO 写入模板 /l/t.json 失败: File exists");
  EXPECT_EQ(coded_error(template_write_error(true, "t", "/l/t.json",
                                             std::make_error_code(std::errc::no_space_on_device))),
            "E-CMD-IO 写入模板 /l/t.json 失败: No space left on device");
  EXPECT_EQ(coded_error(template_serialize_error("t", json::WriteError{"boom"})),
            "E-CMD-PARSE 序列化模板 \"t\" 失败: boom");
  EXPECT_EQ(
      coded_error(create_dir_error("/l/x", std::make_error_code(std::errc::permission_denied))),
      "E-CMD-IO 建目录 /l/x 失败: Permission denied");
}

// A small tree of folders in which each case lays out the places a lookup may try.
class TemplateLookupTest : public ::testing::Test {
 protected:
  // The value is copied into a string before the variable is unset, because the pointer from
  // getenv may not outlive that call. Unsetting it keeps a developer's own setting from adding a
  // place to the searches.
  void SetUp() override {
    if (const char* v = std::getenv("KOVRIN_EXAM_ZH")) saved_env_ = v;
    ::unsetenv("KOVRIN_EXAM_ZH");
  }
  // Environment changes outlast a test, so the old state is put back, including the state of not
  // being set.
  void TearDown() override {
    if (saved_env_)
      ::setenv("KOVRIN_EXAM_ZH", saved_env_->c_str(), 1);
    else
      ::unsetenv("KOVRIN_EXAM_ZH");
  }
  // Empty when the variable was not set, which differs from being set to an empty text.
  std::optional<std::string> saved_env_;
};

// "dir" makes a folder, "link:<target>" a symbolic link to a path under the case's root, any
// other text a file holding it.
void lay_out(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& items) {
  for (const auto& [rel, what] : items) {
    const fs::path p = root / rel;
    if (what == "dir") {
      fs::create_directories(p);
    } else if (what.starts_with("link:")) {
      // A link needs its parent folder but not its target, so a row can make a dangling link such
      // as "link:gone.cls".
      fs::create_directories(p.parent_path());
      fs::create_symlink(root / what.substr(5), p);
    } else {
      write_file(p, what);
    }
  }
}

TEST_F(TemplateLookupTest, ExamZhFolderOrderAndMessage) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> items;
    bool resources;    // whether `res` is handed in as the resource root
    bool env;          // whether KOVRIN_EXAM_ZH names `env`
    std::string want;  // the found path under the root, or the message with "@" for the root
  };
  // Ends with the first bullet, so a row appends the library path directly and starts each further
  // place with its own line break and bullet.
  const std::string none = "E-CMD-NO-TEMPLATE 找不到 exam-zh 模板 'default',已查找:\n  - ";
  const std::string lib = "@/lib/.templates/exam-zh/default";
  // The places differ in strictness: the library folder counts only if it holds the class as a
  // file, links followed, whereas the other two need only be folders. Rows that fail list every
  // place tried, and a place that was not configured is left out of the message.
  const Case cases[] = {
      {"library with class wins",
       {{"lib/.templates/exam-zh/default/exam-zh.cls", "%"},
        {"res/default", "dir"},
        {"env/default", "dir"}},
       true,
       true,
       "lib/.templates/exam-zh/default"},
      {"library without class falls to resources",
       {{"lib/.templates/exam-zh/default/other.sty", "%"}, {"res/default", "dir"}},
       true,
       true,
       "res/default"},
      {"class that is a folder does not count",
       {{"lib/.templates/exam-zh/default/exam-zh.cls", "dir"}, {"res/default", "dir"}},
       true,
       false,
       "res/default"},
      {"library folder reached through a link",
       {{"real/exam-zh.cls", "%"},
        {"lib/.templates/exam-zh/default", "link:real"},
        {"res/default", "dir"}},
       true,
       false,
       "lib/.templates/exam-zh/default"},
      {"class reached through a link",
       {{"real.cls", "%"}, {"lib/.templates/exam-zh/default/exam-zh.cls", "link:real.cls"}},
       false,
       false,
       "lib/.templates/exam-zh/default"},
      {"dangling class link does not count",
       {{"lib/.templates/exam-zh/default/exam-zh.cls", "link:gone.cls"}, {"env/default", "dir"}},
       false,
       true,
       "env/default"},
      {"resource folder needs no class", {{"res/default", "dir"}}, true, true, "res/default"},
      {"resource name that is a file is passed over",
       {{"res/default", "x"}, {"env/default", "dir"}},
       true,
       true,
       "env/default"},
      {"environment used without resource root",
       {{"env/default", "dir"}},
       false,
       true,
       "env/default"},
      {"nothing anywhere, three places",
       {},
       true,
       true,
       none + lib + "\n  - @/res/default\n  - @/env/default"},
      {"nothing, no environment",
       {{"env/default", "dir"}},
       true,
       false,
       none + lib + "\n  - @/res/default"},
      {"nothing, library only", {{"res/default", "dir"}}, false, false, none + lib},
      {"environment folder that is a file",
       {{"lib/.templates/exam-zh/default", "dir"}, {"env/default", "x"}},
       false,
       true,
       none + lib + "\n  - @/env/default"},
  };
  for (const Case& c : cases) {
    // A fresh root per row keeps the files of one case from satisfying the next. The variable is
    // likewise set or unset in every row.
    TempDir dir;
    const std::string root = dir.path().string();
    lay_out(dir.path(), c.items);
    if (c.env)
      ::setenv("KOVRIN_EXAM_ZH", (root + "/env").c_str(), 1);
    else
      ::unsetenv("KOVRIN_EXAM_ZH");
    const auto resources = c.resources ? std::optional(dir.path() / "res") : std::nullopt;
    const auto found = find_exam_zh_template(dir.path() / "lib", resources);
    std::string want = c.want;
    for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at))
      want.replace(at, 1, root);
    // The path is made relative by text alone, without resolving links. The row with a linked
    // library folder therefore expects the library path and not "real".
    EXPECT_EQ(found ? found->lexically_relative(dir.path()).string() : coded_error(found.error()),
              want)
        << c.label;
  }
}

TEST_F(TemplateLookupTest, ExamZhFolderOfAnotherName) {
  TempDir dir;
  lay_out(dir.path(), {{"lib/.templates/exam-zh/default/exam-zh.cls", "%"}});
  // A usable folder named "default" is present, yet asking for "school" must not fall back to it.
  // With no resource root and the variable unset by the fixture, the library is the only place
  // listed.
  const auto found = find_exam_zh_template(dir.path() / "lib", std::nullopt, "school");
  ASSERT_FALSE(found);
  EXPECT_EQ(coded_error(found.error()),
            "E-CMD-NO-TEMPLATE 找不到 exam-zh 模板 'school',已查找:\n  - " + dir.path().string() +
                "/lib/.templates/exam-zh/school");
}

// Optional parts appear only when set, so an exact match also proves that no sealing line,
// preamble or scenario slipped in. The scenario is shown in its JSON form, with quotation marks.
std::string shown_layout(const std::expected<LayoutTemplate, AppError>& r) {
  if (!r) return coded_error(r.error());
  std::string s = std::string(r->layout.a3 ? "a3" : "a4") + " " + r->layout.zihao;
  if (r->layout.sealline) s += " seal";
  if (r->layout.raw_preamble) s += " pre=" + *r->layout.raw_preamble;
  if (r->scenario) s += " " + json::to_text(*r->scenario, kExamScenarioJson).value();
  return s;
}

TEST_F(TemplateLookupTest, LayoutTemplateOrderAndNotes) {
  struct Case {
    std::string label;
    std::optional<std::string> id;
    std::string user;     // the file under the user folder; "" for none, "dir" for a folder
    std::string builtin;  // the same under the resource root
    bool resources;
    std::string want;  // the layout shown, or the message with "@U" / "@B" for the two paths
  };
  // Two bytes plus 262143 spaces give 262145, one over the cap.
  const std::string huge = "{}" + std::string(kTemplateFileMaxBytes - 1, ' ');
  // The name has 200 bytes, above the 128 allowed for editing. Resolving must still succeed, so
  // that limit belongs to loading for the editor only.
  const std::string long_name = R"({"name":")" + std::string(200, 'n') + R"(","zihao":"5"})";
  const std::string missing = "E-CMD-NO-TEMPLATE 排版模板 't' 不存在,已查找:\n  - @U";
  // Failures do not end the search: a broken user file gives way to a working built-in one. Only
  // when nothing succeeds does an error come back, and then it is the first one met, so the user
  // file's parse error hides the built-in file's bad paper. The "not found" message is left for
  // the case in which no file was there at all.
  const Case cases[] = {
      {"no id is the default", std::nullopt, R"({"paper":"a3"})", "", true, "a4 -4"},
      // The default reads no file, not even a broken one of its name.
      {"default reads no file", "default", "{not json", "{not json", true, "a4 -4"},
      {"id rule applies first", "Default", "", "", true,
       "E-CMD-PARSE 排版模板 id \"Default\" 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - "
       "开头，不能是 Windows 保留名（con/prn/aux/nul/com1-9/lpt1-9）"},
      {"user before builtin", "t", R"({"paper":" A3 ","zihao":" 5 ","sealline":true})",
       R"({"zihao":"4"})", true, "a3 5 seal"},
      {"builtin when no user file", "t", "",
       R"({"rawPreamble":"\\x","scenario":"workbook","defaultVariant":"student",)"
       R"("titlePreset":"compact"})",
       true, "a4 -4 pre=\\x \"workbook\""},
      {"builtin not tried without resource root", "t", "", R"({"zihao":"4"})", false, missing},
      {"later success wins over a broken user file", "t", "{not json", R"({"zihao":"4"})", true,
       "a4 4"},
      {"settings failure noted, builtin used", "t", R"({"zihao":"小四"})", R"({"zihao":"4"})", true,
       "a4 4"},
      {"first note kept", "t", "{\"paper\":", R"({"paper":"b5"})", true,
       "E-CMD-PARSE 模板 @U 解析失败: EOF while parsing a value at line 1 column 9"},
      {"builtin note when user missing", "t", "", R"({"paper":"b5"})", true,
       "E-CMD-PARSE 模板 paper 非法: \"b5\"（允许 a4/a3）"},
      {"size cap", "t", huge, "", true, "E-CMD-PARSE 模板文件过大（262145 bytes > 262144）: @U"},
      {"not UTF-8", "t", "{\"name\":\"\xE9\"}", "", false,
       "E-CMD-IO 读取模板 @U 失败: 文件内容不是有效的 UTF-8"},
      {"leading byte order marks", "t", "\xEF\xBB\xBF\xEF\xBB\xBF{\"zihao\":\"5\"}", "", false,
       "a4 5"},
      // Resolving does not apply the editing limits on the name.
      {"name limit not applied", "t", long_name, "", false, "a4 5"},
      {"nothing, both paths listed", "t", "", "", true, missing + "\n  - @B"},
      {"nothing, user path only", "t", "", "", false, missing},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path lib = dir.path() / "lib";
    const fs::path res = dir.path() / "res";
    // With no id the files are still written under "default", so the first row places an A3 file
    // there and proves that it is not read.
    const std::string name = c.id.value_or("default");
    const fs::path user_file = lib / ".templates/exam-zh/_layouts" / (name + ".json");
    const fs::path builtin_file = res / "_layouts" / (name + ".json");
    if (!c.user.empty()) write_file(user_file, c.user);
    if (!c.builtin.empty()) write_file(builtin_file, c.builtin);
    // The resource root exists in every row, so a missing built-in template means a missing file,
    // not a missing root.
    fs::create_directories(res);
    std::string want = c.want;
    for (const auto& [mark, p] : {std::pair{"@U", user_file}, std::pair{"@B", builtin_file}}) {
      for (std::size_t at = want.find(mark); at != std::string::npos; at = want.find(mark, at))
        want.replace(at, 2, p.string());
    }
    EXPECT_EQ(shown_layout(resolve_layout_template(
                  lib, c.resources ? std::optional(res) : std::nullopt, c.id)),
              want)
        << c.label;
  }
}

TEST_F(TemplateLookupTest, LayoutMetadataFailureIsNotedAndPassedOver) {
  TempDir dir;
  const fs::path lib = dir.path() / "lib";
  const fs::path res = dir.path() / "res";
  // The user folder is a file, so the user path's metadata fails with "not a directory".
  write_file(lib / ".templates/exam-zh/_layouts", "x");
  const std::string user = (lib / ".templates/exam-zh/_layouts/t.json").string();
  // The built-in file does not exist yet, and being missing leaves no note. The user path's
  // failure is therefore the only one recorded and is returned in place of the "not found"
  // message.
  EXPECT_EQ(shown_layout(resolve_layout_template(lib, res, "t")),
            "E-CMD-IO 读取模板 " + user + " 失败: Not a directory");
  // The user path still fails as before, but now the built-in file resolves, and its success
  // discards the earlier note.
  write_file(res / "_layouts/t.json", R"({"paper":"a3paper"})");
  EXPECT_EQ(shown_layout(resolve_layout_template(lib, res, "t")), "a3 -4");
}

}  // namespace
}  // namespace kovrin::app
