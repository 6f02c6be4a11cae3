#include "app/rest_api/tokens.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/sqlite_util/token_store.hpp"
#include "base/digest.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using K = RestTokenLookup::Kind;

// Another program on the store: Python's sqlite3 module in a process of its own, which runs one
// statement per line it is given with SQLite's defaults (no journal mode of its own choosing)
// and keeps its connection open until it is closed.
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& db) {
    auto in = kovrin::open_pipe(O_CLOEXEC);
    auto out = kovrin::open_pipe(O_CLOEXEC);
    if (!in || !out) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    static const char* script =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "for line in sys.stdin:\n"
        "    try:\n"
        "        row = c.execute(line).fetchone()\n"
        "        print('ok' if row is None else 'ok ' + str(row[0]), flush=True)\n"
        "    except Exception as e:\n"
        "        print('error ' + str(e), flush=True)\n"
        "c.close()\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script, db.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start python3: " << spawned;
      pid_ = -1;
      return;
    }
    to_ = std::move(in->write);
    from_.reset(::fdopen(out->read.release(), "r"));
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() { close(); }

  // Runs one statement there and gives its answer: "ok", "ok <first value>" or "error …".
  std::string run(const std::string& statement) {
    const std::string line = statement + "\n";
    if (!to_ || ::write(to_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "not running";
    char buf[512];
    if (!from_ || !std::fgets(buf, sizeof buf, from_.get())) return "no answer";
    std::string answer(buf);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // Closes its connection and waits for it to end: true when it ended cleanly.
  bool close() {
    if (pid_ < 0) return false;
    to_.reset();
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    from_.reset();
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  pid_t pid_ = -1;
  kovrin::UniqueFd to_;
  std::unique_ptr<std::FILE, FileCloser> from_;
};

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
    EXPECT_TRUE(db) << (db ? "" : db.error());
    if (!db) return "?";
    auto st =
        db->prepare("SELECT coalesce(" + column + ", 'NULL') FROM rest_api_tokens WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_int(1, id));
    if (!st) return "?";
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return "?";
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

// Another program may leave the store in WAL mode, where a commit does not move the change
// counter in the file's header. Whatever mode another program left it in, and whether it keeps
// its connection open meanwhile or the table writes its last uses in between, a revocation is
// seen by the very next lookup, and the store stays usable by this program's commands.
TEST_F(RestTokens, ARevocationIsSeenWhateverJournalModeAnotherProgramLeft) {
  const fs::path store = config.path() / std::string(kRestApiTokensFile);
  const auto revoke = [](const Made& m) {
    return "UPDATE rest_api_tokens SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = " +
           std::to_string(m.id);
  };
  struct Case {
    std::string what;
    // Revokes `victim`; `t` is the table, `bystander` a token that stays live and `fresh` one
    // that is not used before.
    std::function<void(RestTokenTable& t, const Made& victim, const Made& bystander,
                       const Made& fresh)>
        revoke;
  } cases[] = {
      {"switched to WAL, revoked and closed",
       [&](RestTokenTable&, const Made& victim, const Made&, const Made&) {
         OtherProgram p(store);
         EXPECT_EQ(p.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_EQ(p.run(revoke(victim)), "ok");
         EXPECT_TRUE(p.close());
       }},
      {"switched to WAL and reading, a lookup while it is open, then revoked and closed",
       [&](RestTokenTable& t, const Made& victim, const Made& bystander, const Made&) {
         OtherProgram p(store);
         EXPECT_EQ(p.run("PRAGMA journal_mode=WAL"), "ok wal");
         // A read opens the log, which it keeps open with its connection.
         EXPECT_EQ(p.run("SELECT count(*) FROM rest_api_tokens"), "ok 3");
         // While the other program has it open in WAL mode, the store cannot be put back in
         // its own mode, as every connection of this program puts it: the lookup finds it
         // unavailable rather than answering from rows it cannot watch.
         EXPECT_EQ(t.lookup(bystander.token).kind, K::store_unavailable);
         EXPECT_EQ(p.run(revoke(victim)), "ok");
         EXPECT_NE(t.lookup(victim.token).kind, K::found);
         EXPECT_TRUE(p.close());
       }},
      {"switched to WAL, a lookup, then revoked and closed",
       [&](RestTokenTable& t, const Made& victim, const Made& bystander, const Made&) {
         OtherProgram p(store);
         EXPECT_EQ(p.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_EQ(t.lookup(bystander.token).kind, K::found);
         EXPECT_EQ(p.run(revoke(victim)), "ok");
         EXPECT_TRUE(p.close());
       }},
      {"left in WAL mode, a lookup, then revoked by another program",
       [&](RestTokenTable& t, const Made& victim, const Made& bystander, const Made&) {
         OtherProgram wal(store);
         EXPECT_EQ(wal.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_TRUE(wal.close());
         EXPECT_EQ(t.lookup(bystander.token).kind, K::found);
         OtherProgram p(store);
         EXPECT_EQ(p.run(revoke(victim)), "ok");
         EXPECT_TRUE(p.close());
       }},
      {"left in WAL mode, a lookup, then revoked by the command",
       [&](RestTokenTable& t, const Made& victim, const Made& bystander, const Made&) {
         OtherProgram wal(store);
         EXPECT_EQ(wal.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_TRUE(wal.close());
         EXPECT_EQ(t.lookup(bystander.token).kind, K::found);
         auto revoked = revoke_rest_api_token(config.path(), victim.id);
         EXPECT_TRUE(revoked) << (revoked ? "" : fmt_app_error(revoked.error()));
       }},
      {"left in WAL mode, a lookup, the table's write of last uses, then switched to WAL again "
       "and revoked",
       [&](RestTokenTable& t, const Made& victim, const Made&, const Made& fresh) {
         OtherProgram wal(store);
         EXPECT_EQ(wal.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_TRUE(wal.close());
         EXPECT_EQ(t.lookup(fresh.token).kind, K::found);
         ASSERT_EQ(jobs.size(), 1u);
         run_jobs();
         EXPECT_NE(stored(fresh.id, "last_used_at"), "NULL") << "the use was written";
         OtherProgram p(store);
         EXPECT_EQ(p.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_EQ(p.run(revoke(victim)), "ok");
         EXPECT_TRUE(p.close());
       }},
      {"revoked in WAL mode while the table's write of last uses waits",
       [&](RestTokenTable& t, const Made& victim, const Made&, const Made& fresh) {
         EXPECT_EQ(t.lookup(fresh.token).kind, K::found);
         ASSERT_EQ(jobs.size(), 1u);
         OtherProgram p(store);
         EXPECT_EQ(p.run("PRAGMA journal_mode=WAL"), "ok wal");
         EXPECT_EQ(p.run(revoke(victim)), "ok");
         EXPECT_TRUE(p.close());
         run_jobs();
       }},
  };
  for (const Case& c : cases) {
    fs::remove(store);
    const Made victim = make("victim", "read");
    const Made bystander = make("bystander", "read_write");
    const Made fresh = make("fresh", "read");
    auto t = table();
    ASSERT_EQ(t->lookup(victim.token).kind, K::found) << c.what;
    ASSERT_EQ(t->lookup(bystander.token).kind, K::found) << c.what;
    run_jobs();
    const auto held = t->lookup_if_current(victim.token);
    ASSERT_TRUE(held && held->kind == K::found) << c.what << ": the rows are held";
    c.revoke(*t, victim, bystander, fresh);
    const auto next = t->lookup_if_current(victim.token);
    EXPECT_FALSE(next && next->kind == K::found) << c.what << ": admitted from the rows held";
    EXPECT_EQ(t->lookup(victim.token).kind, K::not_found) << c.what;
    EXPECT_EQ(t->lookup(bystander.token).kind, K::found) << c.what;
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

// A store that another program keeps in WAL mode inside a read transaction cannot be put back
// in this program's journal mode however long the commands retry: each of them says that
// another program holds it and what to do, before SQLite's words, and loses nothing. A store
// that is no database is not someone else's hold and keeps SQLite's words alone.
TEST_F(RestTokens, TheCommandsSayWhenAnotherProgramHoldsTheStore) {
  const fs::path store = config.path() / std::string(kRestApiTokensFile);
  const Made kept = make("kept", "read");
  const std::string held = "另一个程序正占用 token 存储，请关闭它或稍后重试：设置 PRAGMA 失败（" +
                           std::string(kRestApiTokensFile) + "）：database is locked";
  const auto commands = [&] {
    std::vector<std::pair<std::string, std::optional<AppError>>> out;
    auto created = create_rest_api_token(config.path(), "new", "read");
    out.emplace_back("create", created ? std::nullopt : std::optional(created.error()));
    auto listed = list_rest_api_tokens(config.path());
    out.emplace_back("list", listed ? std::nullopt : std::optional(listed.error()));
    auto revoked = revoke_rest_api_token(config.path(), kept.id);
    out.emplace_back("revoke", revoked ? std::nullopt : std::optional(revoked.error()));
    return out;
  };
  {
    OtherProgram p(store);
    ASSERT_EQ(p.run("PRAGMA journal_mode=WAL"), "ok wal");
    ASSERT_EQ(p.run("BEGIN"), "ok");
    ASSERT_EQ(p.run("SELECT count(*) FROM rest_api_tokens"), "ok 1");
    for (const auto& [what, error] : commands()) {
      ASSERT_TRUE(error) << what << " went through a held store";
      EXPECT_EQ(app_error_code(*error), "E-CMD-IO") << what;
      EXPECT_EQ(app_error_detail(*error), held) << what;
    }
    EXPECT_EQ(p.run("COMMIT"), "ok");
    EXPECT_TRUE(p.close());
  }
  // Once the other program has gone, the store is whole and the commands work again.
  auto listed = list_rest_api_tokens(config.path());
  ASSERT_TRUE(listed) << fmt_app_error(listed.error());
  ASSERT_EQ(listed->as_array().size(), 1u);
  EXPECT_EQ(listed->as_array()[0].find("name")->as_string(), "kept");
  for (const auto& [what, error] : commands())
    EXPECT_FALSE(error) << what << ": " << fmt_app_error(*error);

  fs::remove(store);
  kovrin::testing::write_file(store, std::string(4096, 'x'));
  for (const auto& [what, error] : commands()) {
    ASSERT_TRUE(error) << what;
    EXPECT_EQ(app_error_detail(*error),
              "设置 PRAGMA 失败（" + std::string(kRestApiTokensFile) + "）：file is not a database")
        << what;
  }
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
