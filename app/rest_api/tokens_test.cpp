#include "app/rest_api/tokens.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/sqlite_util/token_store.hpp"
#include "base/digest.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using K = RestTokenLookup::Kind;

class RestTokens : public ::testing::Test {
 protected:
  // A table whose jobs wait here until the test runs them.
  std::shared_ptr<RestTokenTable> table() {
    return std::make_shared<RestTokenTable>(
        config.path(), [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
  }
  void run_jobs() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.erase(jobs.begin());
      job();
    }
  }
  struct Made {
    std::int64_t id;
    std::string token;
  };
  Made make(const std::string& name, const std::string& scope) {
    auto made = create_rest_api_token(config.path(), name, scope);
    EXPECT_TRUE(made);
    return {made->find("id")->as_int(), made->find("token")->as_string()};
  }
  // The stored column of the token `id`: "NULL" or its text.
  std::string stored(std::int64_t id, const std::string& column) {
    auto db = open_rest_api_tokens_db(config.path());
    EXPECT_TRUE(db);
    auto st =
        db->prepare("SELECT coalesce(" + column + ", 'NULL') FROM rest_api_tokens WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_int(1, id));
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->read_text(0).value_or("?");
  }
  void sql(const std::string& statement) {
    auto db = open_rest_api_tokens_db(config.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(statement));
  }

  kovrin::testing::TempDir config;
  std::vector<std::function<void()>> jobs;
};

// A lookup writes nothing itself: the use waits for the table's job, which writes it as the
// store always held it; a second use within the same second queues nothing more.
TEST_F(RestTokens, ALookupLeavesItsLastUseToTheBatchJob) {
  const Made reader = make("reader", "read");
  const Made writer = make("writer", "read_write");
  auto t = table();
  // A use holds the time of its lookup, which the job writes later.
  const std::string before = now_utc_seconds_text();
  const RestTokenLookup first = t->lookup(reader.token);
  EXPECT_EQ(first.kind, K::found);
  EXPECT_EQ(first.name, "reader");
  EXPECT_EQ(first.scope, RestApiScope::Read);
  const RestTokenLookup second = t->lookup(writer.token);
  EXPECT_EQ(second.kind, K::found);
  EXPECT_EQ(second.scope, RestApiScope::ReadWrite);
  EXPECT_EQ(stored(reader.id, "last_used_at"), "NULL");
  EXPECT_EQ(stored(writer.id, "last_used_at"), "NULL");
  ASSERT_EQ(jobs.size(), 1u);  // one job for both uses
  run_jobs();
  const std::string after = now_utc_seconds_text();
  for (const Made& m : {reader, writer}) {
    const std::string at = stored(m.id, "last_used_at");
    EXPECT_TRUE(at >= before && at <= after) << at;
  }
  // The rows hold the uses the table wrote; the same second queues no job.
  const std::string at = stored(reader.id, "last_used_at");
  if (now_utc_seconds_text() == at) {
    EXPECT_EQ(t->lookup(reader.token).kind, K::found);
    EXPECT_TRUE(jobs.empty());
  }
}

// Once the rows are read, a lookup of an unchanged store is answered from memory; any change of
// the store makes the table read it again first.
TEST_F(RestTokens, EveryChangeOfTheStoreIsReadBeforeTheNextAnswer) {
  const fs::path store = config.path() / std::string(kRestApiTokensFile);
  struct Case {
    std::string what;
    std::function<std::string(const Made&)> change;  // gives the token to look up afterwards
    K want;
  } cases[] = {
      {"revoked by the command",
       [&](const Made& m) {
         EXPECT_TRUE(revoke_rest_api_token(config.path(), m.id));
         return m.token;
       },
       K::not_found},
      {"revoked by another connection",
       [&](const Made& m) {
         sql("UPDATE rest_api_tokens SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = " +
             std::to_string(m.id));
         return m.token;
       },
       K::not_found},
      {"its scope changed by another connection",
       [&](const Made& m) {
         sql("UPDATE rest_api_tokens SET scope = 'admin' WHERE id = " + std::to_string(m.id));
         return m.token;
       },
       K::not_found},
      {"a token made by the command", [&](const Made&) { return make("new", "read").token; },
       K::found},
      {"a token made by another connection",
       [&](const Made&) {
         const std::string text(64, 'a');
         sql("INSERT INTO rest_api_tokens (name, token_hash, scope, created_at) VALUES ('x', '" +
             sha256_hex(text) + "', 'read', '2026-01-01T00:00:00Z')");
         return text;
       },
       K::found},
      {"the store deleted",
       [&](const Made& m) {
         fs::remove(store);
         return m.token;
       },
       K::not_found},
      {"the store replaced by one without the token",
       [&](const Made& m) {
         kovrin::testing::TempDir other;
         EXPECT_TRUE(open_rest_api_tokens_db(other.path()));
         fs::rename(other.path() / std::string(kRestApiTokensFile), store);
         return m.token;
       },
       K::not_found},
  };
  for (const Case& c : cases) {
    const Made m = make("client", "read");
    auto t = table();
    EXPECT_FALSE(t->lookup_if_current(m.token)) << c.what << ": nothing is read yet";
    ASSERT_EQ(t->lookup(m.token).kind, K::found) << c.what;
    run_jobs();
    ASSERT_EQ(t->lookup(m.token).kind, K::found) << c.what;  // after its own write
    auto unchanged = t->lookup_if_current(m.token);
    ASSERT_TRUE(unchanged) << c.what << ": an unchanged store is answered from memory";
    EXPECT_EQ(unchanged->kind, K::found) << c.what;
    const std::string token = c.change(m);
    EXPECT_FALSE(t->lookup_if_current(token)) << c.what << ": the change is seen";
    EXPECT_EQ(t->lookup(token).kind, c.want) << c.what;
    run_jobs();
  }
}

// The table's own write of the last uses, which its rows already hold, leaves them current: the
// next lookup is answered from memory instead of reading every stored token again. A change by
// another connection, before that write or after it, is still read first.
TEST_F(RestTokens, TheTablesOwnWriteOfLastUsesKeepsItsRowsWhileAnyOtherChangeIsRead) {
  const struct {
    std::string what;
    bool revoked_before;
    bool revoked_after;
  } cases[] = {
      {"its own write alone", false, false},
      {"revoked by another connection before the write", true, false},
      {"revoked by another connection after the write", false, true},
  };
  for (const auto& c : cases) {
    const Made m = make("client", "read");
    const Made other = make("other", "read");
    auto t = table();
    ASSERT_EQ(t->lookup(m.token).kind, K::found) << c.what;
    ASSERT_EQ(t->lookup(other.token).kind, K::found) << c.what;
    ASSERT_EQ(jobs.size(), 1u) << c.what;
    const std::string revoke =
        "UPDATE rest_api_tokens SET revoked_at = '2026-01-01T00:00:00Z' "
        "WHERE id = " +
        std::to_string(m.id);
    if (c.revoked_before) sql(revoke);
    run_jobs();
    EXPECT_NE(stored(m.id, "last_used_at"), "NULL") << c.what;
    if (c.revoked_after) sql(revoke);
    const auto held = t->lookup_if_current(m.token);
    if (c.revoked_before || c.revoked_after) {
      EXPECT_FALSE(held) << c.what << ": the change is seen";
      EXPECT_EQ(t->lookup(m.token).kind, K::not_found) << c.what;
      EXPECT_EQ(t->lookup(other.token).kind, K::found) << c.what;
    } else {
      ASSERT_TRUE(held) << c.what << ": answered from the rows held";
      EXPECT_EQ(held->kind, K::found) << c.what;
      const auto also = t->lookup_if_current(other.token);
      ASSERT_TRUE(also) << c.what;
      EXPECT_EQ(also->kind, K::found) << c.what;
    }
    run_jobs();
  }
}

// Closing any descriptor of a database file drops every POSIX lock the process holds on it,
// SQLite's among them. A reader in another thread keeps its transaction open while the table
// reads the store again and again: another process must still find the reader's lock there,
// or a writer there could change the file under the reader.
TEST_F(RestTokens, ReadingTheStoreAgainLeavesAnotherConnectionsReadLockHeld) {
  const Made m = make("client", "read");
  auto t = table();
  std::promise<void> reading;
  std::promise<void> finish;
  std::thread reader([&] {
    auto db = open_rest_api_tokens_db(config.path());
    EXPECT_TRUE(db);
    EXPECT_TRUE(db && db->execute_batch("BEGIN; SELECT count(*) FROM rest_api_tokens;"));
    reading.set_value();
    finish.get_future().wait();
    if (db) {
      EXPECT_TRUE(db->execute_batch("COMMIT"));
    }
  });
  reading.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    // Another connection of this process made a token: the table reads the store again.
    internal::rest_token_store_generation().fetch_add(1);
    EXPECT_FALSE(t->lookup_if_current(m.token));
    EXPECT_EQ(t->lookup(m.token).kind, K::found);
  }
  // SQLite's shared lock is a read lock over the 510 bytes after the pending and reserved
  // bytes; a writer's exclusive lock is a write lock over the same bytes.
  const fs::path store = config.path() / std::string(kRestApiTokensFile);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct flock write_lock {};
    write_lock.l_type = F_WRLCK;
    write_lock.l_whence = SEEK_SET;
    write_lock.l_start = 0x40000000 + 2;
    write_lock.l_len = 510;
    if (::fcntl(fd, F_SETLK, &write_lock) == 0) ::_exit(1);  // nothing held it
    ::_exit(errno == EAGAIN || errno == EACCES ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  finish.set_value();
  reader.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another process could take the write lock while the "
                                       "reader's transaction was open";
}

// A row whose scope is neither text is no match, and its use is recorded all the same, as the
// lookup of the store records it.
TEST_F(RestTokens, AnUnknownScopeIsNoMatchButItsUseIsRecorded) {
  const Made m = make("odd", "read");
  sql("UPDATE rest_api_tokens SET scope = 'Read' WHERE id = " + std::to_string(m.id));
  auto t = table();
  EXPECT_EQ(t->lookup(m.token).kind, K::not_found);
  EXPECT_EQ(t->lookup(std::string(64, 'f')).kind, K::not_found);
  run_jobs();
  EXPECT_NE(stored(m.id, "last_used_at"), "NULL");
}

TEST_F(RestTokens, AStoreThatCannotBeOpenedIsUnavailable) {
  const fs::path blocked = config.path() / "file";
  { std::ofstream(blocked) << "x"; }
  auto t = std::make_shared<RestTokenTable>(blocked / "config", [](std::function<void()>) {});
  EXPECT_EQ(t->lookup("x").kind, K::store_unavailable);
  EXPECT_FALSE(t->lookup_if_current("x"));
}

}  // namespace
}  // namespace kovrin::app
