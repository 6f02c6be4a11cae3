// The side-by-side texts of a cloud drive's conflict copy, with the library's index held as the
// desktop holds it: a copy, or the question file it is compared with, that is the index or one
// of its journals under that name is refused unread. A read of the index through a descriptor
// of our own, closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/drive_conflicts/conflict_listing.hpp"
#include "app/index/testing/held_index.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::holds_database_bytes;
using test_support::kEveryPlant;
using test_support::Plant;
using test_support::PlantedAs;
using testing::question_source;

constexpr std::string_view kCopy = "items/kdb00001.q/source (冲突副本).kvq";

class ConflictCopiesBesideTheIndex : public testing::QuestionLibrary {};

TEST_F(ConflictCopiesBesideTheIndex, ACopyThatIsTheIndexIsRefusedUnread) {
  const std::string mine = question_source("kdb00001");
  put("kdb00001", mine);
  scan();
  auto held = test_support::HeldDatabase::index_of(root);
  ASSERT_TRUE(held.locks_seen_by_another_process());
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, root / kCopy);
    auto reply = get_conflict(state, kCopy);
    ASSERT_FALSE(reply.has_value());
    const std::string said = fmt_app_error(reply.error());
    // A link is refused by the path's guard before anything is opened; a second name of the
    // index by what it is.
    EXPECT_EQ(said, p.as == PlantedAs::link ? "E-CMD-IO: 路径包含符号链接：" + std::string(kCopy)
                                            : "E-CMD-IO: 读副本失败 " + std::string(kCopy) +
                                                  "：是数据库文件或数据库的日志文件，拒绝打开");
    EXPECT_FALSE(holds_database_bytes(said));
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
}

// The canonical file the copy is compared with became the index: the copy's text is shown and
// the other side is left empty, as for any file that cannot be read.
TEST_F(ConflictCopiesBesideTheIndex, AQuestionFileThatIsTheIndexIsShownAsUnreadable) {
  put("kdb00001", question_source("kdb00001"));
  scan();
  auto held = test_support::HeldDatabase::index_of(root);
  const std::string theirs = question_source("kdb00001", "副本");
  kovrin::testing::write_file(root / kCopy, theirs);
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, root / testing::item_path("kdb00001"));
    auto reply = get_conflict(state, kCopy);
    ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
    std::string expected = R"({"mine":null,"theirs":)";
    json::append_quoted(expected, theirs);
    expected += "}";
    EXPECT_EQ(json::to_text(*reply).value(), expected);
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
}

}  // namespace
}  // namespace kovrin::app
