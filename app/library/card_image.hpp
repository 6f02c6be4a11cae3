// Saving a question card picture: the interface hands over a PNG image in Base64 with a
// suggested file name; the user picks the location in the window's save-file dialog.
//
//   auto reply = kovrin::app::save_question_card_png(dialog, png_base64, "第3题: 函数?");
//   // the chosen path as a JSON string, null when the user cancelled, or a plain message
//
// The dialog is a seam: the window shell implements it, tests put in a fake.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct FileTypeFilter {
  std::string name;                     // "PNG"
  std::vector<std::string> extensions;  // without dots: "png"
};

struct SaveDialogRequest {
  std::string preset_name;
  std::vector<FileTypeFilter> filters;
};

// The window's save-file dialog, opened without a title or starting folder.
class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // Blocks the calling task until the user confirms a location or cancels. None for a
  // cancel; otherwise the location as a file path, or the platform's error text when the
  // location is not a file path.
  virtual std::optional<std::expected<std::filesystem::path, std::string>> ask_save_path(
      const SaveDialogRequest& request) = 0;
};

// The window's save dialog as the commands find it among the managed services: null when the
// program runs without a window shell, which the card command answers with
// "没有可用的保存对话框".
struct SaveDialogService {
  std::shared_ptr<SaveFileDialog> dialog;
};

// Strict standard Base64 (RFC 4648 alphabet, padding required, no white space, zero unused
// bits). Fails with the decoder's text, e.g. "Invalid symbol 58, offset 4.".
std::expected<std::string, LibraryError> decode_base64_strict(std::string_view text);

// The suggested name made safe as a Windows file name: `"*/:<>?\|` and control characters
// (below U+0020, U+007F..U+009F) become "-"; white space trimmed, trailing blanks and full
// stops dropped, trimmed again; "question.png" when no letter or digit is left; a reserved
// device name before the first full stop gets "_" appended to it ("con.png" -> "con_.png").
std::string card_file_name(std::string_view suggested_name);

// The command: refuses empty data ("PNG 数据为空"), bad Base64 ("base64 解码失败：…") and data
// without the PNG signature ("数据不是有效的 PNG") before any dialog; asks `dialog` with the
// safe name and one "PNG" filter (extension "png"); writes the bytes to the chosen path on a
// worker thread (plain create-or-truncate write). Replies with the path as a JSON string, or
// null when cancelled. Failures after the dialog: the dialog's error text, "写入任务异常：…"
// or "写入失败：<path>: <system text>" (a partly written file may stay).
std::expected<json::Value, LibraryError> save_question_card_png(SaveFileDialog& dialog,
                                                                std::string_view png_base64,
                                                                std::string_view suggested_name);

}  // namespace kovrin::app
