#include "app/search/subject_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/queries.hpp"
#include "app/questions/testing/question_library.hpp"
#include "app/search/query_builder.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using testing::item_path;

// A question of `subject` and `type` whose body holds `body`.
std::string source_of(std::string_view id, std::string_view subject, std::string_view body,
                      std::string_view type = "解答题") {
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) + "\n%% type: " + std::string(type) +
         "\n%% subject: " + std::string(subject) + "\n%%END-META\n\\begin{question}\n" +
         std::string(body) + "\n\\end{question}\n";
}

class SubjectSearch : public testing::QuestionLibrary {
 protected:
  // `n` questions of `subject` whose body mentions 函数, ids "<prefix>-<i>".
  void add(std::string_view prefix, std::string_view subject, int n,
           std::string_view type = "解答题") {
    for (int i = 0; i < n; ++i) {
      const std::string id = std::string(prefix) + "-" + std::to_string(i);
      put(id, source_of(id, subject, "求函数的最小值", type));
    }
  }

  std::vector<std::string> ids(SubjectSearchRequest request) {
    auto raws = search_by_subject(root, request);
    EXPECT_TRUE(raws.has_value()) << raws.error();
    std::vector<std::string> out;
    if (raws) {
      for (const QuestionRaw& q : *raws) out.push_back(q.qid);
    }
    return out;
  }

  // The prefix of each id ("ma" of "ma-3"), in order.
  std::vector<std::string> prefixes(SubjectSearchRequest request) {
    std::vector<std::string> out;
    for (const std::string& id : ids(std::move(request))) out.push_back(id.substr(0, id.find('-')));
    return out;
  }

  static SubjectSearchRequest words(std::string query, std::optional<std::uint64_t> limit = {},
                                    std::optional<std::string> subject = {},
                                    std::optional<std::string> type = {}) {
    return {std::move(query), std::move(subject), std::move(type), limit};
  }
};

using Prefixes = std::vector<std::string>;

TEST_F(SubjectSearch, TheCountIsSpreadOverTheSubjectsMostPopulousFirst) {
  add("ph", "物理", 2);
  add("ma", "数学", 3);
  add("ch", "化学", 1);
  add("bi", "生物", 2);  // ties with 物理 (U+7269), which sorts before 生物 (U+751F)
  put("other", source_of("other", "数学", "与查询无关的题"));
  scan();
  const struct {
    std::optional<std::uint64_t> limit;
    Prefixes want;
  } cases[] = {
      {std::nullopt, {"ma", "ma", "ma", "ph", "ph", "bi", "bi", "ch"}},
      // Three from the first subject are too few for four: the next subject gives the rest.
      {4, {"ma", "ma", "ma", "ph"}},
      {3, {"ma", "ma", "ma"}},
      {6, {"ma", "ma", "ma", "ph", "ph", "bi"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefixes(words("函数", c.limit)), c.want) << c.limit.value_or(999);
  }
}

TEST_F(SubjectSearch, AGivenSubjectIsTheOnlyOneSearched) {
  add("ma", "数学", 3);
  add("ph", "物理", 2);
  scan();
  EXPECT_EQ(prefixes(words("函数", std::nullopt, "物理")), (Prefixes{"ph", "ph"}));
  EXPECT_EQ(prefixes(words("函数", 1, "物理")), (Prefixes{"ph"}));
  EXPECT_EQ(prefixes(words("函数", 0, "物理")), Prefixes{});
  EXPECT_EQ(prefixes(words("函数", std::nullopt, "历史")), Prefixes{});
}

TEST_F(SubjectSearch, TheCountDefaultsToTwentyAndStopsAtAHundred) {
  add("ma", "数学", 120);
  add("ph", "物理", 3);
  scan();
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t count;
  } cases[] = {{std::nullopt, 20}, {100, 100}, {101, 100}, {500, 100}, {UINT64_MAX, 100}};
  for (const auto& c : cases) {
    const auto found = ids(words("函数", c.limit));
    EXPECT_EQ(found.size(), c.count) << c.limit.value_or(0);
    // The first subject filled the answer: the next one was not reached.
    EXPECT_EQ(std::count(found.begin(), found.end(), std::string("ph-0")), 0);
  }
}

TEST_F(SubjectSearch, TheTypeFilterReachesEverySearch) {
  add("ma", "数学", 2);
  add("zm", "数学", 2, "证明题");
  add("zp", "物理", 1, "证明题");
  scan();
  EXPECT_EQ(prefixes(words("函数", std::nullopt, std::nullopt, "证明题")),
            (Prefixes{"zm", "zm", "zp"}));
  EXPECT_EQ(prefixes(words("函数", std::nullopt, "物理", "证明题")), (Prefixes{"zp"}));
}

TEST_F(SubjectSearch, SubjectsAfterTheFiftiethAreNeverSearched) {
  // 51 subjects of one question each: equal counts, so the list is in subject order and "s50"
  // comes last.
  for (int i = 0; i <= 50; ++i) {
    const std::string s = (i < 10 ? "s0" : "s") + std::to_string(i);
    put("q" + s, source_of("q" + s, s, "求函数的最小值"));
  }
  scan();
  const auto found = ids(words("函数", 100));
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found.front(), "qs00");
  EXPECT_EQ(found.back(), "qs49");
  EXPECT_EQ(ids(words("函数", 100, "s50")), std::vector<std::string>{"qs50"});
}

TEST_F(SubjectSearch, AnswersCarryTheStoredSourcesAndLeaveDeletedFilesOut) {
  add("ma", "数学", 2);
  scan();
  std::vector<std::string> seen{item_path("ma-1")};
  ASSERT_TRUE(tombstone_files(index(), seen, {item_path("ma-0")}).has_value());
  auto raws = search_by_subject(root, words("函数"));
  ASSERT_TRUE(raws.has_value()) << raws.error();
  std::string stored = source_of("ma-1", "数学", "求函数的最小值");
  stored.pop_back();  // the index keeps it without its final line break
  EXPECT_EQ(*raws, (std::vector<QuestionRaw>{{"ma-1", stored}}));
}

TEST_F(SubjectSearch, FailuresNameTheStepWithoutACode) {
  add("ma", "数学", 2);
  scan();
  // A query beyond the search's size is refused by the search itself, with or without subject.
  const std::string too_long(kMaxQueryChars + 1, 'x');
  for (const auto& subject : {std::optional<std::string>(), std::optional<std::string>("数学")}) {
    auto r = search_by_subject(root, words(too_long, std::nullopt, subject));
    ASSERT_FALSE(r.has_value()) << subject.value_or("(none)");
    EXPECT_TRUE(r.error().starts_with("搜索失败：")) << r.error();
    EXPECT_GT(r.error().size(), std::string_view("搜索失败：").size());
  }

  kovrin::testing::TempDir other;
  kovrin::testing::write_file(other.path() / "lib", "a file, not a folder");
  auto unopened = search_by_subject(other.path() / "lib", words("函数"));
  ASSERT_FALSE(unopened.has_value());
  EXPECT_TRUE(unopened.error().starts_with("打开题库索引失败：")) << unopened.error();
}

TEST_F(SubjectSearch, AnEmptyLibraryRunsNoSearch) {
  // Without subjects nothing is searched, so even a query the search refuses finds nothing.
  scan();
  const std::string too_long(kMaxQueryChars + 1, 'x');
  EXPECT_EQ(ids(words(too_long)), std::vector<std::string>{});
}

}  // namespace
}  // namespace kovrin::app
