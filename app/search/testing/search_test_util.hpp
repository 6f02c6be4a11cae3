// Test helpers for the search tests: a library folder with an open index filled through the
// index's own re-indexing, file modification times, deletion marks and statement tracing (the
// index's StatementTrace).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/index/queries.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/index/testing/statement_trace.hpp"
#include "app/search/browse_query.hpp"
#include "app/search/query_builder.hpp"

namespace kovrin::app::searchtest {

using testutil::question;

// The library-relative file of a question id.
inline std::string key_of(std::string_view id) {
  return "items/" + std::string(id) + ".q/source.kvq";
}

class SearchFixture : public testutil::IndexFixture {
 protected:
  // Writes the question file of `id`, sets its modification time and re-indexes it.
  void add(std::string_view id, const std::vector<std::string>& meta, std::string_view body,
           std::int64_t mtime = 1000, std::optional<std::string> file_key = std::nullopt) {
    std::vector<std::string> lines{"id: " + std::string(id)};
    lines.insert(lines.end(), meta.begin(), meta.end());
    const std::string text = question(lines, body);
    const std::string key = file_key.value_or(key_of(id));
    const auto path = dir.path() / key;
    testutil::write_file(path, text);
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto r = reindex(key, text);
    ASSERT_TRUE(r.has_value()) << r.error();
    keys.push_back(key);
  }

  // Marks the files of `ids` deleted, the way a scan that no longer sees them does.
  void tombstone(const std::vector<std::string>& ids) {
    std::unordered_set<std::string> gone;
    for (const auto& id : ids) gone.insert(key_of(id));
    std::vector<std::string> seen;
    for (const auto& k : keys)
      if (!gone.contains(k)) seen.push_back(k);
    auto r = tombstone_files(*index, seen, gone);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // The ids of a request given as JSON text.
  std::vector<std::string> ids(std::string_view request) {
    auto q = read_browse_query_text(request);
    EXPECT_TRUE(q.has_value()) << request << ": " << q.error();
    if (!q) return {};
    auto r = search_questions(*index, *q);
    EXPECT_TRUE(r.has_value()) << request << ": " << r.error();
    return r.value_or(std::vector<std::string>{});
  }

  std::vector<std::string> keys;
};

using testutil::StatementTrace;

}  // namespace kovrin::app::searchtest
