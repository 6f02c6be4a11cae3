// Test helpers of the import pipeline: AI consent on, the deep_seek provider pointed at the
// loopback fake chat server, a library folder with or without its descriptor, a recording
// window handle, and the lines of the library's import event log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import_extract/testing/fake_openai_server.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_store/import_events.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

// Remembers every event sent to a window as "stage/status/count/intent" for `import://progress`.
class RecordingApp final : public AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event,
                                           const json::Value& payload) override {
    std::lock_guard lock(mu_);
    if (event != "import://progress") return {};
    auto text = [&](const char* key) {
      const json::Value* v = payload.find(key);
      return v && v->is_string() ? v->as_string() : std::string("?");
    };
    const json::Value* count = payload.find("candidateCount");
    progress_.push_back(text("stage") + "/" + text("status") + "/" +
                        std::to_string(count ? count->as_uint() : 999) + "/" + text("intent") +
                        "/" + text("sourceType"));
    return {};
  }
  std::vector<std::string> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> progress_;
};

// A JSON array reply of `n` questions numbered from `first`.
inline std::string questions_reply(int n, int first = 1) {
  json::Array array;
  for (int i = 0; i < n; ++i) {
    json::Value q;
    q.set("type", "解答题");
    q.set("question", "第" + std::to_string(first + i) + "题的题干");
    q.set("confidence", 0.9);
    array.push_back(std::move(q));
  }
  return json::to_text(json::Value(std::move(array))).value();
}

inline void write_library_descriptor(const std::filesystem::path& root, std::string_view subject) {
  kovrin::testing::write_file(
      root / ".kovrinlib",
      std::string(R"({"schema":"0.2","id":"lib_t","name":"测试","subject":")") +
          std::string(subject) +
          R"(","stage":"高中","createdAt":"2025-01-01T00:00:00Z","uuid":"u-1","legacyId":null})");
}

// The log's lines as "event source_type count" (detail left out), in file order.
inline std::vector<std::string> import_log(const std::filesystem::path& root) {
  std::vector<std::string> out;
  const auto file = import_events_path(root);
  if (!std::filesystem::exists(file)) return out;
  for (const auto& r : parse_import_event_lines(kovrin::testing::read_file(file))) {
    out.push_back(r.event + " " + r.source_type + " " + std::to_string(r.count));
  }
  return out;
}

// Consent on, proxies off for loopback, deep_seek restored after the test.
class PipelineAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    set_consent(true);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
  }
  void TearDown() override {
    set_cloud_base_address_for_test(ProviderKind::deep_seek, std::nullopt);
  }
  void serve(const FakeOpenAiServer& server) {
    ASSERT_TRUE(server.up());
    set_cloud_base_address_for_test(ProviderKind::deep_seek, server.url());
  }
  ImportAiChoice ai() const {
    return {Provider{ProviderKind::deep_seek}, "deepseek-chat", "sk-test"};
  }

  kovrin::testing::TempDir lib_;
};

}  // namespace kovrin::app::testing
