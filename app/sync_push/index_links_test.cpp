// The push's snapshot of the library's question files, with the library's index held as the
// desktop holds it: a question file that is the index or one of its journals under that name
// is refused unread, reported as unreadable and sent nowhere. A read of the index through a
// descriptor of our own, closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <string>

#include "app/db/testing/held_database.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/push.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using test_support::describe;
using test_support::HeldDatabase;
using test_support::holds_database_bytes;
using test_support::kEveryPlant;
using test_support::Plant;
using test_support::PlantedAs;
using test_support::SyncFixture;

std::string refusal(const Plant& p) {
  return p.as == PlantedAs::link ? "是符号链接，拒绝打开"
                                 : "是数据库文件或数据库的日志文件，拒绝打开";
}

TEST(PushBesideTheIndex, AQuestionFileThatIsTheIndexIsReportedAndNeverSent) {
  SyncFixture f;
  HeldDatabase held(f.root() / ".index" / "lib.db");
  ASSERT_TRUE(held.locks_seen_by_another_process());
  f.write_question("kdb00002", SyncFixture::question_text("kdb00002", "别的题"));
  auto db = f.db();
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, f.root() / "items/kdb00001.q/source.kvq");
    auto snap = collect_local_questions(f.root());
    ASSERT_TRUE(snap.has_value()) << fmt_app_error(snap.error());
    ASSERT_EQ(snap->questions.size(), 1u);
    EXPECT_EQ(snap->questions[0].local_qid, "kdb00002");
    ASSERT_EQ(snap->unreadable.size(), 1u);
    EXPECT_EQ(snap->unreadable[0].local_qid, "kdb00001");
    EXPECT_EQ(snap->unreadable[0].reason, refusal(p));
    EXPECT_TRUE(held.locks_seen_by_another_process());

    auto pushed = build_push_bundle(f.client(), f.uuid, f.device, f.root(), db);
    ASSERT_TRUE(pushed.has_value()) << fmt_app_error(pushed.error());
    ASSERT_EQ(pushed->unreadable.size(), 1u);
    EXPECT_EQ(pushed->unreadable[0].reason, refusal(p));
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
  EXPECT_EQ(f.cloud_questions(),
            (std::map<std::string, std::string>{
                {"kdb00002", SyncFixture::question_text("kdb00002", "别的题")}}));
  const std::string sent = json::to_text(f.cloud.requests()).value();
  EXPECT_FALSE(holds_database_bytes(sent));
}

}  // namespace
}  // namespace kovrin::app
