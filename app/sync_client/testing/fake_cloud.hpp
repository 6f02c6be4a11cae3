// The fake cloud (tests/fakes/cloud/server.mjs) as a test fixture: started on 127.0.0.1 when
// constructed, stopped when destroyed, with its control API as calls and its state and
// recorded requests as JSON values that tests inspect.
//
//   FakeCloud cloud;
//   cloud.seed_user("t1", "rt-seed");
//   cloud.seed_library(uuid, "t1");
//   ::setenv("KOVRIN_TEST_LOGIN_BASE", cloud.base().c_str(), 1);   // its token endpoint
//   auto page = fetch_sync_changes(trim_trailing_slashes(cloud.base()), uuid, 0, std::nullopt);
//   EXPECT_EQ(cloud.requests().as_array().back().find("target")->as_string(), "/api/sync/…");
#pragma once

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::test_support {

class FakeCloud {
 public:
  // `listen_host`: the address to listen on; a test inside a network namespace of its own may
  // listen on all of them ("0.0.0.0"), never elsewhere.
  explicit FakeCloud(const std::string& listen_host = "127.0.0.1") {
    const std::string cmd =
        "KOVRIN_FAKE_CLOUD_HOST=" + listen_host + " exec node " +
        (std::filesystem::path(KOVRIN_SOURCE_DIR) / "tests/fakes/cloud/server.mjs").string();
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) return;
    char line[128] = {0};
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
    std::sscanf(line, "port %d pid %d", &port_, &pid_);
  }
  ~FakeCloud() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // The fake's process, for a benchmark that tells the fake's own processor time apart.
  int pid() const { return pid_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One control call; the answer's JSON.
  json::Value control(const std::string& op, const json::Value& args = json::Object{}) const {
    httplib::Client c("127.0.0.1", port_);
    std::string body;
    json::Writer w(body);
    w.value(args);
    auto r = op == "state" || op == "requests" || op == "objects"
                 ? c.Get("/__fake/" + op)
                 : c.Post("/__fake/" + op, body, "application/json");
    if (!r) return json::Value("control call failed");
    auto v = json::parse(r->body);
    return v ? *v : json::Value(r->body);
  }
  void reset() const { control("reset"); }
  void knobs(json::Object values) const { control("knobs", json::Value(std::move(values))); }
  void seed_user(const std::string& user, const std::string& refresh_token,
                 json::Array organizations = {}) const {
    control("seed-user", json::Object{{"user", user},
                                      {"refreshToken", refresh_token},
                                      {"organizations", std::move(organizations)}});
  }
  void seed_library(const std::string& library_id, const std::string& owner,
                    const std::string& name = "题库") const {
    control("seed-library",
            json::Object{{"libraryId", library_id}, {"owner", owner}, {"name", name}});
  }
  // Another device writes, renames or deletes a question.
  void edit_as_other_device(json::Object args) const {
    control("edit", json::Value(std::move(args)));
  }
  json::Value state() const { return control("state"); }
  json::Value requests() const { return control("requests"); }
  int token_requests() const {
    const json::Value s = state();
    const json::Value* n = s.is_object() ? s.find("tokenRequests") : nullptr;
    return n != nullptr && n->kind() == json::ValueKind::unsigned_integer
               ? static_cast<int>(n->as_uint())
               : -1;
  }

 private:
  std::FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace kovrin::app::test_support
