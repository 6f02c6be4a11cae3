/*
 * Exercises the account features and checks both what they return and which requests they send.
 * Where the network is involved, a test queues replies in a local FakeServices, builds a Session
 * over a fake credential store, calls the function and reads back the recorded requests and token
 * grants. The recorded state is shared with the server's threads under one mutex. Request counts
 * matter as much as results, since several cases must end without sending anything. The last
 * avatar test needs a TLS server at a public address, so it reruns itself inside a network
 * namespace.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/account/account_pages.hpp"
#include "app/account/admin_ai_logs.hpp"
#include "app/account/admin_config_fetch.hpp"
#include "app/account/avatar.hpp"
#include "app/account/contribution_client.hpp"
#include "app/account/maker_service.hpp"
#include "app/account/version_text.hpp"
#include "app/account/wechat.hpp"
#include "app/backend_endpoint/backend_endpoint.hpp"
#include "base/build_info.hpp"
#include "base/digest.hpp"
#include "base/hash.hpp"
#include "base/json/reader.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/network_namespace.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/dedup.hpp"

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;
using kovrin::testing::FakeCredentialStore;
constexpr std::string_view kService = "com.kovrin.local";

// One request as the server saw it. The handler fills the members by position, so their order must
// match that list; query is left empty there and set afterwards.
struct Seen {
  std::string method, path, query, authorization, content_type, client_header, body;
  bool has_content_length = false;
};

// Rows build this by position, as in {401, body} or {status, "", "application/json", target}, so
// the order of members matters. What a row leaves out keeps its default: {200, x} is a JSON answer
// without a Location header.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::string location{};  // sent as the Location header when set
};

// The maker's services on 127.0.0.1: every request is recorded; the answer is the next one
// queued for its path, else `fallback`. The token endpoint of the login service is here too,
// answering one rotated access token per grant after `grant_delay`.
class FakeServices {
 public:
  FakeServices() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // Token requests are counted in grants and not added to seen, so the size of requests()
      // counts service calls alone.
      if (req.path == "/oidc/token") {
        int n;
        {
          // The lock covers only the counter and the stored body. The number is copied to n so
          // that the sleep and the reply run unlocked; holding mu through grant_delay would block
          // other requests and the logout test's polling of grants.
          std::lock_guard lock(mu);
          n = ++grants;
          grant_bodies.push_back(req.body);
        }
        std::this_thread::sleep_for(grant_delay);
        // The number of the grant is part of both tokens: the first grant gives "fresh1" and "r1".
        // A later Authorization value therefore shows which grant it came from.
        res.set_content(R"({"access_token":"fresh)" + std::to_string(n) +
                            R"(","refresh_token":"r)" + std::to_string(n) + R"("})",
                        "application/json");
        return;
      }
      Reply reply;
      {
        std::lock_guard lock(mu);
        Seen s{req.method,
               req.path,
               {},
               req.get_header_value("Authorization"),
               req.get_header_value("Content-Type"),
               req.get_header_value("X-Kovrin-Client"),
               req.body,
               req.has_header("Content-Length")};
        // req.path comes without the query, so the query is cut from the raw target, where it is
        // still percent-encoded. "/x?offset=0" gives "offset=0"; without a question mark it stays
        // empty.
        const auto q = req.target.find('?');
        if (q != std::string::npos) s.query = req.target.substr(q + 1);
        seen.push_back(std::move(s));
        // The last reply of a queue is kept and given again, because only a queue of two or more
        // is popped. One queued 401 thus answers both a first attempt and its repeat, and a test
        // that wants a new answer must clear the old one first. A path with nothing queued gets
        // the default Reply, 200 with {}.
        auto& queue = replies[req.path];
        if (!queue.empty()) {
          reply = queue.front();
          if (queue.size() > 1) queue.pop_front();
        }
        // This comes after the queue and wins over it, so the answer can depend on the token:
        // "Bearer at0" may get a 401 while "Bearer fresh1" gets what was queued for the path. A
        // queue of two or more has already moved on by then.
        if (by_token.count(req.get_header_value("Authorization")))
          reply = by_token[req.get_header_value("Authorization")];
      }
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      res.set_content(reply.body, reply.content_type);
    };
    // One handler serves the four methods under a pattern that matches every path, so a request to
    // an unexpected path is recorded too and not lost in a 404 from the library.
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Patch(".*", handle);
    server_.Delete(".*", handle);
    // The system picks a free port, so tests running side by side do not collide. The port is
    // stored before the listening thread starts, and the wait below means that the server is
    // running once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeServices() {
    // stop() makes listen_after_bind() return, which the join waits for. Destroying a std::thread
    // that was not joined would terminate the process.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Adds behind what is already queued for the path. Tests also change replies directly, without
  // the lock, at points where no request is in flight.
  void queue(const std::string& path, Reply r) {
    std::lock_guard lock(mu);
    replies[path].push_back(std::move(r));
  }
  // Returns a copy made under the lock, so a test can look through it while the server goes on
  // recording.
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  // Guards the containers and the grant counter below while the server runs. grant_delay is read
  // without it, so it has to be set before the first request.
  std::mutex mu;
  std::vector<Seen> seen;
  std::map<std::string, std::deque<Reply>> replies;
  std::map<std::string, Reply> by_token;  // answer for an Authorization value, overrides
  int grants = 0;
  std::vector<std::string> grant_bodies;
  std::chrono::milliseconds grant_delay{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A signed-in session over a fake store: access token "at0" and refresh token "r0", or only the
// refresh token when nullopt is given. The store is declared first because the session is
// constructed with it. The tokens are put in afterwards, in the constructor's body, so the tests
// depend on the session reading the store when a call needs it.
struct Session {
  FakeCredentialStore store;
  LoginSessionStore session{store, std::string(kService), nullptr, false};
  explicit Session(std::optional<std::string> access = "at0") {
    if (access) store.put(kService, "access", *access);
    store.put(kService, "refresh", "r0");
  }
};

// Throws std::bad_variant_access when the error is of another kind, which fails the test. The
// reference points into e, so with a temporary error it holds only to the end of that full
// expression.
const AppError::Command& cmd(const AppError& e) { return std::get<AppError::Command>(e.value); }

// ---- Version text ----

TEST(VersionText, StrictTable) {
  struct Row {
    std::string text, prefix;
    std::optional<VersionTriple> want;
  };
  // Blanks around the text, the Unicode ones too, are dropped before the prefix is matched; blanks
  // inside are refused. A number may go up to 2^53 - 1 = 9007199254740991, and one more is
  // refused. Leading zeros, signs, suffixes and any count of parts other than three are refused,
  // while a single 0 is a valid part.
  const Row rows[] = {
      {"desktop/0.7.0", "desktop/", VersionTriple{0, 7, 0}},
      {" desktop/0.7.0\n", "desktop/", VersionTriple{0, 7, 0}},
      {"\u3000desktop/0.7.0\u2028", "desktop/", VersionTriple{0, 7, 0}},
      {"desktop/0.7.0", "", std::nullopt},
      {"Desktop/0.7.0", "desktop/", std::nullopt},
      {"desktop/ 0.7.0", "desktop/", std::nullopt},
      {"9007199254740991.0.0", "", VersionTriple{9007199254740991ull, 0, 0}},
      {"9007199254740992.0.0", "", std::nullopt},
      {"0.0.10000000000000000", "", std::nullopt},
      {"0.0.123456789012345678901", "", std::nullopt},
      {"01.0.0", "", std::nullopt},
      {"0.0.0", "", VersionTriple{0, 0, 0}},
      {"1.2", "", std::nullopt},
      {"1.2.3.4", "", std::nullopt},
      {"1..3", "", std::nullopt},
      {"1.2.3.", "", std::nullopt},
      {"+1.2.3", "", std::nullopt},
      {"1.2.3-beta", "", std::nullopt},
      {"1. 2.3", "", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_version_text(r.text, r.prefix), r.want) << r.text;
  // Parts compare as numbers, so 9 is below 10; compared as text, "0.9.0" would come after
  // "0.10.0".
  EXPECT_LT(*parse_version_text("0.9.0", ""), *parse_version_text("0.10.0", ""));
}

// ---- Administrator configuration ----

EnvLookup web_base(std::string value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == kWebBaseEnvVar) return value;
    return std::nullopt;
  };
}

// Keeps only warnings with the configuration's own target, in order, so that other log entries do
// not disturb the comparison with an exact list.
std::vector<std::string> warnings(const kovrin::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == LogLevel::Warn && r.target == "kovrin_local_lib::admin_config")
      out.push_back(r.message);
  return out;
}

TEST(AdminConfig, FetchSendsTheClientHeaderToTheWebBaseWithoutItsSlashes) {
  FakeServices svc;
  svc.queue(
      "/api/desktop-config",
      {200,
       R"({"data":{"questionTypes":[{"name":"单选题","level":2}],"syncProtocolVersion":3},"x":1})"});
  // The base carries two extra slashes; the recorded path shows that both are gone before the path
  // is joined on.
  auto config = fetch_admin_config(web_base(svc.base() + "//"));
  ASSERT_TRUE(config) << config.error();
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/desktop-config");
  EXPECT_EQ(seen[0].client_header, client_header_value(build_version()));
  EXPECT_EQ(seen[0].authorization, "");
  // The unread key x disappears, and members the reply left out are written as null or an empty
  // array: the question type has a level but gets "sortOrder":null.
  EXPECT_EQ(
      json::to_text(admin_config_json(*config)).value(),
      R"({"questionTypes":[{"name":"单选题","level":2,"sortOrder":null}],"presetSubjects":[],"syncProtocolVersion":3,"minSupportedVersion":null})");
}

TEST(AdminConfig, MinimumVersionWarnsOnlyWhenItReadsAndIsAboveOurs) {
  const auto mine = parse_version_text(client_header_value(build_version()), "desktop/").value();
  // Derived from the build's own version so that the test still holds when that version changes:
  // for 0.7.0 the values are 0.7.1 above and 0.7.0 equal.
  const std::string patch_above = std::to_string(mine.major) + "." + std::to_string(mine.minor) +
                                  "." + std::to_string(mine.patch + 1);
  const std::string ours = std::to_string(mine.major) + "." + std::to_string(mine.minor) + "." +
                           std::to_string(mine.patch);
  FakeServices svc;
  // Only a minimum above our version warns. The equal one does not, and "0.8.0-rc1" and "00.8.0"
  // do not parse, so they are passed over in silence. The padded one is trimmed for the
  // comparison, yet the message quotes it with its blanks.
  for (const std::string& minimum : {patch_above, ours, std::string("0.8.0-rc1"),
                                     std::string("00.8.0"), " " + patch_above + " "}) {
    svc.queue("/api/desktop-config",
              {200, R"({"data":{"minSupportedVersion":")" + minimum + R"("}})"});
    kovrin::testing::LogCapture logs;
    auto config = fetch_admin_config(web_base(svc.base()));
    ASSERT_TRUE(config) << config.error();
    // A lone reply is never popped. Left in place, it would stand before the next round's reply
    // and be served in its stead.
    svc.replies["/api/desktop-config"].clear();
    const bool warn = minimum == patch_above || minimum == " " + patch_above + " ";
    EXPECT_EQ(warnings(logs),
              warn ? std::vector<std::string>{"[admin-config] 本机客户端版本低于服务端同步下限 " +
                                              minimum + "，云端同步将返回 426"}
                   : std::vector<std::string>{})
        << minimum;
  }
}

// The reply is read as a record: an object or the array of its one value, where what is left
// out takes its default.
TEST(AdminConfig, TheReplyIsARecordWhoseAbsentDataIsTheDefaults) {
  const AdminConfig one_type{.question_types = {{.name = "单选题"}}};
  struct Row {
    std::string body;
    std::optional<AdminConfig> config;  // none: refused with `refusal` at the start
    std::string refusal = {};
  };
  // Absent data takes the defaults, but an explicit null is refused, in the array form as well as
  // the object form. An array gives the fields by position, so [["单选题"]] is one question type with
  // that name, and a second element after the envelope's single field counts as trailing
  // characters. A repeated key fails only for data; the unread note may repeat.
  const Row rows[] = {
      {"[]", AdminConfig{}},
      {" [ ] ", AdminConfig{}},
      {"{}", AdminConfig{}},
      {R"([{"questionTypes":[{"name":"单选题"}]}])", one_type},
      {R"({"data":{"questionTypes":[["单选题"]]}})", one_type},
      {R"({"note":1,"note":2,"data":{"questionTypes":[{"name":"单选题"}]}})", one_type},
      {"[null]", std::nullopt, "invalid type: null, expected struct AdminConfig"},
      {R"({"data":null})", std::nullopt, "invalid type: null, expected struct AdminConfig"},
      {"[{},{}]", std::nullopt, "trailing characters"},
      {R"({"data":{},"data":{}})", std::nullopt, "duplicate field `data`"},
      {R"("data")", std::nullopt, "invalid type: string \"data\", expected struct Envelope"},
      {"[] x", std::nullopt, "trailing characters"},
  };
  for (const Row& r : rows) {
    auto got = read_admin_config_envelope(r.body);
    if (r.config) {
      // error() may be read only when there is no value, hence the condition inside the message.
      EXPECT_TRUE(got) << r.body << ": " << (got ? "" : got.error());
      if (got) {
        EXPECT_TRUE(*got == *r.config) << r.body;
      }
    } else {
      EXPECT_FALSE(got) << r.body << " was read";
      if (!got) {
        EXPECT_TRUE(got.error().starts_with(r.refusal)) << r.body << ": " << got.error();
      }
    }
  }
  // From the web service too: an empty array is the built-in defaults, without a warning.
  FakeServices svc;
  svc.queue("/api/desktop-config", {200, "[]"});
  kovrin::testing::LogCapture logs;
  auto config = fetch_admin_config(web_base(svc.base()));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(
      json::to_text(admin_config_json(*config)).value(),
      R"({"questionTypes":[],"presetSubjects":[],"syncProtocolVersion":null,"minSupportedVersion":null})");
  EXPECT_EQ(warnings(logs), std::vector<std::string>{});
}

TEST(AdminConfig, RepliesThatDoNotReadAndAnEmptyBase) {
  FakeServices svc;
  struct Row {
    std::string body, want_prefix;
  };
  // A repeated key, a missing name, a null record and 4294967296 are each refused. The last is
  // 2^32, one above the largest 32-bit unsigned value, and must not wrap round to 0.
  const Row rows[] = {
      {R"({"data":{"questionTypes":[],"questionTypes":[]}})",
       "解析桌面端配置失败：duplicate field `questionTypes`"},
      {R"({"data":{"questionTypes":[{"level":1}]}})", "解析桌面端配置失败：missing field `name`"},
      {R"({"data":null})", "解析桌面端配置失败："},
      {R"({"data":{"syncProtocolVersion":4294967296}})", "解析桌面端配置失败："},
  };
  for (const Row& r : rows) {
    // Assigning a new queue replaces the former reply; queue() would put this one behind it and
    // the old body would be read again.
    svc.replies["/api/desktop-config"] = {{200, r.body}};
    kovrin::testing::LogCapture logs;
    auto config = fetch_admin_config(web_base(svc.base()));
    ASSERT_FALSE(config) << r.body;
    EXPECT_TRUE(config.error().starts_with(r.want_prefix)) << config.error();
    // The warning holds the returned error in full, so the log and the caller must agree on the
    // text.
    EXPECT_EQ(warnings(logs),
              std::vector<std::string>{"[admin-config] 启动配置拉取失败：" + config.error() +
                                       "，回落本地缓存/内置默认值"});
  }
  EXPECT_TRUE(read_admin_config_envelope("{}").value() == AdminConfig{});
  svc.replies["/api/desktop-config"] = {{404, "{}"}};
  EXPECT_TRUE(fetch_admin_config(web_base(svc.base())).error().starts_with("拉取桌面端配置失败："));
  // An empty base has to fail before anything is sent. The server has already answered the earlier
  // rows, so the count is compared with its value from just before the call.
  const auto before = svc.requests().size();
  auto empty = fetch_admin_config(web_base(""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("拉取桌面端配置失败：")) << empty.error();
  EXPECT_EQ(svc.requests().size(), before);
}

// ---- Administrator AI log ----

TEST(AdminAiLog, QueryStringTable) {
  struct Row {
    AdminAiLogFilters f;
    std::string want;
  };
  // The limit is kept within 1 to 500: 0 and -5 become 1, 501 and 1000 become 500. A negative
  // offset becomes 0. A user id of blanks alone is left out, but any other is sent with its
  // blanks, so "  42 " becomes "++42+". The encoding is that of HTML forms: a blank is "+", "~" is
  // escaped, "*-._" is not, and the Chinese character becomes its three UTF-8 bytes.
  const Row rows[] = {
      {{}, "offset=0&limit=100"},
      {{.limit = 0}, "offset=0&limit=1"},
      {{.offset = -1, .limit = 0}, "offset=0&limit=1"},
      {{.limit = -5}, "offset=0&limit=1"},
      {{.limit = 1000}, "offset=0&limit=500"},
      {{.limit = 501}, "offset=0&limit=500"},
      {{.user_id = "   "}, "offset=0&limit=100"},
      {{.user_id = "  42 "}, "user_id=++42+&offset=0&limit=100"},
      {{.provider = "a&b=c 中", .status = "ok"},
       "provider=a%26b%3Dc+%E4%B8%AD&status=ok&offset=0&limit=100"},
      {{.status = "*-._~"}, "status=*-._%7E&offset=0&limit=100"},
  };
  for (const Row& r : rows) EXPECT_EQ(admin_ai_logs_query_string(r.f), r.want);
}

constexpr std::string_view kEntry =
    R"({"id":"%ID%","user_id":"u","ts":"t","provider":"openai","model":"m","purpose":"p","qid_hash":"h","prompt":"q","response":"a","input_tokens":1,"output_tokens":2,"cost_cny":0,"status":"ok","error_code":""})";

std::string entry(std::string id) {
  std::string e(kEntry);
  // 4 is the length of "%ID%", which stands once in the template.
  e.replace(e.find("%ID%"), 4, id);
  return e;
}

TEST(AdminAiLog, SendsTheBearerAndReadsEntriesInTheServicesOrder) {
  FakeServices svc;
  // The first id is in upper case and sorts after the second. The checks below thus show two
  // things at once: ids come back in lower case, and entries keep the order of the reply.
  svc.queue("/admin/ai-logs", {200, "[" + entry("BBBBBBBB-0000-4000-8000-000000000002") + "," +
                                        entry("aaaaaaaa-0000-4000-8000-000000000001") + "]"});
  Session s;
  auto got = query_admin_ai_logs(s.session, svc.base() + "/",
                                 {.user_id = "  42 ", .offset = -1, .limit = 0});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ((*got)[1].id, "aaaaaaaa-0000-4000-8000-000000000001");
  // The reply has the integer 0 here, which must be accepted for a floating-point cost.
  EXPECT_EQ((*got)[0].cost_cny, 0.0);
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/admin/ai-logs");
  EXPECT_EQ(seen[0].query, "user_id=++42+&offset=0&limit=1");
  EXPECT_EQ(seen[0].authorization, "Bearer at0");
  // Unlike the configuration fetch, this call sends no client header.
  EXPECT_EQ(seen[0].client_header, "");

  svc.replies["/admin/ai-logs"] = {{200, R"({"x":1})"}};
  EXPECT_TRUE(
      query_admin_ai_logs(s.session, svc.base(), {}).error().starts_with("解析管理员日志失败："));
  std::string missing = entry("aaaaaaaa-0000-4000-8000-000000000001");
  // Cuts the 16 characters of ,"error_code":"" so that the entry is still valid JSON and lacks
  // just one required member.
  missing.replace(missing.find(R"(,"error_code":"")"), 16, "");
  svc.replies["/admin/ai-logs"] = {{200, "[" + missing + "]"}};
  EXPECT_TRUE(
      query_admin_ai_logs(s.session, svc.base(), {}).error().starts_with("解析管理员日志失败："));
  svc.replies["/admin/ai-logs"] = {{403, R"({"code":"forbidden","message":"no"})"}};
  EXPECT_TRUE(
      query_admin_ai_logs(s.session, svc.base(), {}).error().starts_with("查询管理员日志失败："));
}

TEST(AdminAiLog, LoggedOutOrAStoreFailureMakesNoRequest) {
  FakeServices svc;
  Session out(std::nullopt);
  EXPECT_EQ(query_admin_ai_logs(out.session, svc.base(), {}).error(), "尚未登录");
  Session s;
  ASSERT_TRUE(s.session.logout_session(std::nullopt));
  // Set to zero after the logout so that only reads made by the query count. None may follow: the
  // session remembers that it is signed out and does not ask the store again.
  s.store.reads = 0;
  EXPECT_EQ(query_admin_ai_logs(s.session, svc.base(), {}).error(), "尚未登录");
  EXPECT_EQ(s.store.reads, 0);
  Session broken;
  // A store that cannot be read is reported with its own text and is not taken for a signed-out
  // user.
  broken.store.fail_reads = "keyring locked";
  EXPECT_EQ(query_admin_ai_logs(broken.session, svc.base(), {}).error(),
            "读取 access token 失败：keyring locked");
  // Signed in, so the failure can only come from the empty endpoint.
  Session ok;
  EXPECT_TRUE(
      query_admin_ai_logs(ok.session, "", {}).error().starts_with("管理员日志 endpoint 无效："));
  EXPECT_EQ(svc.requests().size(), 0u);
}

// ---- The back end's address rule ----

TEST(BackendAddress, PlainHttpOnlyForLoopback) {
  struct Row {
    std::string base;
    bool ok;
  };
  // Over plain http only a literal loopback address passes: the whole 127 block or [::1], with the
  // scheme in either case. The name localhost is refused, as it depends on resolution. The last
  // two rows start with loopback text but name another host, once as a longer host name and once
  // with the loopback text as user information before the "@".
  const Row rows[] = {
      {"https://api.kovrin.cn//", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:9/", true},
      {"HTTP://127.0.0.1:1", true},
      {"http://localhost:8080", false},
      {"http://api.example.com", false},
      {"http://10.0.0.1:80", false},
      {"http://127.0.0.1.evil.test", false},
      {"http://127.0.0.1@evil.test", false},
  };
  for (const Row& r : rows) {
    auto url = backend_service_url(r.base, "/x");
    EXPECT_EQ(url.has_value(), r.ok) << r.base;
  }
  EXPECT_EQ(backend_service_url("https://a.test//", "/contributions").value(),
            "https://a.test/contributions");
}

TEST(BackendAddress, TheTokenIsNotSentToARemotePlainHttpBase) {
  FakeServices svc;
  Session s;
  // "localhost" resolves to the fake, but only a literal loopback address is accepted.
  const std::string remote_like = "http://localhost:" + std::to_string(svc.port());
  // The lambda refers to remote_like, which lives to the end of the test. The OAuth configuration
  // may be empty because the address is refused before a refresh could need it.
  WechatContext ctx{&s.session, [&] { return remote_like; }, [&] { return OAuthClientConfig{}; }};
  auto w = wechat_bind_status(ctx);
  ASSERT_FALSE(w);
  EXPECT_EQ(cmd(w.error()).code, "E-WECHAT-INTERNAL");
  EXPECT_TRUE(cmd(w.error()).detail.starts_with("网络请求失败: 后端地址 "))
      << cmd(w.error()).detail;
  auto c = contribution_list(s.session, remote_like);
  ASSERT_FALSE(c);
  EXPECT_TRUE(cmd(c.error()).detail.starts_with("网络请求失败: ")) << cmd(c.error()).detail;
  EXPECT_TRUE(query_admin_ai_logs(s.session, remote_like, {})
                  .error()
                  .starts_with("查询管理员日志失败：后端地址 "));
  // The port really is the fake's, so a request let through by one of the three clients would be
  // counted here.
  EXPECT_EQ(svc.requests().size(), 0u);
}

// ---- WeChat ----

WechatContext context(Session& s, FakeServices& svc) {
  return WechatContext{&s.session, [&svc] { return svc.base() + "//"; },
                       [&svc] {
                         return oauth_client_config_from(
                             {svc.base(), "testclient", "https://api.test", "https://sync.test"});
                       }};
}

// Sent with a 401, this code leads to a refresh and one repeat. A 401 with another code, such as
// unauthorized_client in a later table, is returned as it is without a grant.
constexpr std::string_view kInvalidToken =
    R"({"code":"invalid_logto_token","message":"token expired"})";

TEST(Wechat, InvalidTokenTwiceMakesOneRefreshAndOneRepeat) {
  FakeServices svc;
  // One queued reply answers both attempts, since the last of a queue is kept. The repeat is
  // refused as well, and the call has to give up then instead of refreshing again.
  svc.queue("/wechat/bind/status", {401, std::string(kInvalidToken)});
  Session s;
  auto r = wechat_bind_status(context(s, svc));
  ASSERT_FALSE(r);
  EXPECT_EQ(cmd(r.error()).code, "E-WECHAT-INVALID-LOGTO-TOKEN");
  EXPECT_EQ(cmd(r.error()).message_key, "errors.wechat");
  EXPECT_EQ(cmd(r.error()).detail, "token expired");
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer at0");
  EXPECT_EQ(seen[1].authorization, "Bearer fresh1");
  EXPECT_EQ(seen[0].path, "/wechat/bind/status");
  EXPECT_EQ(svc.grants, 1);
  // The grant must be asked for with the stored refresh token.
  EXPECT_NE(svc.grant_bodies[0].find("refresh_token=r0"), std::string::npos);
  // The new token is kept in the store although the repeated request failed.
  EXPECT_EQ(s.store.get(kService, "access"), "fresh1");
}

TEST(Wechat, TwoCommandsMeetingAnExpiredTokenMakeOneGrant) {
  FakeServices svc;
  // The slow grant holds the first refresh open, giving the other command time to meet its own 401
  // and join in. With an immediate answer the two might run one after the other and prove nothing.
  svc.grant_delay = 200ms;
  // The old token is refused on every path, while the new one falls through to the replies queued
  // below.
  svc.by_token["Bearer at0"] = {401, std::string(kInvalidToken)};
  svc.queue("/wechat/bind/status", {200, R"({"bound":true})"});
  svc.queue("/wechat/subscribe/status", {200, R"({"authorized_categories":["sync_event"]})"});
  Session s;
  auto ctx = context(s, svc);
  // std::launch::async gives each command its own thread. The default policy may put the work off
  // until get(), which would run the two in turn.
  auto a = std::async(std::launch::async, [&] { return wechat_bind_status(ctx); });
  auto b = std::async(std::launch::async, [&] { return wechat_subscribe_status(ctx); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << cmd(ra.error()).detail;
  ASSERT_TRUE(rb) << cmd(rb.error()).detail;
  EXPECT_EQ(json::to_text(*ra).value(), R"({"bound":true,"categories":null,"unsubscribed":false})");
  EXPECT_EQ(json::to_text(*rb).value(),
            R"({"authorizedCategories":["sync_event"],"configuredCategories":[]})");
  EXPECT_EQ(svc.grants, 1);
  // Each command must end with one request under the new token, so two in all. Requests with the
  // old token are not counted, because a command that starts after the refresh may send only the
  // new one.
  int fresh = 0;
  for (const Seen& x : svc.requests()) fresh += x.authorization == "Bearer fresh1";
  EXPECT_EQ(fresh, 2);
}

TEST(Wechat, ARefreshOvertakenByLogoutWritesNothingAndAMissingRefreshTokenAsksForSignIn) {
  FakeServices svc;
  svc.grant_delay = 300ms;
  svc.by_token["Bearer at0"] = {401, std::string(kInvalidToken)};
  Session s;
  auto ctx = context(s, svc);
  auto pending = std::async(std::launch::async, [&] { return wechat_unbind(ctx); });
  // Waits until the token endpoint has counted the grant. From then on its reply is held back for
  // 300 ms, and the logout below is meant to fall into that time. An earlier logout would test a
  // command that never began to refresh.
  while (true) {
    {
      std::lock_guard lock(svc.mu);
      if (svc.grants == 1) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(s.session.logout_session(std::nullopt));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(cmd(r.error()).code, "E-WECHAT-NOT-LOGGED-IN");
  EXPECT_EQ(cmd(r.error()).detail, "登录会话已变化，已丢弃过期刷新结果");
  // The late reply carried "fresh1". Storing it would sign the user in again after the logout.
  EXPECT_EQ(s.store.get(kService, "access"), std::nullopt);
  // Only the first attempt with the old token; after the logout there is no repeat.
  EXPECT_EQ(svc.requests().size(), 1u);

  // A second store with an access token but no refresh token. The copied context talks to the same
  // fake, so the 401 comes again, but grants stays at 1: with nothing to exchange, the token
  // endpoint is not asked.
  FakeCredentialStore bare;
  bare.put(kService, "access", "at0");
  LoginSessionStore lone(bare, std::string(kService), nullptr, false);
  WechatContext lone_ctx = ctx;
  lone_ctx.session = &lone;
  auto missing = wechat_unbind(lone_ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(cmd(missing.error()).code, "E-WECHAT-NOT-LOGGED-IN");
  EXPECT_EQ(cmd(missing.error()).detail, "access token 已过期且无 refresh_token，请重新登录");
  EXPECT_EQ(svc.grants, 1);
}

TEST(Wechat, RequestBodiesAreByteEqual) {
  FakeServices svc;
  Session s;
  auto ctx = context(s, svc);
  ASSERT_TRUE(wechat_notify_sync_event(ctx, "sync_event", std::nullopt));
  ASSERT_TRUE(wechat_notify_sync_event(ctx, "sync_event", 3u));
  ASSERT_TRUE(wechat_set_preferences(ctx, {}));
  ASSERT_TRUE(wechat_set_preferences(ctx, {"b", "a", "b"}));
  // A body of null is a valid answer to an unbind, whereas an empty body with status 200 is
  // refused in the next test.
  svc.queue("/wechat/bind", {200, "null"});
  ASSERT_TRUE(wechat_unbind(ctx));
  svc.queue("/wechat/subscribe/authorize",
            {200, R"({"authorization_url":"https://w.test/a?x=1","y":2})"});
  EXPECT_EQ(wechat_subscribe_authorize(ctx).value(), "https://w.test/a?x=1");
  auto seen = svc.requests();
  // Indexes follow the order of the calls: two notifications, two preference updates, the unbind,
  // then the authorize request.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/wechat/notify/me");
  // A missing count is sent as an explicit null and not left out.
  EXPECT_EQ(seen[0].body, R"({"conflict_count":null,"event_type":"sync_event"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"conflict_count":3,"event_type":"sync_event"})");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, R"({"categories":[]})");
  // The list goes out as given; it is neither sorted nor freed of duplicates.
  EXPECT_EQ(seen[3].body, R"({"categories":["b","a","b"]})");
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].path, "/wechat/bind");
  EXPECT_EQ(seen[5].method, "POST");
  // This POST has no payload, so it has no content type either.
  EXPECT_EQ(seen[5].body, "");
  EXPECT_EQ(seen[5].content_type, "");
  for (const Seen& x : seen) EXPECT_EQ(x.authorization, "Bearer at0");
}

TEST(Wechat, RefusalsAndRepliesThatDoNotRead) {
  FakeServices svc;
  Session s;
  auto ctx = context(s, svc);
  struct Row {
    std::string path;
    Reply reply;
    std::string code, detail_prefix;
  };
  // Error codes match exactly: not_found means not bound, while NOT_FOUND becomes an internal
  // error that still shows the service's message. A scene id of 2147483648 is 2^31, one above the
  // signed 32-bit range, and 12.0 is not taken for an integer. configured_categories may be
  // absent, which reads as an empty list, but may not be null.
  const Row rows[] = {
      {"/wechat/bind/status",
       {404, R"({"code":"not_found","message":"未绑定"})"},
       "E-WECHAT-NOT-BOUND",
       "未绑定"},
      {"/wechat/bind/status",
       {404, R"({"code":"NOT_FOUND","message":"m"})"},
       "E-WECHAT-INTERNAL",
       "m"},
      {"/wechat/bind/status",
       {401, R"({"code":"unauthorized_client","message":"u"})"},
       "E-WECHAT-UNAUTHORIZED",
       "u"},
      {"/wechat/bind/status",
       {500, "<html></html>", "text/html"},
       "E-WECHAT-INTERNAL",
       "服务端返回 500 且响应体无法解析"},
      {"/wechat/bind/status", {200, ""}, "E-WECHAT-INTERNAL", "响应体反序列化失败: "},
      {"/wechat/bind/status", {200, "null"}, "E-WECHAT-INTERNAL", "解析绑定状态响应失败："},
      {"/wechat/bind/status",
       {200, R"({"bound":true,"categories":[1]})"},
       "E-WECHAT-INTERNAL",
       "解析绑定状态响应失败："},
      {"/wechat/bind/qrcode",
       {200, R"({"qrcode_url":"q","scene_id":2147483648,"expires_in":1})"},
       "E-WECHAT-INTERNAL",
       "解析绑定二维码响应失败："},
      {"/wechat/bind/qrcode",
       {200, R"({"qrcode_url":"q","scene_id":12.0,"expires_in":1})"},
       "E-WECHAT-INTERNAL",
       "解析绑定二维码响应失败："},
      {"/wechat/bind/qrcode",
       {200, R"({"qrcode_url":"q","scene_id":1,"expires_in":-1})"},
       "E-WECHAT-INTERNAL",
       "解析绑定二维码响应失败："},
      {"/wechat/subscribe/status",
       {200, R"({"authorized_categories":[],"configured_categories":null})"},
       "E-WECHAT-INTERNAL",
       "解析订阅授权状态响应失败："},
      {"/wechat/subscribe/authorize",
       {200, R"({"authorization_url":5})"},
       "E-WECHAT-INTERNAL",
       "解析订阅授权 URL 响应失败："},
      {"/wechat/bind", {200, ""}, "E-WECHAT-INTERNAL", "响应体反序列化失败: "},
  };
  for (const Row& r : rows) {
    svc.replies.clear();
    svc.queue(r.path, r.reply);
    // Starts out holding a value. A row whose path matches none of the branches below would
    // therefore fail the ASSERT_FALSE and not pass unnoticed.
    std::expected<json::Value, AppError> got;
    if (r.path == "/wechat/bind/status") got = wechat_bind_status(ctx);
    if (r.path == "/wechat/bind/qrcode") got = wechat_bind_request_qrcode(ctx);
    if (r.path == "/wechat/subscribe/status") got = wechat_subscribe_status(ctx);
    if (r.path == "/wechat/subscribe/authorize") {
      auto a = wechat_subscribe_authorize(ctx);
      // This call yields a string and the unbind yields nothing, so both are wrapped as JSON
      // values to share the checks below.
      got = a ? std::expected<json::Value, AppError>(json::Value(*a)) : std::unexpected(a.error());
    }
    if (r.path == "/wechat/bind") {
      auto a = wechat_unbind(ctx);
      got = a ? std::expected<json::Value, AppError>(json::Value(nullptr))
              : std::unexpected(a.error());
    }
    ASSERT_FALSE(got) << r.path << " " << r.reply.body;
    EXPECT_EQ(cmd(got.error()).code, r.code) << r.reply.body;
    EXPECT_TRUE(cmd(got.error()).detail.starts_with(r.detail_prefix)) << cmd(got.error()).detail;
  }
  svc.replies.clear();
  // A negative scene id is within range and accepted, unlike the negative expires_in in the table.
  svc.queue("/wechat/bind/qrcode", {200, R"({"qrcode_url":"q","scene_id":-5,"expires_in":60})"});
  EXPECT_EQ(json::to_text(wechat_bind_request_qrcode(ctx).value()).value(),
            R"({"qrcodeUrl":"q","sceneId":-5,"expiresIn":60})");
  // None of the refusals above started a refresh, not even the 401 with unauthorized_client.
  EXPECT_EQ(svc.grants, 0);
}

TEST(Wechat, SignedOutSendsNothing) {
  FakeServices svc;
  Session s;
  ASSERT_TRUE(s.session.logout_session(std::nullopt));
  // Put into the store behind the session's back. The logout the session remembers has to count
  // for more than a token that can still be read.
  s.store.put(kService, "access", "still-here");
  auto r = wechat_bind_status(context(s, svc));
  ASSERT_FALSE(r);
  EXPECT_EQ(cmd(r.error()).code, "E-WECHAT-NOT-LOGGED-IN");
  EXPECT_EQ(cmd(r.error()).detail, "尚未登录（keychain 无 access token）");
  EXPECT_EQ(svc.requests().size(), 0u);
}

// Every call that carries the access token stops at a redirect and says so: the address it
// names gets nothing, neither the token nor a body posted again by a 307 or 308.
TEST(ServiceCalls, ARedirectIsRefusedAndItsTargetGetsNothing) {
  FakeServices svc;
  FakeServices elsewhere;
  Session s;
  // The target is a second fake that answers any path, so a followed redirect would succeed and be
  // recorded there.
  const std::string steal = elsewhere.base() + "/steal";
  const auto refused = [](int status) {
    return "网络请求失败: 拒绝跟随重定向（HTTP " + std::to_string(status) + "）";
  };
  // Turns an unexpected success into a text that no refusal equals, so the comparison fails with a
  // readable message.
  const auto detail = [](const auto& r) {
    return r ? std::string("<answered>") : cmd(r.error()).detail;
  };
  const auto content = json::parse(R"({"body":"题干"})").value();
  for (const int status : {307, 308, 302}) {
    svc.replies.clear();
    // This one reply serves both the create and the list call, as a lone reply is not used up.
    svc.queue("/contributions", {status, "", "application/json", steal});
    svc.queue("/wechat/notify/me", {status, "", "application/json", steal});
    svc.queue("/wechat/bind/status", {status, "", "application/json", steal});
    svc.queue("/admin/ai-logs", {status, "", "application/json", steal});
    EXPECT_EQ(detail(contribution_create(s.session, svc.base(), content)), refused(status));
    EXPECT_EQ(detail(contribution_list(s.session, svc.base())), refused(status));
    auto notified = wechat_notify_sync_event(context(s, svc), "sync_conflict", 2);
    EXPECT_EQ(notified ? std::string("<answered>") : cmd(notified.error()).detail, refused(status));
    EXPECT_EQ(detail(wechat_bind_status(context(s, svc))), refused(status));
    // The error here is plain text and no AppError, so it cannot go through detail, which calls
    // cmd.
    auto logs = query_admin_ai_logs(s.session, svc.base(), {});
    EXPECT_EQ(logs ? std::string("<answered>") : logs.error(),
              "查询管理员日志失败：拒绝跟随重定向（HTTP " + std::to_string(status) + "）");
  }
  // Five calls for each of three statuses make 15. A repeat of any call would raise the count.
  EXPECT_EQ(svc.requests().size(), 15u);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  EXPECT_EQ(svc.grants, 0);
}

// ---- Contributions ----

TEST(Contribution, UploadBodyIsByteEqualWithTheHashOfTheNormalisedBody) {
  FakeServices svc;
  svc.queue("/contributions",
            {200, R"({"contribution_id":"c1","r2_key":"k","created":true,"z":0})"});
  Session s;
  // The keys are given as body, then a, and are expected on the wire as a, then body. Written in
  // sorted order, the bytes do not depend on the order the caller used.
  auto content = json::parse(R"({"body":"x","a":1})").value();
  auto r = contribution_create(s.session, svc.base() + "//", content);
  ASSERT_TRUE(r) << cmd(r.error()).detail;
  EXPECT_EQ(json::to_text(*r).value(), R"({"contributionId":"c1","r2Key":"k","created":true})");
  // Computed here from the two base functions and not through contribution_question_hash, so that
  // a change in how the client combines them shows up. A 64-bit hash is 16 hex digits.
  const std::string hash = fnv1a64_hex(normalize_dedup_text("x"));
  ASSERT_EQ(hash.size(), 16u);
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/contributions");
  EXPECT_EQ(seen[0].body, R"({"content":{"a":1,"body":"x"},"question_hash":")" + hash + R"("})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, "Bearer at0");
  // Blanks around the text do not change the hash, so the same question typed with them counts as
  // the same.
  EXPECT_EQ(contribution_question_hash(" x "), contribution_question_hash("x"));
  EXPECT_EQ(contribution_question_hash(""), fnv1a64_hex(normalize_dedup_text("")));
}

TEST(Contribution, TokenFirstThenTheContentCheck) {
  FakeServices svc;
  Session out(std::nullopt);
  // The content 5 is wrong too, so the code returned shows that the missing token is noticed
  // first.
  auto r = contribution_create(out.session, svc.base(), json::Value(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(cmd(r.error()).code, "E-CONTRIB-NOT-LOGGED-IN");
  EXPECT_EQ(cmd(r.error()).message_key, "errors.contribution");
  Session s;
  // An empty array, a string, an object without body, a body that is no string, and null all get
  // the same refusal, and none reaches the server.
  for (const char* bad : {"[]", R"("s")", R"({"a":1})", R"({"body":5})", "null"}) {
    auto e = contribution_create(s.session, svc.base(), json::parse(bad).value());
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(cmd(e.error()).code, "E-CONTRIB-INVALID-REQUEST") << bad;
    EXPECT_EQ(cmd(e.error()).detail, "content.body 缺失或不是字符串");
  }
  EXPECT_EQ(svc.requests().size(), 0u);
}

TEST(Contribution, RevokeAndListReplies) {
  FakeServices svc;
  Session s;
  // A count below zero makes the reply unreadable, though 0, used next, is a valid result.
  svc.queue("/contributions/revoke", {200, R"({"revoked":-1})"});
  auto bad = contribution_revoke(s.session, svc.base(), RevokeTarget{RevokeTarget::All{}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(cmd(bad.error()).code, "E-CONTRIB-INTERNAL");
  EXPECT_TRUE(cmd(bad.error()).detail.starts_with("解析撤销响应失败：")) << cmd(bad.error()).detail;
  svc.replies.clear();
  svc.queue("/contributions/revoke", {200, R"({"revoked":0})"});
  // An empty id is still sent as a single id. It must not turn into revoke_all, which would
  // withdraw everything.
  EXPECT_EQ(json::to_text(
                contribution_revoke(s.session, svc.base(), RevokeTarget{RevokeTarget::Single{""}})
                    .value())
                .value(),
            R"({"revoked":0})");
  svc.queue(
      "/contributions",
      {200,
       R"({"contributions":[{"contribution_id":"c","question_hash":"h","contributed_at":"t"}],"active_count":1})"});
  EXPECT_EQ(
      json::to_text(contribution_list(s.session, svc.base()).value()).value(),
      R"({"contributions":[{"contributionId":"c","questionHash":"h","contributedAt":"t","revokedAt":null,"purgeCompletedAt":null}],"activeCount":1})");
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"revoke_all":true})");
  EXPECT_EQ(seen[1].body, R"({"contribution_id":""})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].content_type, "");
  svc.replies.clear();
  svc.queue("/contributions", {200, R"({"contributions":[]})"});
  EXPECT_TRUE(cmd(contribution_list(s.session, svc.base()).error())
                  .detail.starts_with("解析列表响应失败："));
  // A success status needs a JSON body.
  svc.replies.clear();
  svc.queue("/contributions", {200, ""});
  EXPECT_TRUE(cmd(contribution_list(s.session, svc.base()).error())
                  .detail.starts_with("响应体反序列化失败: "));
  svc.replies.clear();
  // A 399 without a Location header is read as an ordinary answer, so not every status above 299
  // is an error; the redirects tested earlier are refused.
  svc.queue("/contributions", {399, R"({"contributions":[],"active_count":0})"});
  EXPECT_TRUE(contribution_list(s.session, svc.base()));
  struct Refusal {
    Reply reply;
    std::string code, detail;
  };
  // The service's code is compared with its case, so Invalid_Request falls back to the internal
  // error but keeps its message. Code and message must both be there: with the message missing,
  // the body counts as unreadable and the detail names only the status. An extra member such as
  // status does no harm.
  const Refusal refusals[] = {
      {{400, R"({"code":"invalid_request","message":"bad","status":400})"},
       "E-CONTRIB-INVALID-REQUEST",
       "bad"},
      {{400, R"({"code":"Invalid_Request","message":"bad"})"}, "E-CONTRIB-INTERNAL", "bad"},
      {{401, R"({"code":"invalid_logto_token","message":"exp"})"},
       "E-CONTRIB-INVALID-LOGTO-TOKEN",
       "exp"},
      {{400, R"({"code":"invalid_request"})"},
       "E-CONTRIB-INTERNAL",
       "服务端返回 400 且响应体无法解析"},
      {{502, "<html>"}, "E-CONTRIB-INTERNAL", "服务端返回 502 且响应体无法解析"},
  };
  for (const Refusal& r : refusals) {
    svc.replies.clear();
    svc.queue("/contributions", r.reply);
    auto e = contribution_list(s.session, svc.base());
    ASSERT_FALSE(e);
    EXPECT_EQ(cmd(e.error()).code, r.code) << r.reply.body;
    EXPECT_EQ(cmd(e.error()).detail, r.detail) << r.reply.body;
  }
  EXPECT_EQ(svc.grants, 0);
}

// A key the reply's record does not read may come twice; one it reads may not, wherever it
// stands in the record. The same holds for the service's error body, whose `code` and
// `message` are the keys it reads.
TEST(ServiceReplies, RepeatedKeysCountOnlyWhereTheRecordReadsThem) {
  FakeServices svc;
  Session s;
  auto ctx = context(s, svc);
  struct Row {
    // "bind", "qrcode", "subscribe" (WeChat status, QR code, subscription status) or "create",
    // "list", "revoke" (contributions)
    std::string call;
    Reply reply;
    std::string code;  // empty: the call succeeds with `text`
    std::string text;  // the reply's JSON text, or the start of the error's detail
  };
  const std::string list_entry =
      R"("contribution_id":"c","question_hash":"h","contributed_at":"t")";
  // Repeats of x, z, t, trace and n are ignored, as is one inside the unread meta object. A repeat
  // of a read key fails the whole reply even deep in a list entry. In an error body it makes the
  // body unreadable, so a 404 with two equal codes no longer means not bound.
  const Row rows[] = {
      {"bind",
       {200, R"({"bound":true,"x":1,"x":[2]})"},
       "",
       R"({"bound":true,"categories":null,"unsubscribed":false})"},
      {"bind",
       {200, R"({"bound":true,"bound":false})"},
       "E-WECHAT-INTERNAL",
       "解析绑定状态响应失败：duplicate field `bound`"},
      {"bind",
       {200, R"({"bound":true,"meta":{"k":1,"k":2}})"},
       "",
       R"({"bound":true,"categories":null,"unsubscribed":false})"},
      {"bind",
       {200, R"({"bound":true,"categories":["a"],"categories":["b"]})"},
       "E-WECHAT-INTERNAL",
       "解析绑定状态响应失败：duplicate field `categories`"},
      {"bind",
       {200, R"({"unsubscribed":false,"bound":true,"unsubscribed":true})"},
       "E-WECHAT-INTERNAL",
       "解析绑定状态响应失败：duplicate field `unsubscribed`"},
      // The repetition is found before the member it repeats is read.
      {"bind",
       {200, R"({"bound":true,"categories":[1],"categories":null})"},
       "E-WECHAT-INTERNAL",
       "解析绑定状态响应失败：duplicate field `categories`"},
      {"qrcode",
       {200, R"({"qrcode_url":"q","scene_id":1,"scene_id":2,"expires_in":60})"},
       "E-WECHAT-INTERNAL",
       "解析绑定二维码响应失败：duplicate field `scene_id`"},
      {"qrcode",
       {200, R"({"qrcode_url":"q","scene_id":1,"expires_in":60,"expires_in":61})"},
       "E-WECHAT-INTERNAL",
       "解析绑定二维码响应失败：duplicate field `expires_in`"},
      {"qrcode",
       {200, R"({"qrcode_url":"q","scene_id":1,"expires_in":60,"t":1,"t":2})"},
       "",
       R"({"qrcodeUrl":"q","sceneId":1,"expiresIn":60})"},
      {"subscribe",
       {200,
        R"({"authorized_categories":[],"configured_categories":[],"configured_categories":[]})"},
       "E-WECHAT-INTERNAL",
       "解析订阅授权状态响应失败：duplicate field `configured_categories`"},
      {"bind",
       {404, R"({"code":"not_found","message":"m","trace":1,"trace":2})"},
       "E-WECHAT-NOT-BOUND",
       "m"},
      {"bind",
       {404, R"({"code":"not_found","code":"not_found","message":"m"})"},
       "E-WECHAT-INTERNAL",
       "服务端返回 404 且响应体无法解析"},
      {"create",
       {200, R"({"contribution_id":"c1","r2_key":"k","created":true,"z":0,"z":1})"},
       "",
       R"({"contributionId":"c1","r2Key":"k","created":true})"},
      {"create",
       {200, R"({"contribution_id":"c1","contribution_id":"c2","r2_key":"k","created":true})"},
       "E-CONTRIB-INTERNAL",
       "解析创建响应失败：duplicate field `contribution_id`"},
      {"create",
       {200, R"({"contribution_id":"c1","r2_key":"k","r2_key":"l","created":true})"},
       "E-CONTRIB-INTERNAL",
       "解析创建响应失败：duplicate field `r2_key`"},
      {"create",
       {200, R"({"contribution_id":"c1","r2_key":"k","created":true,"created":false})"},
       "E-CONTRIB-INTERNAL",
       "解析创建响应失败：duplicate field `created`"},
      {"list",
       {200, R"({"contributions":[],"active_count":1,"active_count":2})"},
       "E-CONTRIB-INTERNAL",
       "解析列表响应失败：duplicate field `active_count`"},
      {"revoke",
       {200, R"({"revoked":1,"revoked":2})"},
       "E-CONTRIB-INTERNAL",
       "解析撤销响应失败：duplicate field `revoked`"},
      {"list",
       {200, R"({"contributions":[{)" + list_entry + R"(,"n":1,"n":2}],"active_count":1})"},
       "",
       R"({"contributions":[{"contributionId":"c","questionHash":"h","contributedAt":"t","revokedAt":null,"purgeCompletedAt":null}],"activeCount":1})"},
      {"list",
       {200, R"({"contributions":[{)" + list_entry + R"(,"question_hash":"g"}],"active_count":1})"},
       "E-CONTRIB-INTERNAL",
       "解析列表响应失败：duplicate field `question_hash`"},
      {"list",
       {400, R"({"code":"invalid_request","message":"bad","status":400,"status":401})"},
       "E-CONTRIB-INVALID-REQUEST",
       "bad"},
      {"list",
       {400, R"({"code":"invalid_request","message":"a","message":"b"})"},
       "E-CONTRIB-INTERNAL",
       "服务端返回 400 且响应体无法解析"},
  };
  for (const Row& r : rows) {
    svc.replies.clear();
    // Holds a value until a branch assigns to it. A call name that matches none of the conditions
    // is treated as "list".
    std::expected<json::Value, AppError> got;
    if (r.call == "bind") {
      svc.queue("/wechat/bind/status", r.reply);
      got = wechat_bind_status(ctx);
    } else if (r.call == "qrcode") {
      svc.queue("/wechat/bind/qrcode", r.reply);
      got = wechat_bind_request_qrcode(ctx);
    } else if (r.call == "subscribe") {
      svc.queue("/wechat/subscribe/status", r.reply);
      got = wechat_subscribe_status(ctx);
    } else if (r.call == "revoke") {
      svc.queue("/contributions/revoke", r.reply);
      got = contribution_revoke(s.session, svc.base(), RevokeTarget{RevokeTarget::All{}});
    } else if (r.call == "create") {
      svc.queue("/contributions", r.reply);
      got = contribution_create(s.session, svc.base(), json::parse(R"({"body":"x"})").value());
    } else {
      svc.queue("/contributions", r.reply);
      got = contribution_list(s.session, svc.base());
    }
    // Every row is tried, so that one reply read wrongly does not hide the others.
    if (r.code.empty()) {
      EXPECT_TRUE(got) << r.reply.body << ": " << (got ? "" : cmd(got.error()).detail);
      if (got) {
        EXPECT_EQ(json::to_text(*got).value(), r.text) << r.reply.body;
      }
    } else {
      EXPECT_FALSE(got) << r.reply.body << " was read";
      // EXPECT_FALSE does not end the test, so a row that was wrongly read is skipped here before
      // error() is used on a value.
      if (got) continue;
      EXPECT_EQ(cmd(got.error()).code, r.code) << r.reply.body;
      EXPECT_TRUE(cmd(got.error()).detail.starts_with(r.text))
          << r.reply.body << ": " << cmd(got.error()).detail;
    }
  }
}

TEST(Contribution, RevokeTargetReading) {
  // For "all", an id that comes along is ignored.
  EXPECT_TRUE(std::holds_alternative<RevokeTarget::All>(
      read_revoke_target(json::parse(R"({"kind":"all","contributionId":"x"})").value())->value));
  EXPECT_EQ(std::get<RevokeTarget::Single>(
                read_revoke_target(json::parse(R"({"kind":"single","contributionId":"c"})").value())
                    ->value)
                .contribution_id,
            "c");
  // The kind is matched with its case, and "single" needs its id.
  for (const char* bad : {R"({"kind":"single"})", R"({"kind":"All"})", R"({})", "[]"})
    EXPECT_FALSE(read_revoke_target(json::parse(bad).value())) << bad;
}

// ---- Pages ----

TEST(AccountPages, EachKeyOpensItsAddressAndUnknownKeysOpenNothing) {
  std::vector<std::string> opened;
  // Records the address and opens nothing, so the test can run without a browser.
  UrlOpener opener = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  const std::string web(kBuiltinWebBase);
  const std::pair<std::string, std::string> account[] = {
      {"orders", web + "/account?section=orders"},
      {"invoices", web + "/account?section=invoices"},
      {"profile", web + "/account?section=profile"}};
  for (const auto& [k, url] : account) {
    // Cleared each time so that the comparison below also proves that exactly one page was opened.
    opened.clear();
    ASSERT_TRUE(open_account_url(opener, k));
    EXPECT_EQ(opened, std::vector<std::string>{url});
  }
  for (const auto& [k, url] : {std::pair<std::string, std::string>{"help", web + "/help"},
                               {"privacy", web + "/privacy"}}) {
    opened.clear();
    ASSERT_TRUE(open_doc_url(opener, k));
    EXPECT_EQ(opened, std::vector<std::string>{url});
  }
  const std::pair<std::string, std::string> providers[] = {{"openai", "/api-keys"},
                                                           {"anthropic", "/settings/keys"},
                                                           {"gemini", "/apikey"},
                                                           {"deepseek", "/api_keys"},
                                                           {"qwen", "/zh/model-studio/get-api-key"},
                                                           {"zhipu", "/usercenter/apikeys"},
                                                           {"kimi_cn", "/console/api-keys"},
                                                           {"kimi_intl", "/console/api-keys"},
                                                           {"milm", "/"},
                                                           {"mathpix", "/"},
                                                           {"mineru_saas", "/apiManage/token"}};
  std::vector<std::string> hosts;
  for (const auto& [k, path] : providers) {
    opened.clear();
    ASSERT_TRUE(open_provider_key_url(opener, k)) << k;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with("https://")) << opened[0];
    const std::string rest = opened[0].substr(8);
    EXPECT_EQ(rest.substr(rest.find('/')), path) << k;
    hosts.push_back(rest.substr(0, rest.find('/')));
  }
  // Entries 6 and 7 are kimi_cn and kimi_intl. Their paths are equal, so only the hosts can show
  // that each key leads to its own site.
  EXPECT_NE(hosts[6], hosts[7]);  // the two Moonshot sites
  // Emptied here so that the check after the loop shows that no unknown key reached the opener.
  opened.clear();
  struct Unknown {
    std::function<std::expected<void, AppError>()> call;
    std::string code, detail;
  };
  const Unknown unknown[] = {
      {[&] { return open_account_url(opener, "Orders"); }, "E-CMD-ACCOUNT-URL",
       "未知账户链接 action：Orders"},
      {[&] { return open_account_url(opener, " orders"); }, "E-CMD-ACCOUNT-URL",
       "未知账户链接 action： orders"},
      {[&] { return open_doc_url(opener, "faq"); }, "E-CMD-DOC-URL", "未知文档链接 action：faq"},
      {[&] { return open_provider_key_url(opener, "open_ai"); }, "E-CMD-PROVIDER-KEY-URL",
       "未知 provider key 引导链接 action：open_ai"},
      {[&] { return open_provider_key_url(opener, "lm_studio"); }, "E-CMD-PROVIDER-KEY-URL",
       "未知 provider key 引导链接 action：lm_studio"},
  };
  for (const Unknown& u : unknown) {
    auto r = u.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(cmd(r.error()).code, u.code);
    EXPECT_EQ(cmd(r.error()).message_key, "errors.cmd.io");
    EXPECT_EQ(cmd(r.error()).detail, u.detail);
  }
  EXPECT_TRUE(opened.empty());
  UrlOpener failing = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser"));
  };
  // The opener's own text is added to the fixed beginning of the message.
  EXPECT_EQ(cmd(open_doc_url(failing, "help").error()).detail, "打开文档页面失败：no browser");
}

// ---- Avatar ----

TEST(Avatar, ContentTypesAddressesAndDataUrls) {
  // The type is compared without its parameters, outer blanks and case, so "image/JPEG; charset=x"
  // is jpg. SVG, an empty or missing type, and one with a control character give nothing.
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> types[] = {
      {"image/png", "png"}, {"image/JPEG; charset=x", "jpg"}, {" image/jpg ", "jpg"},
      {"image/gif", "gif"}, {"image/webp", "webp"},           {"image/svg+xml", std::nullopt},
      {"", std::nullopt},   {std::nullopt, std::nullopt},     {"image/png\x01", std::nullopt},
  };
  for (const auto& [ct, ext] : types) EXPECT_EQ(avatar_ext(ct), ext) << ct.value_or("<none>");
  // The scheme and host become lower case, the default port 443 is dropped and an empty path
  // becomes "/". Spellings of one address thus lead to one cache key.
  EXPECT_EQ(normalized_avatar_url("HTTPS://Pics.Test:443"), "https://pics.test/");
  EXPECT_EQ(normalized_avatar_url("https://pics.test/a.png?x=1"), "https://pics.test/a.png?x=1");
  for (const char* bad : {"http://pics.test/a.png", "data:image/png;base64,AA==",
                          "file:///etc/passwd", "pics.test/a.png", "https://"})
    EXPECT_EQ(normalized_avatar_url(bad), std::nullopt) << bad;
  // "abcd" is one group of three bytes and one byte over, hence the two padding signs. An
  // extension outside the known ones gets the general binary type and is not refused.
  EXPECT_EQ(avatar_data_url("png", "abcd"), "data:image/png;base64,YWJjZA==");
  EXPECT_EQ(avatar_data_url("jpg", ""), "data:image/jpeg;base64,");
  EXPECT_EQ(avatar_data_url("bmp", "a"), "data:application/octet-stream;base64,YQ==");
  // The line break keeps the two parts apart: without it, user "ab" with "c" and user "a" with
  // "bc" would share a key.
  EXPECT_EQ(avatar_cache_key("u", "https://p/"), sha256_hex("u\nhttps://p/"));
}

// A verifier that accepts whatever token it is given and always names "user-1", which is the user
// part of the cache keys below. The picture is captured by copy because the lambda outlives this
// call.
IdTokenVerifier claims_with(std::optional<std::string> picture) {
  return
      [picture](const OAuthClientConfig&, std::string_view) -> std::expected<Claims, LoginError> {
        return Claims{"user-1", std::nullopt, std::nullopt, picture};
      };
}

TEST(Avatar, SessionFailuresFailAndEverythingElseIsNull) {
  kovrin::testing::TempDir dir;
  const auto client = build_public_http_client(5, true, true);
  // Being signed out is no failure: the result is a success that holds no picture.
  Session none(std::nullopt);
  EXPECT_EQ(
      load_account_avatar(none.session, {}, claims_with("https://p.test/a"), dir.path(), client)
          .value(),
      std::nullopt);
  Session s;
  s.store.put(kService, "id", "idtoken");
  kovrin::testing::LogCapture logs;
  for (const char* picture : {"", "http://p.test/a.png", "data:,x", "file:///a"})
    EXPECT_EQ(load_account_avatar(s.session, {}, claims_with(picture), dir.path(), client).value(),
              std::nullopt)
        << picture;
  EXPECT_EQ(
      load_account_avatar(s.session, {}, claims_with("https://p.test/a"), std::nullopt, client)
          .value(),
      std::nullopt);
  // Neither an unusable picture address nor a missing local directory may leave a log entry.
  EXPECT_TRUE(logs.records().empty());
  // A cached picture does not hide a token that no longer verifies.
  const std::string key = avatar_cache_key("user-1", "https://p.test/a");
  std::filesystem::create_directories(dir.path() / "avatar");
  // Planted by hand under the name the cache would use. The address has no server in this test, so
  // the picture returned next must come from this file.
  std::ofstream(dir.path() / "avatar" / (key + ".png")) << "png";
  EXPECT_EQ(load_account_avatar(s.session, {}, claims_with("https://p.test/a"), dir.path(), client)
                .value(),
            avatar_data_url("png", "png"));
  // The cached file is still there, yet the verifier's error comes back, so verification goes
  // before the cache.
  auto refused = load_account_avatar(
      s.session, {},
      [](const OAuthClientConfig&, std::string_view) -> std::expected<Claims, LoginError> {
        return std::unexpected(LoginError{LoginErrorKind::jwks, "key set unreachable", {}});
      },
      dir.path(), client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<AppError::External>(refused.error().value).code, "E-EXT-LOGTO-JWKS");
  s.store.fail_reads = "keyring locked";
  auto store_failed =
      load_account_avatar(s.session, {}, claims_with("https://p.test/a"), dir.path(), client);
  ASSERT_FALSE(store_failed);
  EXPECT_EQ(cmd(store_failed.error()).detail, "keyring locked");
}

std::vector<std::string> avatar_warnings(const kovrin::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == "kovrin_local_lib::avatar") out.push_back(r.message);
  return out;
}

// The picture host: a TLS server with a certificate of this run's own at the namespace's public
// address, which the public-only client may reach; a plain server beside it counts every
// request that reaches it (as the http target of a redirect, or as an environment proxy).
TEST(AvatarInNamespace, DownloadsOnceCachesOneFileAndKeepsToItsLimits) {
  // Outside the namespace only the rerun is started and the test body ends here; everything below
  // runs inside it.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  const std::string host = kovrin::testing::kNamespacePublicV4;
  kovrin::testing::TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // The client connects by address, so the certificate must carry the address in subjectAltName; a
  // common name alone would not match it.
  const std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=pics.test -addext subjectAltName=IP:" +
      host + " -keyout " + key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "openssl could not make a test certificate";

  std::atomic<int> plain_hits{0}, tls_hits{0};
  httplib::Server plain;
  // Runs before routing, so a request to whatever path is counted and answered. The answer is a
  // valid picture type on purpose: a client that came here would seem to succeed.
  plain.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.status = 200;
    res.set_content("x", "image/png");
    return httplib::Server::HandlerResponse::Handled;
  });
  const int plain_port = plain.bind_to_any_port(host);
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  // The eight bytes of the PNG signature and four of "body" make 12.
  const std::string png("\x89PNG\r\n\x1a\nbody", 12);
  tls.Get("/a.png", [&](const httplib::Request&, httplib::Response& res) {
    ++tls_hits;
    res.set_content(png, "image/png");
  });
  // Exactly the limit is allowed, while the next route is one byte over it.
  tls.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAvatarMaxBytes, 'a'), "image/webp");
  });
  tls.Get("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAvatarMaxBytes + 1, 'a'), "image/webp");
  });
  // Answers whose type is refused: one larger than the cap, one whose body does not come
  // until the test ends. Their type is judged on the head; the body is never waited for.
  tls.Get("/svg-big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 * kAvatarMaxBytes, '<'), "image/svg+xml");
  });
  // Atomic because the test sets it while a server thread polls it.
  std::atomic<bool> release{false};
  tls.Get("/html-held", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [&](std::size_t, httplib::DataSink& sink) {
      // The limit of 20 s lets the handler end even if the test stops before it sets release, so a
      // failure cannot hang the server.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!release && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  tls.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://" + host + ":" + std::to_string(plain_port) + "/a.png");
  });
  const int tls_port = tls.bind_to_any_port(host);
  std::thread tls_thread([&] { tls.listen_after_bind(); });
  while (!plain.is_running() || !tls.is_running()) std::this_thread::sleep_for(1ms);

  // A proxy from the environment would be the plain server: the client must not use it.
  const std::string proxy = "http://" + host + ":" + std::to_string(plain_port);
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("all_proxy", proxy.c_str(), 1);

  // The test certificate signs itself, so it also serves as the authority to check it against.
  // Without it the TLS connection would be refused.
  internal::ClientHooks hooks;
  hooks.ca_file = cert;
  // Created after the proxy variables are set, so a client that read them at construction would be
  // caught as well.
  const auto client = build_public_http_client_for_test(5, true, true, hooks);
  const std::string base = "https://" + host + ":" + std::to_string(tls_port);
  Session s;
  s.store.put(kService, "id", "idtoken");
  const auto local = dir.path() / "local";

  auto got = load_account_avatar(s.session, {}, claims_with(base + "/a.png"), local, client);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, avatar_data_url("png", png));
  EXPECT_TRUE(got->value().starts_with("data:image/png;base64,"));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(local / "avatar"))
    files.push_back(e.path().filename().string());
  // Exactly one file, named by user and address, and no leftover partial file beside it.
  EXPECT_EQ(files, std::vector<std::string>{avatar_cache_key("user-1", base + "/a.png") + ".png"});
  ASSERT_TRUE(load_account_avatar(s.session, {}, claims_with(base + "/a.png"), local, client));
  EXPECT_EQ(tls_hits.load(), 1);  // the second answer came from the cache

  auto exact = load_account_avatar(s.session, {}, claims_with(base + "/exact"), local, client);
  ASSERT_TRUE(exact && *exact);
  EXPECT_TRUE(exact->value().starts_with("data:image/webp;base64,"));
  files.clear();
  for (const auto& e : std::filesystem::directory_iterator(local / "avatar"))
    files.push_back(e.path().filename().string());
  // The picture of the earlier address is gone: storing a new one removes the old, and the
  // directory keeps a single file.
  EXPECT_EQ(files, std::vector<std::string>{avatar_cache_key("user-1", base + "/exact") + ".webp"});

  // Capturing starts after the successful downloads, so only the refusals below are in the log.
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(load_account_avatar(s.session, {}, claims_with(base + "/over"), local, client).value(),
            std::nullopt);
  EXPECT_EQ(
      load_account_avatar(s.session, {}, claims_with(base + "/to-http"), local, client).value(),
      std::nullopt);
  EXPECT_EQ(
      load_account_avatar(s.session, {}, claims_with(base + "/missing"), local, client).value(),
      std::nullopt);
  // Refused for its scheme before any request, and without a warning. That is why six calls lead
  // to only five messages below.
  EXPECT_EQ(load_account_avatar(
                s.session, {},
                claims_with("http://" + host + ":" + std::to_string(plain_port) + "/a.png"), local,
                client)
                .value(),
            std::nullopt);
  EXPECT_EQ(
      load_account_avatar(s.session, {}, claims_with(base + "/svg-big"), local, client).value(),
      std::nullopt);
  const auto held_start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      load_account_avatar(s.session, {}, claims_with(base + "/html-held"), local, client).value(),
      std::nullopt);
  // Taken before release is set, so the body was still being held back when the call returned.
  const auto held_for = std::chrono::steady_clock::now() - held_start;
  // Lets the held handler finish now; otherwise stopping the TLS server could wait for the rest of
  // its 20 s.
  release = true;
  // One message for each of the other refusals in the order of the calls: too large, redirect to
  // http, status 404, SVG, HTML.
  EXPECT_EQ(avatar_warnings(logs),
            (std::vector<std::string>{"[avatar] 头像拉取失败：图片为空或超过大小上限",
                                      "[avatar] 头像拉取失败：请求失败（网络或协议错误）",
                                      "[avatar] 头像拉取失败：HTTP 404",
                                      "[avatar] 头像拉取失败：响应不是受支持的图片类型",
                                      "[avatar] 头像拉取失败：响应不是受支持的图片类型"}));
  // The body is held for up to 20 s, so returning in under 4 s means that the type was judged from
  // the header alone.
  EXPECT_LT(held_for, 4s) << "the refused body was waited for";
  // Neither the redirect, nor the http picture, nor the proxy variables brought a request to the
  // plain server.
  EXPECT_EQ(plain_hits.load(), 0);

  // Both servers are stopped before the joins, because each thread ends only when its listen call
  // returns. The handlers refer to locals of this test, so the threads must be finished before
  // those go away.
  tls.stop();
  plain.stop();
  tls_thread.join();
  plain_thread.join();
}

}  // namespace
}  // namespace kovrin::app
