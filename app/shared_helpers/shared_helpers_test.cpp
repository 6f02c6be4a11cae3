#include "app/shared_helpers/shared_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "app/index/embedding_cache.hpp"
#include "app/library/quarantine.hpp"
#include "base/hash.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// ---- key pool ----

TEST(KeyPool, TrimsSkipsBlankAndDuplicateLines) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"sk-a\r\n  sk-a\t\r\n\r\n   \r\nsk-b\r\n", {"sk-a", "sk-b"}},
      {"Key\nkey\n", {"Key", "key"}},
      {"sk-1\nsk-2", {"sk-1", "sk-2"}},
      {"\u3000sk-3\u3000\n", {"sk-3"}},
      {"\u200bsk-4\n", {"\u200bsk-4"}},  // zero-width space is not white space
      {"\n \n\t\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_pool_lines(c.text), c.keys) << c.text;
}

// ---- backup quarantine ----

class BackupQuarantineTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir.path();
  fs::path backups = root / ".index" / "backup" / "q-1";
  testing::LogCapture logs;
};

TEST_F(BackupQuarantineTest, SoundEntryStaysAndNothingMoves) {
  touch(backups / "20240101000000000001.kvq");
  EXPECT_TRUE(log_backup_quarantine_failure(
      root, "q-1", {.sound = true, .path = backups / "20240101000000000001.kvq"}));
  EXPECT_TRUE(fs::exists(backups / "20240101000000000001.kvq"));
  EXPECT_FALSE(fs::exists(root / ".index" / "corrupt"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(BackupQuarantineTest, UnsoundTimestampedBackupMovesAndLeavesTheList) {
  touch(backups / "20240101000000000001.kvq", "\xff\xfe");
  EXPECT_FALSE(log_backup_quarantine_failure(
      root, "q-1", {.sound = false, .path = backups / "20240101000000000001.kvq"}));
  EXPECT_FALSE(fs::exists(backups / "20240101000000000001.kvq"));
  EXPECT_TRUE(fs::exists(root / ".index" / "corrupt" / "q-1" / "20240101000000000001.kvq"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(BackupQuarantineTest, UnsoundBackupThatCannotMoveIsLoggedAndStays) {
  touch(backups / "note.kvq", "\xff");
  EXPECT_TRUE(
      log_backup_quarantine_failure(root, "q-1", {.sound = false, .path = backups / "note.kvq"}));
  EXPECT_TRUE(fs::exists(backups / "note.kvq"));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "kovrin_local_lib::save");
  EXPECT_EQ(records[0].message,
            "[prune_question_backups] quarantine 失败：非法备份时间戳（应为 20 位数字）：note");
  EXPECT_EQ(records[0].fields, (LogFields{{"question_id", "q-1"}, {"timestamp", "note"}}));
}

TEST_F(BackupQuarantineTest, StemOfTheEntryNamesTheFileThatMoves) {
  // The moved file is formed from the id and the stem, not taken from the entry's folder.
  touch(backups / "20240101000000000002.kvq");
  EXPECT_FALSE(log_backup_quarantine_failure(
      root, "q-1", {.sound = false, .path = "/elsewhere/20240101000000000002.kvq"}));
  EXPECT_TRUE(fs::exists(root / ".index" / "corrupt" / "q-1" / "20240101000000000002.kvq"));

  // A missing backup fails in the rename and is logged with the system's text.
  EXPECT_TRUE(log_backup_quarantine_failure(
      root, "q-1", {.sound = false, .path = backups / "20240101000000000003.kvq"}));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].fields[1].second, "20240101000000000003");
}

TEST(Quarantine, ChecksIdThenTimestamp) {
  testing::TempDir dir;
  struct Case {
    std::string id, ts, message;
  } cases[] = {
      {"Q1", "x", "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：Q1"},
      {"", "20240101000000000001", "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）："},
      {std::string(65, 'a'), "1",
       "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：" + std::string(65, 'a')},
      {"../x", "20240101000000000001", "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：../x"},
      {"q-1", "2024010100000000000", "非法备份时间戳（应为 20 位数字）：2024010100000000000"},
      {"q-1", "2024010100000000000a", "非法备份时间戳（应为 20 位数字）：2024010100000000000a"},
      {"q-1", "２０２40101000000000001",
       "非法备份时间戳（应为 20 位数字）：２０２40101000000000001"},
  };
  for (const Case& c : cases) {
    auto r = quarantine_corrupt_file(dir.path(), c.id, c.ts);
    ASSERT_FALSE(r) << c.id << " " << c.ts;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".index"));
  touch(dir.path() / ".index" / "backup" / std::string(64, 'z') / "00000000000000000000.kvq");
  auto ok = quarantine_corrupt_file(dir.path(), std::string(64, 'z'), "00000000000000000000");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok,
            dir.path() / ".index" / "corrupt" / std::string(64, 'z') / "00000000000000000000.kvq");
}

// ---- semantic duplicate preparation ----

class SemanticDedupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    db.emplace(std::move(*c));
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE question_embeddings(qid TEXT, provider_ident TEXT, model TEXT,"
        " body_hash TEXT, embedding BLOB, dim INTEGER);"));
  }
  void store(std::string_view qid, std::string_view hash, const std::string& blob, int dim,
             std::string_view model = "m") {
    auto st = db->prepare("INSERT INTO question_embeddings VALUES (?1, 'p', ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st->bind_text(1, qid));
    ASSERT_TRUE(st->bind_text(2, model));
    ASSERT_TRUE(st->bind_text(3, hash));
    ASSERT_TRUE(st->bind_blob(4, blob));
    ASSERT_TRUE(st->bind_int(5, dim));
    ASSERT_TRUE(st->execute());
  }
  static std::string floats_le(std::vector<float> v) {
    std::string out;
    for (float f : v) {
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    return out;
  }
  std::optional<Connection> db;
};

TEST_F(SemanticDedupTest, HashesTrimmedBodiesAndAttachesCachedVectors) {
  const std::string hash_ab = fnv1a64_hex("题目 A");
  store("q1", hash_ab, floats_le({1.5f, -2.0f}), 2);
  store("q1", hash_ab, floats_le({9.0f}), 1, "other-model");
  auto r = semantic_dedup_body_hashes(
      {{"q1", "\u3000 题目 A \n"}, {"q2", " \t\u3000"}, {"q1", "题目 A"}}, *db, "p", "m");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (PreparedQuestion{"q1", "题目 A", hash_ab, std::vector<float>{1.5f, -2.0f}}));
  EXPECT_EQ((*r)[1], (PreparedQuestion{"q2", "", "cbf29ce484222325", std::nullopt}));
  EXPECT_EQ((*r)[2].embedding, (*r)[0].embedding);
  EXPECT_TRUE(semantic_dedup_body_hashes({}, *db, "p", "m").value().empty());
}

TEST_F(SemanticDedupTest, WrongBlobSizeStopsTheWholeList) {
  store("q2", fnv1a64_hex("b"), std::string(7, '\0'), 2);
  auto r = semantic_dedup_body_hashes({{"q1", "a"}, {"q2", "b"}, {"q3", "c"}}, *db, "p", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "embedding BLOB 字节数不匹配：期望 8（dim=2 * 4），实际 7");
}

TEST_F(SemanticDedupTest, DatabaseErrorsPassThrough) {
  ASSERT_TRUE(db->execute_batch("DROP TABLE question_embeddings;"));
  auto r = semantic_dedup_body_hashes({{"q1", "a"}}, *db, "p", "m");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
}

// ---- asset search ----

TEST(AssetSearch, RegularFilesInExtensionOrder) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  const std::vector<std::string> exts = {"png", "jpg", "jpeg", "pdf"};
  touch(d / "a.jpg");
  touch(d / "a.png");
  fs::create_directories(d / "b.png");  // a folder does not count
  touch(d / "target.bin");
  fs::create_symlink(d / "target.bin", d / "b.jpg");   // a link to a file counts
  fs::create_symlink(d / "missing.bin", d / "b.pdf");  // a dangling link does not
  touch(d / "figs" / "c.jpeg");

  struct Case {
    std::string stem;
    std::vector<fs::path> found;
  } cases[] = {
      {"a", {d / "a.png", d / "a.jpg"}},
      {"b", {d / "b.jpg"}},
      {"figs/c", {d / "figs" / "c.jpeg"}},
      {"none", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_asset_with_extension(d, c.stem, exts).rest(), c.found) << c.stem;

  auto search = find_asset_with_extension(d, "a", exts);
  EXPECT_EQ(search.next(), d / "a.png");
  EXPECT_EQ(search.next(), d / "a.jpg");
  EXPECT_EQ(search.next(), std::nullopt);
}

// ---- Excel rows ----

TEST(ExcelRow, DisplayTexts) {
  std::vector<WorksheetCell> row = {
      std::int64_t{-42},
      3.0,
      0.1,
      0.1 + 0.2,
      1e21,
      1e-7,
      -0.0,
      -2.5,
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::infinity(),
      std::string("\u3000题干\n"),
      true,
      false,
      CellDateTime{45292},
      CellDateTime{45292.5},
      CellDateTimeIso{" 2024-01-01T12:00:00 "},
      CellDurationIso{"PT1H"},
      CellError::NotAvailable,
      CellError::Div0,
      CellError::GettingData,
      CellEmpty{},
  };
  std::vector<std::string> expected = {
      "-42",
      "3",
      "0.1",
      "0.30000000000000004",
      "1000000000000000000000",
      "0.0000001",
      "-0",
      "-2.5",
      "NaN",
      "-inf",
      "inf",
      "题干",
      "true",
      "false",
      "45292",
      "45292.5",
      "2024-01-01T12:00:00",
      "PT1H",
      "#N/A",
      "#DIV/0!",
      "#DATA!",
      "",
  };
  EXPECT_EQ(excel_row_cell_texts(row), expected);
}

// ---- fallback models ----

FallbackModel model(std::string m, ProviderKind kind = ProviderKind::open_ai,
                    std::string name = "") {
  return {{kind, std::move(name)}, std::move(m)};
}

TEST(FallbackModels, FirstFailingEntryIsReportedWithItsPosition) {
  struct Case {
    std::vector<FallbackModel> in;
    std::string error;
  } cases[] = {
      {{model("gpt"), model("   "), model("")}, "第 2 条：备用模型的模型名不能为空"},
      {{model("", ProviderKind::custom, " \u3000 ")},
       "第 1 条：备用模型的自定义服务商名称不能为空"},
      {{model("m"), model("m", ProviderKind::custom, "")},
       "第 2 条：备用模型的自定义服务商名称不能为空"},
  };
  for (const Case& c : cases) {
    auto r = map_fallback_model_entries(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(FallbackModels, ModelsTrimmedCustomNamesKept) {
  auto r =
      map_fallback_model_entries({model(" deepseek-chat ", ProviderKind::deep_seek),
                                  model("\tm1\u3000", ProviderKind::custom, " mine "), model("x")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            (std::vector<FallbackModel>{model("deepseek-chat", ProviderKind::deep_seek),
                                        model("m1", ProviderKind::custom, " mine "), model("x")}));
  EXPECT_TRUE(map_fallback_model_entries({}).value().empty());
}

}  // namespace
}  // namespace kovrin::app
