/*
 * Exercises the shared import rules: resolving a library root, pairing a provider with a model,
 * serializing imports through a gate, and reading command arguments. The path cases use real files
 * and symlinks in a temporary directory. The gate cases pass their bodies to with_import_gate,
 * once from two blocking tasks ordered by promises and once directly on the test thread.
 */
#include "app/import_store/import_conventions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/dispatch/blocking_pool.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ResolveLibraryRoot, Table) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  kovrin::testing::write_file(lib / ".kovrinlib", "{}");
  fs::create_directory_symlink(lib, dir.path() / "link");
  // The target is never created, so the entry exists but leads nowhere. The table expects its
  // parent for it, while the working link stands for itself.
  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  // Each pair is input and expected root. The bare relative name has no parent component, so it
  // must come back as it is and not as an empty path.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {lib, lib},
      {lib / ".kovrinlib", lib},
      {lib / "missing", lib},
      {dir.path() / "link", dir.path() / "link"},  // the linked library, not the link's parent
      {dir.path() / "dangling", dir.path()},
      {"relative-name", "relative-name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_library_root(in), want) << in;
}

TEST(ImportAiChoice, BothProviderAndModelOrNone) {
  const Provider p{ProviderKind::deep_seek, {}};
  EXPECT_FALSE(import_ai_choice(p, std::nullopt, "k"));
  EXPECT_FALSE(import_ai_choice(std::nullopt, "m", "k"));
  auto pooled = import_ai_choice(p, "m", std::nullopt);
  ASSERT_TRUE(pooled);
  EXPECT_FALSE(pooled->api_key) << "absent: the key pool";
  auto inline_empty = import_ai_choice(p, "m", "");
  ASSERT_TRUE(inline_empty);
  EXPECT_EQ(inline_empty->api_key, "") << "an empty key is a given key";
}

TEST(ImportGateConvention, SecondHolderWaitsAndRunsAfterTheFirst) {
  ImportGate gate;
  std::promise<void> first_in;
  std::promise<void> release_first;
  // Incremented only by a body that holds the gate, so the returned 1 and 2 record the order in
  // which the bodies ran.
  std::atomic<int> order{0};
  auto first = run_blocking([&]() -> std::expected<int, AppError> {
    return with_import_gate(gate, [&]() -> std::expected<int, AppError> {
      first_in.set_value();
      release_first.get_future().wait();
      return ++order;
    });
  });
  // Without this wait the second task could take the gate first and return 1.
  first_in.get_future().wait();
  auto second = run_blocking([&]() -> std::expected<int, AppError> {
    return with_import_gate(gate, [&]() -> std::expected<int, AppError> { return ++order; });
  });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "waits for the holder";
  release_first.set_value();
  // Both get() calls also keep the captured locals alive until the two tasks have their results.
  EXPECT_EQ(first.get().value(), 1);
  EXPECT_EQ(second.get().value(), 2);
}

TEST(ImportGateConvention, PoisonedGateFailsWithLockError) {
  ImportGate gate;
  // The exception must pass through to this caller; what stays behind is the poisoned gate that
  // the second call meets.
  try {
    (void)with_import_gate(
        gate, []() -> std::expected<int, AppError> { throw std::runtime_error("crash inside"); });
  } catch (const std::runtime_error&) {
  }
  bool ran = false;
  auto r = with_import_gate(gate, [&]() -> std::expected<int, AppError> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AppError::Command>(r.error().value).code, "E-CMD-LOCK");
  EXPECT_FALSE(ran);
}

TEST(ImportArgReaders, RecordArguments) {
  auto value = [](std::string_view text) { return json::parse(text).value(); };
  EXPECT_EQ(ArgReader<Provider>::read(value(R"({"kind":"custom","name":"本地"})")).value(),
            (Provider{ProviderKind::custom, "本地"}));
  // An unknown kind and a value that is not an object both fail the read; neither falls back to a
  // default provider.
  EXPECT_FALSE(ArgReader<Provider>::read(value(R"({"kind":"nope"})")));
  EXPECT_FALSE(ArgReader<Provider>::read(value("3")));
  EXPECT_EQ(ArgReader<OcrProvider>::read(value(R"({"kind":"mathpix"})")).value().kind,
            OcrProviderKind::Mathpix);
  EXPECT_EQ(ArgReader<ImportIntent>::read(value(R"("manual_save")")).value(),
            ImportIntent::ManualSave);
  EXPECT_FALSE(ArgReader<ImportIntent>::read(value(R"("later")")));
}

}  // namespace
}  // namespace kovrin::app
