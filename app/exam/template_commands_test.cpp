/*
 * Drives the listing, loading, saving and deleting of exam layout templates against real files and
 * compares the replies with exact error texts, so a changed code or wording breaks a test. A test
 * plants template files under a temporary library root and a temporary resource folder, runs a
 * command, then checks the reply and often the files left on disk. Failures are flattened to "code
 * detail" strings, with "ok" for success, which lets tables of cases run in a loop. Those tables
 * are ordered: an earlier save or delete changes what a later row meets.
 */
#include "app/exam/template_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/exam/testing/exam_fixtures.hpp"
#include "base/json/reader.hpp"
#include "base/testing/file_size_limit.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using exam_testing::failure_of;
using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// Each test gets its own fixture object and so its own temporary folder; templates saved by one
// test cannot show up in the listing of another.
class TemplateCommandsTest : public ::testing::Test {
 protected:
  std::string root() const { return (dir.path() / "lib").string(); }
  // Asks the production path function instead of spelling out the path, so the tests plant and
  // inspect the same file the commands use.
  fs::path user(const std::string& id) const { return user_layout_template_path(root(), id); }
  fs::path builtin(const std::string& id) const {
    return builtin_layout_template_path(exam_zh, id);
  }
  // "<id>:<source>[:bad]" for each listed template.
  std::vector<std::string> listed(const std::optional<fs::path>& dir_in_use) {
    // The order of the listing is kept, so comparing the vectors checks sorting as well as
    // content.
    std::vector<std::string> out;
    for (const auto& s : exam_template_summaries(root(), dir_in_use))
      out.push_back(s.id + ":" + s.source + (s.bad_override ? ":bad" : ""));
    return out;
  }
  std::vector<std::string> listed() { return listed(exam_zh); }
  // Uses the exam_zh folder for the built-in check and drops the summary of a successful save.
  // Tests that need the summary call the command directly.
  std::string save(const std::string& id, const TemplateConfigWire& wire,
                   std::optional<bool> create_only = std::nullopt) {
    return failure_of(save_exam_template(root(), id, wire, create_only, exam_zh));
  }

  // Must stay declared before exam_zh: members are initialised in declaration order, and the
  // initialiser of exam_zh calls dir.path().
  TempDir dir;
  fs::path exam_zh = dir.path() / "resources/exam-zh";
};

TEST_F(TemplateCommandsTest, ListingWithoutUserTemplates) {
  write_file(builtin("workbook"), R"({"name":"练习册"})");
  write_file(builtin("classroom"), "{}");
  // The files were written with "workbook" first, so this order comes from sorting by id, with
  // "default" placed ahead of it. Both ids are reserved, which does not keep their built-in files
  // out of the list.
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"default:builtin", "classroom:builtin", "workbook:builtin"}));
  // Without a resource folder the built-in files still on disk are not seen.
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{"default:builtin"});
  EXPECT_EQ(list_exam_templates(root(), std::nullopt),
            *json::parse(R"([{"id":"default","name":"默认（A4·小四）","source":"builtin",)"
                         R"("paper":"a4","sealline":false,"badOverride":false,)"
                         R"("hasRawPreamble":false}])"));
}

TEST_F(TemplateCommandsTest, UserTemplatesHideBuiltinOnesAndBrokenOnesAreFlagged) {
  write_file(builtin("mock"), R"({"name":"内置 mock"})");
  write_file(builtin("b"), "{}");
  write_file(user("mock"), R"({"name":"我的 mock"})");
  write_file(user("a1"), "{}");
  write_file(user("a-1"), "{}");
  write_file(user("default"), R"({"name":"冒充"})");
  // Ids compare by bytes: '-' is 0x2D and '1' is 0x31, so "a-1" precedes "a1". The user file for
  // "default" adds no entry.
  EXPECT_EQ(listed(), (std::vector<std::string>{"default:builtin", "a-1:user", "a1:user",
                                                "b:builtin", "mock:user"}));
  EXPECT_EQ(exam_template_summaries(root(), exam_zh)[0].name, "默认（A4·小四）");
  EXPECT_EQ(load_exam_template_record(root(), "mock", exam_zh)->wire.name, "我的 mock");

  // Two ways to be unusable: "mock" is not valid JSON, while "b" is valid JSON with a paper size
  // that is not allowed. Either one brings the built-in entry back, now flagged.
  write_file(user("mock"), "{ invalid");
  write_file(user("b"), R"({"paper":"b5"})");
  EXPECT_EQ(listed(), (std::vector<std::string>{"default:builtin", "a-1:user", "a1:user",
                                                "b:builtin:bad", "mock:builtin:bad"}));
  // Listing falls back to the built-in template but loading does not. Column 3 is the 'i' of "{
  // invalid", where a quoted key was expected.
  EXPECT_EQ(failure_of(load_exam_template_record(root(), "mock", exam_zh)),
            "E-CMD-PARSE 模板 " + user("mock").string() +
                " 解析失败: key must be a string at line 1 column 3");
  // A user file of an id the built-ins do not have is simply left out.
  write_file(user("c"), "[");
  EXPECT_EQ(listed().size(), 5u);
}

TEST_F(TemplateCommandsTest, DefaultIsAlwaysTheProgramsOwn) {
  write_file(user("default"), R"({"paper":"a3","name":"冒充"})");
  const auto loaded = load_exam_template(root(), "default", exam_zh);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded,
            *json::parse(R"({"id":"default","source":"builtin","name":"默认（A4·小四）",)"
                         R"("paper":"a4","zihao":"-4","sealline":false,"rawPreamble":null})"));
  // The planted file has no effect on loading, yet it can be deleted. The second call finds no
  // file and reports the reserved id instead.
  EXPECT_EQ(failure_of(delete_exam_template(root(), "default", exam_zh)), "ok");
  EXPECT_FALSE(fs::exists(user("default")));
  EXPECT_EQ(
      failure_of(delete_exam_template(root(), "default", exam_zh)),
      "E-CMD-TEMPLATE-BUILTIN 内置模板 \"default\" 无用户 override 可删（打包资源本身不可删）");
}

TEST_F(TemplateCommandsTest, LoadOrder) {
  write_file(builtin("only-builtin"), R"({"zihao":"5"})");
  write_file(user("nameless"), "{}");
  EXPECT_EQ(load_exam_template_record(root(), "only-builtin", exam_zh)->source, "builtin");
  // The same id loaded a line earlier; with no resource folder its built-in file is out of reach.
  EXPECT_EQ(failure_of(load_exam_template_record(root(), "only-builtin", std::nullopt)),
            "E-CMD-NO-TEMPLATE 排版模板 \"only-builtin\" 不存在");
  EXPECT_EQ(failure_of(load_exam_template(root(), "none", exam_zh)),
            "E-CMD-NO-TEMPLATE 排版模板 \"none\" 不存在");
  // The capital letter fails the id check, so this is a parse error and not a missing template.
  EXPECT_TRUE(failure_of(load_exam_template(root(), "Mock", exam_zh))
                  .starts_with("E-CMD-PARSE 排版模板 id \"Mock\" 非法"));
  // No name: null when loaded, the id when listed.
  EXPECT_EQ(load_exam_template(root(), "nameless", exam_zh)->find("name")->is_null(), true);
  for (const auto& s : exam_template_summaries(root(), exam_zh))
    if (s.id == "nameless") {
      EXPECT_EQ(s.name, "nameless");
    }
}

TEST_F(TemplateCommandsTest, SaveRefusals) {
  write_file(builtin("shipped"), "{}");
  // A folder at the built-in path does not protect the id, as the "ok" expected for it below
  // shows.
  fs::create_directories(builtin("folder-id"));
  fs::create_directories(dir.path() / "elsewhere");
  write_file(dir.path() / "elsewhere/x.json", "{}");
  fs::create_directories(exam_zh / "_layouts");
  // A symbolic link does not protect the id either, even though its target is a regular file.
  fs::create_symlink(dir.path() / "elsewhere/x.json", builtin("linked"));
  TemplateConfigWire bad_paper;
  bad_paper.paper = "b5";
  TemplateConfigWire long_name;
  // One byte over the limit of 128.
  long_name.name = std::string(129, 'n');
  const std::pair<std::string, std::string> cases[] = {
      {"Mock",
       "E-CMD-PARSE 排版模板 id \"Mock\" 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - "
       "开头，不能是 Windows 保留名（con/prn/aux/nul/com1-9/lpt1-9）"},
      {"mock", "E-CMD-TEMPLATE-BUILTIN 内置模板 \"mock\" 禁改（打包的内置排版模板不可覆盖）"},
      {"gaokao-standard",
       "E-CMD-TEMPLATE-BUILTIN 内置模板 \"gaokao-standard\" 禁改（打包的内置排版模板不可覆盖）"},
      {"shipped", "E-CMD-TEMPLATE-BUILTIN 内置模板 \"shipped\" 禁改（同名存在于打包 resources）"},
      {"folder-id", "ok"},
      {"linked", "ok"},
  };
  // The empty braces give a wire with its default values, which pass the settings checks, so these
  // refusals come from the id alone.
  for (const auto& [id, want] : cases) EXPECT_EQ(save(id, {}), want) << id;
  EXPECT_EQ(save("x", bad_paper), "E-CMD-PARSE 模板 paper 非法: \"b5\"（允许 a4/a3）");
  EXPECT_EQ(save("x", long_name), "E-CMD-PARSE 模板 \"x\" name 长度超限（129 > 128 bytes）");
  // The field sizes come before the reserved id.
  EXPECT_EQ(save("mock", long_name), "E-CMD-PARSE 模板 \"mock\" name 长度超限（129 > 128 bytes）");
  // A refused save must leave no file behind.
  EXPECT_FALSE(fs::exists(user("x")));
  EXPECT_FALSE(fs::exists(user("mock")));
  EXPECT_FALSE(fs::exists(user("shipped")));
}

TEST_F(TemplateCommandsTest, SavedFileIsTheWireAsReceived) {
  TemplateConfigWire wire;
  // The spaces and the capital show where normalising happens: the file keeps " A4 ", while the
  // reply, a later load and the listing give "a4".
  wire.paper = " A4 ";
  const auto reply = save_exam_template(root(), "spaced", wire, std::nullopt, exam_zh);
  ASSERT_TRUE(reply) << failure_of(reply);
  EXPECT_EQ(*reply,
            *json::parse(R"({"id":"spaced","name":"spaced","source":"user","paper":"a4",)"
                         R"("sealline":false,"badOverride":false,"hasRawPreamble":false})"));
  // Unset fields are written as null instead of being left out, and the unset size appears as its
  // default "-4".
  EXPECT_EQ(read_file(user("spaced")),
            "{\n  \"name\": null,\n  \"paper\": \" A4 \",\n  \"zihao\": \"-4\",\n  \"sealline\": "
            "false,\n  \"rawPreamble\": null,\n  \"scenario\": null,\n  \"defaultVariant\": "
            "null,\n  \"titlePreset\": null\n}");
  EXPECT_EQ(load_exam_template_record(root(), "spaced", exam_zh)->wire.paper, "a4");
  // The last entry is "spaced", as the list holds nothing else but "default", which comes first.
  EXPECT_EQ(exam_template_summaries(root(), exam_zh).back().paper, "a4");

  TemplateConfigWire full;
  full.name = "场景";
  full.raw_preamble = "\\x";
  full.scenario = ExamScenario::DailyPractice;
  full.default_variant = ExamVariant::Teacher;
  full.title_preset = TitlePreset::Minimal;
  // Another accepted spelling, reported as "a3" in the summary.
  full.paper = "a3paper";
  full.sealline = true;
  // Compared as text, so this also fixes the key order. The three optional settings appear here
  // because they are set; the reply for "spaced" above has no such keys.
  EXPECT_EQ(serialize_template_summary(
                save_exam_template_record(root(), "scene", full, false, exam_zh).value()),
            R"({"id":"scene","name":"场景","source":"user","paper":"a3","sealline":true,)"
            R"("badOverride":false,"scenario":"daily-practice","defaultVariant":"teacher",)"
            R"("titlePreset":"minimal","hasRawPreamble":true})");
}

TEST_F(TemplateCommandsTest, FieldAndFileSizeLimits) {
  TemplateConfigWire w;
  // Both fields sit exactly on their limits, which are inclusive; one more preamble byte is
  // refused below.
  w.name = std::string(128, 'n');
  w.raw_preamble = std::string(65536, 'p');
  EXPECT_EQ(save("max-fields", w), "ok");
  w.raw_preamble = std::string(65537, 'p');
  EXPECT_EQ(save("max-fields", w),
            "E-CMD-PARSE 模板 \"max-fields\" raw_preamble 长度超限（65537 > 65536 bytes）");

  // Line feeds take two bytes once written, so the written file can reach its own limit.
  TemplateConfigWire big;
  // An empty string and not null, so that the measured base already holds the two quotes and text
  // added later costs just its own escaped bytes.
  big.raw_preamble = "";
  const std::size_t base = write_template_config_json(big).value().size();
  const std::size_t room = 131072 - base;
  // Each line feed is written as two bytes and an odd remainder is filled by one 'x'. With a room
  // of 130901, for example, that is 65450 line feeds and one 'x': 65451 bytes in memory, under the
  // field limit of 65536, but 130901 in the file.
  big.raw_preamble = std::string(room / 2, '\n') + std::string(room % 2, 'x');
  ASSERT_EQ(write_template_config_json(big).value().size(), 131072u);
  EXPECT_EQ(save("just-fits", big), "ok");
  EXPECT_EQ(read_file(user("just-fits")).size(), 131072u);
  // One plain byte more gives 131073. The field itself is still within its limit, so the refusal
  // comes from the size of the serialized text.
  big.raw_preamble->push_back('y');
  EXPECT_EQ(save("too-big", big),
            "E-CMD-PARSE 序列化后模板 \"too-big\" 过大（131073 > 131072 bytes），请缩短字段");
  EXPECT_FALSE(fs::exists(user("too-big")));
}

TEST_F(TemplateCommandsTest, CreateOnlyNeverReplaces) {
  TemplateConfigWire first;
  first.name = "一";
  TemplateConfigWire second;
  second.name = "二";
  EXPECT_EQ(save("t", first, true), "ok");
  // Kept as raw bytes, to show that the refused save did not touch the file at all.
  const std::string stored = read_file(user("t"));
  EXPECT_EQ(save("t", second, true),
            "E-CMD-TEMPLATE-EXISTS 模板 \"t\" 已存在，请编辑原模板或使用其他 ID");
  EXPECT_EQ(read_file(user("t")), stored);
  EXPECT_EQ(save("t", second, false), "ok");
  EXPECT_EQ(load_exam_template_record(root(), "t", exam_zh)->wire.name, "二");
  // Leaving create_only unset behaves like false: the existing file is replaced.
  EXPECT_EQ(save("t", first, std::nullopt), "ok");
  EXPECT_EQ(load_exam_template_record(root(), "t", exam_zh)->wire.name, "一");
}

// Repeats the race over 20 fresh ids, since a single round could pass by lucky timing.
TEST_F(TemplateCommandsTest, RacingCreateOnlySavesGiveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race-" + std::to_string(round);
    // A start gate: each thread counts itself in and spins until both have arrived, so the two
    // saves begin close together.
    std::atomic<int> ready{0};
    std::string outcome[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // The index is captured by value because the loop goes on changing it while the thread runs;
      // the other captures outlive the threads, which are joined within the round.
      threads.emplace_back([&, t] {
        TemplateConfigWire w;
        w.name = "writer " + std::to_string(t);
        w.raw_preamble = std::string(20000, static_cast<char>('a' + t));
        ++ready;
        while (ready.load() < 2) {
        }
        // Each thread writes its own slot, so no lock is needed; the joins make both results
        // visible to the checks.
        outcome[t] = save(id, w, true);
      });
    }
    for (auto& th : threads) th.join();
    const int wins = (outcome[0] == "ok") + (outcome[1] == "ok");
    ASSERT_EQ(wins, 1) << outcome[0] << " / " << outcome[1];
    const int loser = outcome[0] == "ok" ? 1 : 0;
    EXPECT_EQ(outcome[loser],
              "E-CMD-TEMPLATE-EXISTS 模板 \"" + id + "\" 已存在，请编辑原模板或使用其他 ID");
    const auto stored = load_exam_template_record(root(), id, exam_zh);
    ASSERT_TRUE(stored) << failure_of(stored);
    // The stored name must be the winner's. With loser 1, for example, the file must say "writer
    // 0".
    EXPECT_EQ(stored->wire.name, "writer " + std::to_string(1 - loser));
  }
}

TEST_F(TemplateCommandsTest, FailedSavesLeaveNoPartialFile) {
  TemplateConfigWire w;
  w.raw_preamble = std::string(60000, 'p');
  fs::create_directories(user_layout_dir(root()));
  write_file(user("kept"), R"({"name":"旧"})");
  {
    // The 60000 byte preamble cannot fit in 4096 bytes, so both writes fail. The block ends the
    // limit before the checks that follow.
    kovrin::testing::ScopedFileSizeLimit limit(4096);
    EXPECT_TRUE(save("fresh", w, true)
                    .starts_with("E-CMD-IO 写入模板 " + user("fresh").string() + " 失败: "));
    EXPECT_TRUE(save("kept", w, false).starts_with("E-CMD-IO 写入模板 "));
  }
  EXPECT_FALSE(fs::exists(user("fresh")));
  // A failed replacement must leave the old content whole, unlike a failed create, whose file is
  // removed.
  EXPECT_EQ(read_file(user("kept")), R"({"name":"旧"})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(user_layout_dir(root())))
    names.push_back(e.path().filename().string());
  // Listing the folder also catches a temporary file left over from either failed save.
  EXPECT_EQ(names, std::vector<std::string>{"kept.json"});
}

TEST_F(TemplateCommandsTest, FolderAndPathFailures) {
  // A regular file in the place of a parent folder makes creating the layout folder fail.
  write_file(dir.path() / "lib/.templates", "a file where a folder belongs");
  EXPECT_TRUE(
      save("t", {}).starts_with("E-CMD-IO 建目录 " + user_layout_dir(root()).string() + " 失败: "));
  fs::remove(dir.path() / "lib/.templates");

  // A library root and an id that make the file path exactly 240 UTF-16 units long.
  const std::string id(30, 'x');
  const std::string layouts = "/.templates/exam-zh/_layouts/";
  const std::string prefix = dir.path().string() + "/";
  // The 5 is the length of ".json". The root must be 240 - 5 - 30 - 29 = 176 characters long, so
  // with a prefix of 20, for example, 156 'r' are added.
  const std::string long_root =
      prefix + std::string(240 - 5 - id.size() - layouts.size() - prefix.size(), 'r');
  // Checks the arithmetic above first, so that a miscounted path is not mistaken for a wrong
  // limit.
  ASSERT_EQ(utf16_length(user_layout_template_path(long_root, id).string()), 240u);
  const std::string too_long =
      "E-CMD-IO Windows 路径过长（240 wide chars），请缩短库根目录或模板 id";
  EXPECT_EQ(failure_of(save_exam_template(long_root, id, {}, std::nullopt, exam_zh)), too_long);
  EXPECT_EQ(failure_of(delete_exam_template(long_root, id, exam_zh)), too_long);
  // One character less gives 239 units and is accepted, so 240 is the first refused length.
  EXPECT_EQ(failure_of(save_exam_template(long_root, id.substr(1), {}, std::nullopt, exam_zh)),
            "ok");
}

TEST_F(TemplateCommandsTest, Deleting) {
  write_file(builtin("shipped"), "{}");
  write_file(user("mine"), "{}");
  write_file(user("mock"), "{}");
  const std::pair<std::string, std::string> cases[] = {
      {"mine", "ok"},
      {"mine", "E-CMD-NO-TEMPLATE 用户模板 \"mine\" 不存在"},
      {"mock", "ok"},
      {"mock",
       "E-CMD-TEMPLATE-BUILTIN 内置模板 \"mock\" 无用户 override 可删（打包资源本身不可删）"},
      {"shipped",
       "E-CMD-TEMPLATE-BUILTIN 内置模板 \"shipped\" 无用户 override 可删（打包 resources "
       "本身不可删）"},
      {"-x",
       "E-CMD-PARSE 排版模板 id \"-x\" 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - 开头，"
       "不能是 Windows 保留名（con/prn/aux/nul/com1-9/lpt1-9）"},
  };
  // The order of the rows matters: the first "mine" and "mock" remove the files, and the second
  // ones show what is reported once they are gone.
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(failure_of(delete_exam_template(root(), id, exam_zh)), want) << id;
  }
  // The built-in file still exists, but without the resource folder the id is reported as a
  // missing user template.
  EXPECT_EQ(failure_of(delete_exam_template(root(), "shipped", std::nullopt)),
            "E-CMD-NO-TEMPLATE 用户模板 \"shipped\" 不存在");
  // The inner folder keeps "adir.json" from being empty, so removing it fails and gives an I/O
  // error instead of "does not exist".
  fs::create_directories(user("adir") / "inner");
  EXPECT_TRUE(failure_of(delete_exam_template(root(), "adir", exam_zh))
                  .starts_with("E-CMD-IO 删除模板 " + user("adir").string() + " 失败: "));
}

}  // namespace
}  // namespace kovrin::app
