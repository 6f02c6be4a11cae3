/*
 * Runs the handout store against real files in a temporary folder. Tests build plans with
 * plan_named, write them through the store or put bytes straight at the record's path, and then
 * compare the text from error_of, where "ok" stands for success. Refusals are compared by their
 * wording, whole or by its beginning, so a changed message or error code in the store shows up
 * here. Several tests also read the file back, to prove what a refused or repeated save left on
 * disk.
 */
#include "app/handout/handout_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/db/testing/held_database.hpp"
#include "base/os.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;

// Gives a plan that passes the store's validation, so a test that wants a fault changes just that
// part. An empty `id` serves the generated-id tests, since the save overwrites it.
HandoutPlan plan_named(std::string id, std::string title = "函数") {
  HandoutPlan p;
  p.title = std::move(title);
  p.subject = "数学";
  p.document_id = std::move(id);
  p.blocks = {HandoutHeading{"一、定义", 1}, HandoutExample{"q-1", {"q-2"}}};
  return p;
}

// Takes any result whose error is an AppError. The legacy text shows the code with underscores, so
// "E-CMD-IO" is expected as "[E_CMD_IO]".
std::string error_of(const auto& r) { return r ? std::string("ok") : legacy_error_text(r.error()); }

// GoogleTest builds a new fixture for each test, so each starts with its own folder and no
// records.
class HandoutStoreTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path record(std::string_view id) const { return handout_record_path(root(), id); }
  std::string p(std::string_view id) const { return path_text(record(id)); }
};

TEST_F(HandoutStoreTest, RecordPath) {
  EXPECT_EQ(handout_record_path("/lib", "h-1"), fs::path("/lib/handouts/h-1.json"));
}

TEST_F(HandoutStoreTest, LoadRefusesBadIdsBeforeTouchingFiles) {
  // A record under the bad name would be found if the id reached the file system.
  write_file(root() / "handouts" / "Bad.json", "{}");
  EXPECT_EQ(error_of(load_handout_record(root(), "Bad")),
            R"([E_CMD_PARSE] document_id "Bad" 非法，允许 [a-z0-9-] 长度 1..=64)");
  EXPECT_EQ(error_of(load_handout_record(root(), "")),
            R"([E_CMD_PARSE] document_id "" 非法，允许 [a-z0-9-] 长度 1..=64)");
  EXPECT_EQ(error_of(load_handout_record(root(), "../x")),
            R"([E_CMD_PARSE] document_id "../x" 非法，允许 [a-z0-9-] 长度 1..=64)");
  // The refused id is quoted as it was sent, also when it holds the exam field's name.
  EXPECT_EQ(error_of(load_handout_record(root(), "exam_id")),
            R"([E_CMD_PARSE] document_id "exam_id" 非法，允许 [a-z0-9-] 长度 1..=64)");
  // Checks the error's separate fields, which error_of would merge into one text. The bracketed
  // code inside the id must stay in the detail and not be taken for the error's own code.
  const auto refused = validate_document_id("[E_X] exam_id");
  ASSERT_FALSE(refused);
  const auto* cmd = std::get_if<AppError::Command>(&refused.error().value);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->code, "E-CMD-PARSE");
  EXPECT_EQ(cmd->message_key, "errors.legacy.cmd_parse");
  EXPECT_EQ(cmd->detail, R"(document_id "[E_X] exam_id" 非法，允许 [a-z0-9-] 长度 1..=64)");
}

TEST_F(HandoutStoreTest, SaveThenLoadNormalises) {
  ASSERT_EQ(error_of(save_handout_record(root(), "h-1", plan_named("other"), 100)), "ok");
  const auto loaded = load_handout_record(root(), "h-1");
  ASSERT_TRUE(loaded) << legacy_error_text(loaded.error());
  EXPECT_EQ(loaded->document_kind, "handout");
  EXPECT_EQ(loaded->document_id, "h-1");  // the save puts the file's id into the plan
  EXPECT_EQ(loaded->title, "函数");
  // The load gives only the plan, so the two times are read from the file itself.
  const auto m = parse_handout_manifest(read_file(record("h-1")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created_at, 100);
  EXPECT_EQ(m->updated_at, 100);
}

TEST_F(HandoutStoreTest, LoadFailures) {
  EXPECT_EQ(error_of(load_handout_record(root(), "none")),
            "[E_CMD_IO] 读取讲义记录 " + p("none") + " 失败: No such file or directory");

  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the load stops before it parses.
  write_file(record("bin"), "\xff\xfe{}");
  EXPECT_EQ(error_of(load_handout_record(root(), "bin")),
            "[E_CMD_IO] 读取讲义记录 " + p("bin") + " 失败: stream did not contain valid UTF-8");

  write_file(record("broken"), "{\n  \"plan\": 1\n}");
  EXPECT_EQ(error_of(load_handout_record(root(), "broken")),
            "[E_CMD_PARSE] 解析讲义记录 " + p("broken") +
                " 失败: invalid type: integer `1`, expected struct HandoutPlanWire at line 2 "
                "column 11");

  // Content faults: the plan's own checks, in the store's words.
  const auto stored = [&](std::string id, HandoutPlanWire wire) {
    // Writes the file without save_handout_record, which would set the document kind to "handout"
    // and so remove one of the faults.
    write_file(record(id),
               handout_manifest_to_pretty_json(HandoutManifest{std::move(wire), 1, 2}).value());
    return error_of(load_handout_record(root(), id));
  };
  HandoutPlanWire wire = handout_plan_to_wire(plan_named("k"));
  wire.document_kind = "exam";
  EXPECT_EQ(stored("k", wire), R"([E_CMD_PARSE] documentKind "exam" 无效，讲义命令仅接受 handout)");
  wire = handout_plan_to_wire(plan_named("e"));
  wire.blocks.clear();
  // The code appears twice because the validator's message already carries it and the legacy text
  // puts it in front again.
  EXPECT_EQ(stored("e", wire),
            "[E_CMD_PARSE] [E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间");
  // The blocks are still empty from the step before, so this record has two faults and shows how
  // they are joined.
  wire.title = " ";
  EXPECT_EQ(stored("e", wire),
            "[E_CMD_PARSE] [E_CMD_PARSE] title 必须非空且最多 200 字符; "
            "[E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间");
}

// A record that is a link to the library's index (it came with the library): the load refuses
// it unopened, a save replaces the link without reading through it, and the index keeps its
// locks.
TEST_F(HandoutStoreTest, ARecordThatIsALinkToADatabaseIsNeverOpened) {
  test_support::HeldDatabase db(root() / ".index" / "lib.db");
  fs::create_directories(record("h-db").parent_path());
  // The target is relative to the link's own folder, so it leads from `handouts` to the index held
  // above.
  fs::create_symlink("../.index/lib.db", record("h-db"));
  const std::string e = error_of(load_handout_record(root(), "h-db"));
  EXPECT_TRUE(e.starts_with("[E_CMD_IO] 读取讲义记录 " + p("h-db") + " 失败: 拒绝打开")) << e;
  // The refused read of the old record counts as no record, so the save goes on and its rename
  // replaces the link, not the database.
  ASSERT_EQ(error_of(save_handout_record(root(), "h-db", plan_named("h-db"), 5)), "ok");
  EXPECT_FALSE(fs::is_symlink(record("h-db")));
  EXPECT_EQ(error_of(load_handout_record(root(), "h-db")), "ok");
  // Closing any descriptor of a file drops the process's POSIX locks on it, so locks still seen
  // from outside show that neither the load nor the save opened the index.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST_F(HandoutStoreTest, IdMustMatchTheFileName) {
  ASSERT_EQ(error_of(save_handout_record(root(), "b", plan_named("b"), 5)), "ok");
  const std::string bytes = read_file(record("b"));
  // The same bytes under another name: the record itself is valid, and only its id "b" disagrees
  // with the file name.
  write_file(record("a"), bytes);
  EXPECT_EQ(error_of(load_handout_record(root(), "a")),
            "[E_CMD_PARSE] 讲义记录 id 与文件名不一致: " + p("a"));
  EXPECT_EQ(error_of(load_handout_record(root(), "b")), "ok");

  auto m = parse_handout_manifest(bytes).value();
  // A missing id passes the plan's validation and is refused only by the comparison with the file
  // name.
  m.plan.document_id.reset();
  write_file(record("c"), handout_manifest_to_pretty_json(m).value());
  EXPECT_EQ(error_of(load_handout_record(root(), "c")),
            "[E_CMD_PARSE] 讲义记录 id 与文件名不一致: " + p("c"));
}

TEST_F(HandoutStoreTest, ReadLimitIsTwoMebibytes) {
  ASSERT_EQ(error_of(save_handout_record(root(), "big", plan_named("big"), 5)), "ok");
  std::string bytes = read_file(record("big"));
  // Padding brings the file to exactly 2097152 bytes, the largest size that loads; the one space
  // added below makes it too large.
  bytes.resize(kHandoutRecordLimit, ' ');  // white space may follow the record
  write_file(record("big"), bytes);
  EXPECT_EQ(error_of(load_handout_record(root(), "big")), "ok");
  bytes.push_back(' ');
  write_file(record("big"), bytes);
  EXPECT_EQ(error_of(load_handout_record(root(), "big")),
            "[E_CMD_PARSE] 讲义记录过大: " + p("big"));
}

TEST_F(HandoutStoreTest, WriteLimitIsTwoMebibytesAndKeepsTheOldRecord) {
  ASSERT_EQ(error_of(save_handout_record(root(), "w", plan_named("w"), 5)), "ok");
  const std::string before = read_file(record("w"));

  // Grow one summary until the pretty record is exactly at the limit, then one byte over.
  HandoutPlan plan = plan_named("w");
  plan.blocks.push_back(HandoutKnowledgeSummary{""});
  // Measures the record with a summary of `n` characters. The times 5 and 6 match the save at the
  // limit, which keeps 5 from the first save and updates at 6, so the sizes agree.
  const auto size_with = [&](std::size_t n) {
    HandoutPlan copy = plan;
    std::get<HandoutKnowledgeSummary>(copy.blocks.back()).text.assign(n, 'x');
    return handout_manifest_to_pretty_json(
               HandoutManifest{handout_plan_to_wire(std::move(copy)), 5, 6})
        .value()
        .size();
  };
  // An 'x' needs no JSON escape and adds exactly one byte, so the room left by an empty summary is
  // the number of characters to fill in.
  const std::size_t fill = kHandoutRecordLimit - size_with(0);
  ASSERT_EQ(size_with(fill), kHandoutRecordLimit);
  // Validation would refuse a summary this long; the store checks only the size.
  auto at_limit = plan;
  std::get<HandoutKnowledgeSummary>(at_limit.blocks.back()).text.assign(fill, 'x');
  ASSERT_EQ(error_of(save_handout_record(root(), "w", at_limit, 6)), "ok");
  EXPECT_EQ(read_file(record("w")).size(), kHandoutRecordLimit);
  const std::string at_limit_bytes = read_file(record("w"));

  auto over = plan;
  std::get<HandoutKnowledgeSummary>(over.blocks.back()).text.assign(fill + 1, 'x');
  // The time 7 has one digit like 6, so this record is exactly one byte over the limit.
  EXPECT_EQ(error_of(save_handout_record(root(), "w", over, 7)),
            "[E_CMD_PARSE] 讲义记录超过 2 MiB 上限");
  EXPECT_EQ(read_file(record("w")), at_limit_bytes);
  // Proves that the save at the limit really replaced the first record.
  EXPECT_NE(before, at_limit_bytes);
}

TEST_F(HandoutStoreTest, CreatedAtSurvivesUpdates) {
  ASSERT_EQ(error_of(save_handout_record(root(), "t", plan_named("t"), 100)), "ok");
  // The second save must read the first one's file to keep 100; its own time 250 goes only into
  // `updated_at`.
  ASSERT_EQ(error_of(save_handout_record(root(), "t", plan_named("t", "新"), 250)), "ok");
  auto m = parse_handout_manifest(read_file(record("t"))).value();
  EXPECT_EQ(m.created_at, 100);
  EXPECT_EQ(m.updated_at, 250);
  EXPECT_EQ(m.plan.title, "新");

  // Over a file that is not a record both times are the save's.
  write_file(record("t"), "not json");
  ASSERT_EQ(error_of(save_handout_record(root(), "t", plan_named("t"), 300)), "ok");
  m = parse_handout_manifest(read_file(record("t"))).value();
  EXPECT_EQ(m.created_at, 300);
  EXPECT_EQ(m.updated_at, 300);
}

TEST_F(HandoutStoreTest, SaveFailsWhenTheFolderCannotBeMade) {
  // A plain file where the folder belongs makes the creation fail. The system's reason ends the
  // message, so only the beginning is compared.
  write_file(root() / "handouts", "a file");
  const std::string e = error_of(save_handout_record(root(), "x", plan_named("x"), 1));
  EXPECT_TRUE(
      e.starts_with("[E_CMD_IO] 创建 handouts 目录 " + path_text(root() / "handouts") + " 失败: "))
      << e;
}

TEST_F(HandoutStoreTest, NewRecordsNeverReplaceExistingOnes) {
  ASSERT_EQ(error_of(save_handout_record(root(), "gen-0", plan_named("gen-0", "旧"), 1)), "ok");
  const std::string old_bytes = read_file(record("gen-0"));
  const auto candidate = [](std::uint64_t n) { return "gen-" + std::to_string(n); };

  // Candidate 0 is taken, so this save gets "gen-1"; the next one clashes on 0 and 1 and gets
  // "gen-2".
  auto first = save_new_handout_record(root(), candidate, plan_named("", "新"), 9);
  ASSERT_TRUE(first) << legacy_error_text(first.error());
  EXPECT_EQ(*first, "gen-1");
  auto second = save_new_handout_record(root(), candidate, plan_named("", "新"), 9);
  ASSERT_TRUE(second) << legacy_error_text(second.error());
  EXPECT_EQ(*second, "gen-2");
  EXPECT_EQ(read_file(record("gen-0")), old_bytes);
  EXPECT_EQ(load_handout_record(root(), "gen-2").value().title, "新");

  // Gives the taken id each time, which uses up all 100 attempts.
  const auto always = [](std::uint64_t) { return std::string("gen-0"); };
  EXPECT_EQ(error_of(save_new_handout_record(root(), always, plan_named(""), 9)),
            "[E_CMD_CONFLICT] 自动生成 document_id 连续 100 次撞名，请重试");
}

TEST_F(HandoutStoreTest, AFailedNewSaveTakesItsClaimBack) {
  HandoutPlan plan = plan_named("");
  // The summary alone fills the limit, so the JSON around it takes the record over. The refusal
  // thus comes after the id's file has been claimed.
  plan.blocks.emplace_back(std::in_place_type<HandoutKnowledgeSummary>,
                           std::string(kHandoutRecordLimit, 'x'));
  const auto candidate = [](std::uint64_t) { return std::string("fresh"); };
  EXPECT_EQ(error_of(save_new_handout_record(root(), candidate, plan, 1)),
            "[E_CMD_PARSE] 讲义记录超过 2 MiB 上限");
  // A claim left behind would be an empty file that blocks the id for later saves.
  EXPECT_FALSE(fs::exists(record("fresh")));
}

}  // namespace
}  // namespace kovrin::app
