/*
 * Runs registered rows by name, without the dispatcher, and checks the answers they give. run_row
 * builds a fresh registry for each call, finds the row, runs it with the given arguments and
 * managed states, and returns the responder that recorded the answer. The card test switches the
 * save service between no dialog and a cancelling one; the create test compares the reply with the
 * descriptor read back from disk.
 */
#include "app/library/command_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/testing/recording_responder.hpp"
#include "app/library/card_image.hpp"
#include "app/library/descriptor.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingResponder;

// Answers each request with a cancel, so the card row can run to its end without writing a file.
class CancellingDialog final : public SaveFileDialog {
 public:
  std::vector<SaveDialogRequest> requests;
  std::optional<std::expected<fs::path, std::string>> ask_save_path(
      const SaveDialogRequest& request) override {
    requests.push_back(request);
    return std::nullopt;
  }
};

// Runs the row `name` of the library's registrations directly (the way it runs is the
// dispatcher's business) and gives its one answer.
std::shared_ptr<RecordingResponder> run_row(const std::string& name, json::Value args,
                                            const ManagedStates& states) {
  // All three groups are registered, so a test can name a row without knowing which group adds it.
  CommandRegistry registry;
  register_library_commands(registry);
  register_library_snapshot_commands(registry);
  register_library_lint_export_commands(registry);
  auto rows = registry.entries();
  auto row =
      std::find_if(rows.begin(), rows.end(), [&](const CommandEntry& e) { return e.name == name; });
  auto r = std::make_shared<RecordingResponder>();
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and the responder goes back without an answer. Going on would dereference the end
  // iterator.
  if (row == rows.end()) {
    ADD_FAILURE() << "no row " << name;
    return r;
  }
  // The responder is shared with the call and its count is read as soon as run returns, so the row
  // must have answered by then, exactly once.
  row->run(CommandCall{name, std::move(args), r}, states);
  EXPECT_EQ(r->count(), 1u) << name;
  return r;
}

// Without a window shell the service holds no dialog, and the card is refused before its data
// is looked at; with one, that dialog is asked.
TEST(LibraryRows, TheCardGoesToTheDialogOfTheSaveService) {
  ManagedStates states;
  states.manage(std::make_shared<SaveDialogService>());
  // The picture data is empty on purpose: had the row looked at it first, the error would be "PNG
  // 数据为空" instead.
  auto refused = run_row("save_question_card_png",
                         json::Object{{"pngBase64", ""}, {"suggestedName", "卡片"}}, states);
  EXPECT_EQ(refused->error(), json::Value("没有可用的保存对话框"));

  ManagedStates with_dialog;
  auto dialog = std::make_shared<CancellingDialog>();
  // The test keeps its own pointer to the dialog so that it can read the recorded requests after
  // the row has run.
  with_dialog.manage(std::make_shared<SaveDialogService>(SaveDialogService{dialog}));
  // "\x89PNG\r\n\x1a\n" followed by "data".
  auto cancelled = run_row(
      "save_question_card_png",
      json::Object{{"pngBase64", "iVBORw0KGgpkYXRh"}, {"suggestedName", "卡片"}}, with_dialog);
  // A cancel is a successful answer whose value is JSON null, not an error.
  EXPECT_EQ(cancelled->value(), json::Value(nullptr));
  ASSERT_EQ(dialog->requests.size(), 1u);
  EXPECT_EQ(dialog->requests[0].preset_name, "卡片");
}

// The reply is the descriptor as written, in its reply form, and the new root, in that order.
TEST(LibraryRows, CreateLibraryAnswersTheWrittenDescriptorAndItsRoot) {
  kovrin::testing::TempDir dir;
  ManagedStates states;
  auto r = run_row("create_library",
                   json::Object{{"location", dir.path().string()},
                                {"name", "代数"},
                                {"subject", "数学"},
                                {"stage", "高中"},
                                {"force", false}},
                   states);
  ASSERT_TRUE(r->value()) << json::to_text(r->error().value_or(nullptr)).value_or("?");
  // The library's folder is the given name with ".library" added, inside the chosen location.
  const fs::path root = dir.path() / "代数.library";
  // The expected reply is built from the stored file, so generated values such as the id and the
  // uuid need not be known beforehand.
  auto meta = library::read_library(root);
  ASSERT_TRUE(meta) << meta.error();
  std::string want;
  json::Writer w(want);
  w.begin_object();
  w.key("meta");
  serialize_library_meta(*meta, w);
  w.key("path");
  w.string(root.string());
  w.end_object();
  ASSERT_TRUE(w.finish());
  // Comparing texts instead of value trees makes the order of the keys part of the check.
  EXPECT_EQ(json::to_text(*r->value()).value(), want);

  // The name holds only blanks and is refused as empty. This failure is an object with a code and
  // a detail, unlike the bare string of the card row.
  auto again = run_row("create_library",
                       json::Object{{"location", dir.path().string()},
                                    {"name", "  "},
                                    {"subject", "数学"},
                                    {"stage", "高中"},
                                    {"force", false}},
                       states);
  ASSERT_TRUE(again->error());
  EXPECT_EQ(*again->error()->find("code"), json::Value("E-CMD-IO"));
  EXPECT_EQ(*again->error()->find("detail"), json::Value("题库名称不能为空"));
}

}  // namespace
}  // namespace kovrin::app
