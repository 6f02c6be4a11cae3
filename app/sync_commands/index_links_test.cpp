// The sync status reads every question file of the library, with the library's index held as
// the desktop holds it: a question file that is the index or one of its journals under that
// name is listed as unreadable, with why, and read nowhere. A read of the index through a
// descriptor of our own, closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <string>

#include "app/db/testing/held_database.hpp"
#include "app/sync_commands/sync_status.hpp"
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

TEST(SyncStatusBesideTheIndex, AQuestionFileThatIsTheIndexIsListedAsUnreadable) {
  SyncFixture f;
  HeldDatabase held(f.root() / ".index" / "lib.db");
  ASSERT_TRUE(held.locks_seen_by_another_process());
  f.write_question("kdb00002", SyncFixture::question_text("kdb00002", "别的题"));
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, f.root() / "items/kdb00001.q/source.kvq");
    auto status = cloud_sync_status(f.host(), f.root().string());
    ASSERT_TRUE(status.has_value()) << fmt_app_error(status.error());
    const std::string text = json::to_text(*status).value();
    const std::string why = p.as == PlantedAs::link ? "是符号链接，拒绝打开"
                                                    : "是数据库文件或数据库的日志文件，拒绝打开";
    EXPECT_NE(text.find(R"("pendingCount":1,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("unreadable":[{"localQid":"kdb00001","reason":")" + why + "\"}]"),
              std::string::npos)
        << text;
    EXPECT_FALSE(holds_database_bytes(text));
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
}

}  // namespace
}  // namespace kovrin::app
