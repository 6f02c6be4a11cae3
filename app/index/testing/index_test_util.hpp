// Test helpers for the index tests: a library folder with an open index, file writing, and
// one-value queries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/storage.hpp"
#include "app/index/testing/index_conn.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testutil {

using kovrin::testing::read_file;
using kovrin::testing::write_file;

// The first column of the first row as text (NULL as "<null>"), or "<none>" without a row.
inline std::string value(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().message;
    return "<error>";
  }
  auto row = st->step();
  if (!row) {
    ADD_FAILURE() << sql << ": " << row.error().message;
    return "<error>";
  }
  if (!*row) return "<none>";
  switch (st->column_type(0)) {
    case ColumnType::Null:
      return "<null>";
    case ColumnType::Integer:
      return std::to_string(*st->read_int(0));
    case ColumnType::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", *st->read_float(0));
      return buf;
    }
    case ColumnType::Text:
      return *st->read_text(0);
    case ColumnType::Blob:
      return *st->read_blob(0);
  }
  return "<error>";
}

// Every row of a one-column query, each value as `value` reads it.
inline std::vector<std::string> column(Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().message;
    return out;
  }
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->column_type(0) == ColumnType::Null      ? "<null>"
                  : st->column_type(0) == ColumnType::Integer ? std::to_string(*st->read_int(0))
                                                              : *st->read_text(0));
  }
  return out;
}

// One line per column ("name type notnull default pk"), per index ("index name: columns") and
// per full-text table ("fts5(arguments)"), sorted by table: the structure `.schema` shows.
inline std::map<std::string, std::vector<std::string>> schema_of(Connection& conn) {
  std::map<std::string, std::vector<std::string>> out;
  const std::vector<std::string> virtuals =
      column(conn, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'");
  auto is_shadow = [&](const std::string& name) {
    for (const std::string& v : virtuals)
      for (const char* suffix : {"_data", "_idx", "_content", "_docsize", "_config"})
        if (name == v + suffix) return true;
    return false;
  };
  for (const std::string& table :
       column(conn, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    if (is_shadow(table)) continue;
    auto& lines = out[table];
    std::string sql;
    {
      auto q = conn.prepare("SELECT sql FROM sqlite_master WHERE name=?1");
      (void)q->bind_text(1, table);
      if (*q->step()) sql = *q->read_text(0);
    }
    if (sql.find("VIRTUAL TABLE") != std::string::npos) {
      std::string args = sql.substr(sql.find("fts5("));
      std::erase(args, '"');
      lines.push_back(args);
      continue;
    }
    auto st =
        conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    EXPECT_TRUE(st.has_value());
    (void)st->bind_text(1, table);
    while (*st->step()) {
      std::string line =
          *st->read_text(0) + " " + *st->read_text(1) + " " + std::to_string(*st->read_int(2)) +
          " " + st->read_opt_text(3)->value_or("-") + " " + std::to_string(*st->read_int(4));
      lines.push_back(line);
    }
    auto ix = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL "
        "ORDER BY name");
    (void)ix->bind_text(1, table);
    while (*ix->step()) {
      std::string name = *ix->read_text(0);
      std::string cols;
      auto ic = conn.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
      (void)ic->bind_text(1, name);
      while (*ic->step()) cols += (cols.empty() ? "" : ",") + *ic->read_text(0);
      lines.push_back("index " + name + ": " + cols);
    }
  }
  return out;
}

inline void exec(Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

inline LibIndex open_or_die(const std::filesystem::path& root) {
  auto idx = open_library_index(root);
  if (!idx) throw std::runtime_error(idx.error().message);
  return std::move(*idx);
}

// A question source with a META block of the given lines ("key: value", without "%% ").
inline std::string question(const std::vector<std::string>& meta, std::string_view body) {
  std::string s = "%%KOVRIN-META v=0.1\n";
  for (const auto& m : meta) s += "%% " + m + "\n";
  s += "%%END-META\n";
  s += body;
  return s;
}

// Records log records of level Warn and above while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ = set_log_sink([this](const LogRecord& r) {
      if (r.level >= LogLevel::Warn) records.push_back(r);
    });
  }
  ~LogCapture() { set_log_sink(std::move(prev_)); }
  std::vector<LogRecord> records;

 private:
  LogSink prev_;
};

// A library folder with its open index and a helper that writes and indexes one file.
class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override { index.emplace(open_or_die(dir.path())); }
  Connection& conn() { return testing_conn(*index); }

  // Writes `content` at `key` below the root and re-indexes it as the scan does.
  std::expected<bool, IndexError> put(std::string_view key, std::string_view content) {
    auto path = dir.path() / std::filesystem::path(key);
    write_file(path, content);
    return reindex(key, content);
  }
  std::expected<bool, IndexError> reindex(std::string_view key, std::string_view content) {
    std::vector<std::string> texts;
    push_if_question_source(content, texts);
    return reindex_file(conn(), dir.path() / std::filesystem::path(key), key, content, texts);
  }

  testing::TempDir dir;
  std::optional<LibIndex> index;
};

}  // namespace kovrin::app::testutil
