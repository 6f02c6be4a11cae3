// Statement tracing for tests of code that runs SQL on an index connection: the text of every
// statement the connection starts while the trace is alive.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/db/sqlite.hpp"

namespace kovrin::app::testutil {

// Records the text of every statement the connection starts while alive.
class StatementTrace {
 public:
  explicit StatementTrace(Connection& conn) : db_(conn.raw()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::on_trace, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<std::string> statements;

 private:
  static int on_trace(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementTrace*>(self)->statements.emplace_back(sql ? sql : "");
    return 0;
  }
  sqlite3* db_;
};

}  // namespace kovrin::app::testutil
