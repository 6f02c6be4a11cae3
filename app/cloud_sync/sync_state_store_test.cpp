/*
 * Exercises the record functions on a database made by open_sync_db in a temporary directory, so
 * the constraints and column types are those of the real schema. Each test starts from a fresh
 * database, writes through the functions or by raw SQL where they could not produce the state
 * needed, and reads back. Both the exact error prefixes and what remains in the tables after a
 * failure are checked.
 */
#include "app/cloud_sync/sync_state_store.hpp"

#include <gtest/gtest.h>

#include "app/cloud_sync/sync_db.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

class SyncStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host supplies two callbacks: one gives the temporary directory, the other the fixed
    // string "d".
    SyncDbHost host{[this]() -> std::expected<fs::path, std::string> { return dir.path(); },
                    []() -> std::expected<std::string, AppError> { return std::string("d"); }};
    auto c = open_sync_db(host, "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(c);
    db.emplace(std::move(*c));
  }
  kovrin::testing::TempDir dir;
  // Declared after dir so that it is destroyed first: the connection closes before the directory
  // holding its file is removed.
  std::optional<Connection> db;
};

TEST_F(SyncStateStoreTest, RowsComeBackByLocalQidAndUpsertReplaces) {
  EXPECT_EQ(sync_state_list_all(*db)->size(), 0u);
  // Local id "b" goes in before "a", so finding "a" first below shows the sorting and not the
  // insertion order.
  ASSERT_TRUE(sync_state_upsert(*db, {"c2", "b", "items/b.q/source.kvq", "h2", 2, 20}));
  ASSERT_TRUE(sync_state_upsert(*db, {"c1", "a", "items/a.q/source.kvq", "h1", 1, 10}));
  auto all = sync_state_list_all(*db);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].local_qid, "a");
  // Same cloud_uuid, new local id: c1 moves from "a" to "a2". The lookup by "a" must then find
  // nothing, which shows the row was replaced and not added.
  ASSERT_TRUE(sync_state_upsert(*db, {"c1", "a2", "items/a2.q/source.kvq", "h9", -3, 11}));
  EXPECT_EQ(**sync_state_by_cloud_uuid(*db, "c1"),
            (SyncStateRow{"c1", "a2", "items/a2.q/source.kvq", "h9", -3, 11}));
  EXPECT_EQ(*sync_state_by_local_qid(*db, "a"), std::nullopt);
  EXPECT_EQ(*sync_state_by_cloud_uuid(*db, "nope"), std::nullopt);
  // A local id held by another row is refused and nothing changes.
  auto taken = sync_state_upsert(*db, {"c3", "b", "x", "h", 0, 0});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("写 sync_state 失败：UNIQUE constraint failed"))
      << taken.error();
  EXPECT_EQ(sync_state_list_all(*db)->size(), 2u);
  ASSERT_TRUE(refresh_sync_state_synced_at(*db, "c2", 99));
  // No row has this id; the refresh succeeds without changing anything.
  ASSERT_TRUE(refresh_sync_state_synced_at(*db, "nope", 99));
  EXPECT_EQ((*sync_state_by_local_qid(*db, "b"))->synced_at, 99);
  ASSERT_TRUE(delete_sync_state_row(*db, "c2"));
  ASSERT_TRUE(delete_sync_tombstone_row(*db, "c2"));
  EXPECT_EQ(sync_state_list_all(*db)->size(), 1u);
}

TEST_F(SyncStateStoreTest, AWrongColumnTypeFailsTheRead) {
  // The text 'x' cannot be converted to a number, so it stays text in base_rev. The two reads then
  // fail under different prefixes, one for the list and one for the single lookup.
  ASSERT_TRUE(db->execute_batch("INSERT INTO sync_state VALUES ('c', 'q', 'p', 'h', 'x', 1)"));
  auto all = sync_state_list_all(*db);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().starts_with("读 sync_state 行失败：")) << all.error();
  auto one = sync_state_by_cloud_uuid(*db, "c");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().starts_with("读 sync_state 失败：")) << one.error();
}

TEST_F(SyncStateStoreTest, MetaValuesAndMediaKeys) {
  EXPECT_EQ(*sync_meta_get(*db, "absent"), std::nullopt);
  ASSERT_TRUE(db->execute_batch("INSERT INTO sync_meta VALUES ('null', NULL)"));
  auto null = sync_meta_get(*db, "null");
  ASSERT_FALSE(null);
  EXPECT_TRUE(null.error().starts_with("读 sync_meta 失败：")) << null.error();
  ASSERT_TRUE(set_media_snapshot_meta(*db, "q1", "[]"));
  EXPECT_EQ(*sync_meta_get(*db, "media_snapshot:q1"), "[]");
  EXPECT_FALSE(*is_media_sync_blocked(*db, "q1"));
  // An empty value still blocks, since the key's existence is what counts.
  ASSERT_TRUE(sync_meta_set(*db, "media_sync_blocked:q1", ""));
  EXPECT_TRUE(*is_media_sync_blocked(*db, "q1"));
  ASSERT_TRUE(set_media_sync_blocked(*db, "q1", false));
  EXPECT_FALSE(*is_media_sync_blocked(*db, "q1"));
  // The key is already gone here; clearing it twice is no failure.
  ASSERT_TRUE(set_media_sync_blocked(*db, "q1", false));
  ASSERT_TRUE(set_media_sync_blocked(*db, "q2", true));
  EXPECT_EQ(*sync_meta_get(*db, "media_sync_blocked:q2"), "1");
}

TEST_F(SyncStateStoreTest, TheGraphBindingIsMadeOnceAndNeverMoved) {
  EXPECT_EQ(bind_knowledge_graph(*db, "  ", "s").error(), "知识图谱绑定参数无效");
  // U+3000 is the ideographic space, which trim must treat as blank too.
  EXPECT_EQ(bind_knowledge_graph(*db, "o", "\u3000").error(), "知识图谱绑定参数无效");
  EXPECT_EQ(*graph_binding_get(*db), std::nullopt);
  ASSERT_TRUE(bind_knowledge_graph(*db, "o", "s"));
  // Moves the cursor off its starting 0, so that binding again would be caught if it set the
  // cursor back.
  ASSERT_TRUE(db->execute_batch("UPDATE graph_binding SET graph_rev = 42"));
  ASSERT_TRUE(bind_knowledge_graph(*db, "o", "s"));
  EXPECT_EQ(**graph_binding_get(*db), (GraphBinding{"o", "s", 42}));
  // The trailing space makes this a different subject: it is not blank, and the comparison is
  // exact.
  EXPECT_EQ(bind_knowledge_graph(*db, "o", "s ").error(),
            "既有同步库已绑定其它组织或学科，请先解除同步");
  EXPECT_EQ(bind_knowledge_graph(*db, "o2", "s").error(),
            "既有同步库已绑定其它组织或学科，请先解除同步");
  EXPECT_EQ(**graph_binding_get(*db), (GraphBinding{"o", "s", 42}));
}

// The reset takes the keys that begin with the two prefixes, byte for byte: "_" is no
// wildcard and case counts.
TEST_F(SyncStateStoreTest, AResetTakesOnlyTheMediaKeysByTheirExactPrefix) {
  const char* gone[] = {"media_snapshot:q1", "media_sync_blocked:q1",
                        "media_snapshot:", "media_sync_blocked:a_b%"};
  // The names with X would match a LIKE pattern, where "_" stands for one character, and the
  // capitalised ones would match because LIKE ignores ASCII case. The last key holds the prefix,
  // but not at its start.
  const char* kept[] = {"mediaXsnapshot:q1",           "media_snapshotXq1",
                        "mediaXsyncXblocked:q1",       "MEDIA_SNAPSHOT:q1",
                        "Media_Sync_Blocked:q1",       "last_pull_rev",
                        "cloud_sync.deletion_breaker", "xmedia_snapshot:q1"};
  for (const char* k : gone) ASSERT_TRUE(sync_meta_set(*db, k, "v")) << k;
  for (const char* k : kept) ASSERT_TRUE(sync_meta_set(*db, k, "v")) << k;
  ASSERT_TRUE(reset_device_sync_state(*db));
  for (const char* k : gone) EXPECT_EQ(*sync_meta_get(*db, k), std::nullopt) << k;
  for (const char* k : kept) EXPECT_EQ(*sync_meta_get(*db, k), "v") << k;
}

TEST_F(SyncStateStoreTest, AResetStopsAtItsFirstFailure) {
  ASSERT_TRUE(sync_state_upsert(*db, {"c1", "a", "p", "h", 1, 1}));
  ASSERT_TRUE(set_media_snapshot_meta(*db, "a", "[]"));
  // Without this table the third step fails, after sync_state and the media keys have been
  // emptied.
  ASSERT_TRUE(db->execute_batch("DROP TABLE graph_conflict"));
  auto r = reset_device_sync_state(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "清空知识图谱设备状态失败：no such table: graph_conflict");
  // What went before the failing step stays gone.
  EXPECT_EQ(sync_state_list_all(*db)->size(), 0u);
  EXPECT_EQ(*sync_meta_get(*db, "media_snapshot:a"), std::nullopt);
}

}  // namespace
}  // namespace kovrin::app
