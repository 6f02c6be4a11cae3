// Test helpers of the AI usage module: one AI consent folder for the whole test program
// (the folder can be recorded only once per process), emptied by every test that calls
// fresh_consent_dir(); consent on or off; a library folder; the sqlite3 program's view of a
// library's call log.
#pragma once

#include <filesystem>
#include <string>

#include "app/ai/consent_dir.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

// The folder recorded as the AI consent folder.
inline std::filesystem::path consent_dir() {
  static kovrin::testing::TempDir dir;
  static const bool recorded = set_ai_consent_dir(dir.path());
  (void)recorded;
  return dir.path();
}

// The consent folder, emptied.
inline std::filesystem::path fresh_consent_dir() {
  const auto& dir = consent_dir();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(e.path());
  }
  return dir;
}

inline void set_consent(bool consented) {
  kovrin::testing::write_file(fresh_consent_dir() / "ai-consent.json",
                              consented ? R"({"consented": true})" : R"({"consented": false})");
}

// The output of `sqlite3 <library>/.index/ai-log.db <args>`.
inline std::string sqlite3_of_log(const std::filesystem::path& library, const std::string& args) {
  return kovrin::testing::sh("sqlite3 '" + (library / ".index" / "ai-log.db").string() + "' " +
                             args + " 2>&1");
}

}  // namespace kovrin::app::testing
