/*
 * Binds command names to the library functions and declares for each row its arguments, the thread
 * it runs on, its failure codes and the shape of its reply. A call's arguments reach a row's
 * lambda in the declared order; the lambda calls the library function and returns its value or
 * error. The constant shapes at the top only describe replies, while the values are built
 * elsewhere, so a change to a reply has to be made in both places.
 */
#include "app/library/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/library/card_image.hpp"
#include "app/library/descriptor.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/lint_command.hpp"
#include "app/library/pack_export.hpp"
#include "app/library/snapshot.hpp"

namespace kovrin::app {

// Lets contract_type<LibraryMeta> and its optional form refer to the descriptor's own record. The
// specialisation must stand before the first use below. Taking the address is a constant
// expression even though the object is defined in another source file.
template <>
struct ContractType<LibraryMeta> {
  static constexpr const json::TypeDesc* desc = &kLibraryMetaJson.desc;
};

namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using OptS = std::optional<std::string>;
using SaveDialog = Service<SaveDialogService>;
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kAsync = Runs::async_task;

constexpr json::FieldDesc kExportLibraryFields[] = {
    shape_field("question_count", contract_type<std::uint64_t>),
    shape_field("out_path", contract_type<S>),
};
// The reply itself is written by serialize_export_library_result, so the keys listed here must
// agree with that function.
constexpr json::TypeDesc kExportLibraryResult = shape("ExportLibraryResult", kExportLibraryFields);

// The new library: its descriptor and its root.
constexpr json::FieldDesc kCreateLibraryFields[] = {
    shape_field("meta", contract_type<LibraryMeta>),
    shape_field("path", contract_type<S>),
};
constexpr json::TypeDesc kCreateLibraryResult = shape("CreateLibraryResult", kCreateLibraryFields);

// One remembered path: its descriptor, or the reader's message when it cannot be read.
constexpr json::FieldDesc kLibraryListEntryFields[] = {
    shape_field("path", contract_type<S>),
    shape_field("meta", contract_type<std::optional<LibraryMeta>>),
    shape_field("error", contract_type<OptS>),
};
// `meta` and `error` are both optional because an entry carries one or the other, depending on
// whether the path could be read.
constexpr json::TypeDesc kLibraryListEntry = shape("LibraryListEntry", kLibraryListEntryFields);
// `inner` holds the address of the entry's shape, which therefore has to be an object with static
// lifetime.
constexpr json::TypeDesc kLibraryList{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kLibraryListEntry};

// One linter finding (line 0: about the whole text).
constexpr json::FieldDesc kLintTextItemFields[] = {
    shape_field("rule", contract_type<S>),
    shape_field("severity", contract_type<S>),
    shape_field("line", contract_type<std::uint64_t>),
    shape_field("message", contract_type<S>),
};
constexpr json::TypeDesc kLintTextItem = shape("LintTextItem", kLintTextItemFields);
constexpr json::TypeDesc kLintTextItems{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kLintTextItem};

// {"meta":{…the descriptor…},"path":…}
json::Value created_library(const CreateLibraryResult& made) {
  // Keys and their order must match kCreateLibraryFields.
  return json::Object{{"meta", library_meta_value(made.meta)}, {"path", made.path}};
}

}  // namespace

void register_library_commands(CommandRegistry& r) {
  // The arguments are matched to the lambda's parameters by position. Four of them are plain
  // strings, so swapping two would still compile and would mix up, say, subject and stage.
  r.add(command<Arg<"location", S>, Arg<"name", S>, Arg<"subject", S>, Arg<"stage", S>,
                Arg<"force", bool>>(
      "create_library", kMain,
      [](S location, S name, S subject, S stage,
         bool force) -> std::expected<json::Value, AppError> {
        // The lambda spells out its return type because its two return statements yield different
        // types, an unexpected error and a JSON value.
        auto made = create_library(location, name, subject, stage, force);
        if (!made) return std::unexpected(std::move(made.error()));
        return created_library(*made);
      },
      Fails{"E-LIB-DIR-NOT-EMPTY", "E-CMD-IO"}, Returns{&kCreateLibraryResult}));
  // No failure codes are declared: an unreadable path is reported in its own entry, so one bad
  // path does not spoil the list.
  r.add(command<Arg<"paths", Strings>>(
      "list_libraries", kMain, [](Strings paths) { return list_libraries(paths); },
      Returns{&kLibraryList}));
  r.add(command<Arg<"path", S>>(
      "read_library", kMain, [](S path) { return read_library(path); }, Fails{"E-CMD-IO"},
      Returns{contract_type<LibraryMeta>}));
  // The optional arguments are handed on as optionals, which keeps an absent value distinct from
  // an empty string.
  r.add(command<Arg<"path", S>, Opt<"name", S>, Opt<"subject", S>, Opt<"stage", S>>(
      "update_library_meta", kMain,
      [](S path, OptS name, OptS subject, OptS stage) {
        return update_library_meta(path, name, subject, stage);
      },
      Fails{"E-CMD-IO"}, Returns{contract_type<LibraryMeta>}));
}

void register_library_snapshot_commands(CommandRegistry& r) {
  // The callers' key is "libPath"; the lambda's parameter name plays no part in the lookup.
  r.add(command<Arg<"libPath", S>>(
      "snapshot_now", kMain, [](S lib_path) { return snapshot_now(lib_path); }, Fails{"E-CMD-IO"},
      Returns{contract_type<S>}));
}

void register_library_lint_export_commands(CommandRegistry& r) {
  r.add(command<Arg<"text", S>>(
      "lint_text", kMain, [](S text) { return lint_text(text); }, Returns{&kLintTextItems}));
  // Runs as an async task, unlike lint_text above. Absent question ids stay an empty optional,
  // which is different from an empty list.
  r.add(command<Arg<"library", S>, Opt<"questionIds", Strings>, Arg<"outPath", S>>(
      "export_library", kAsync,
      [](S library, std::optional<Strings> ids, S out_path) {
        return written_reply(export_library(library, ids, out_path, default_library_file_ops()),
                             serialize_export_library_result);
      },
      Fails{"E-CMD-EXPORT", "E-CMD-IO"}, Returns{&kExportLibraryResult}));
  // The third item is a managed service, not something the caller sends. The row is async because
  // the dialog blocks until the user answers, which would hold up the main thread for that long.
  r.add(command<Arg<"pngBase64", S>, Arg<"suggestedName", S>, SaveDialog>(
      "save_question_card_png", kAsync,
      [](S png, S name, SaveDialogService& save) -> std::expected<json::Value, std::string> {
        // This test must come before the dereference below. It also means a missing dialog is
        // reported ahead of any fault in the data.
        if (!save.dialog) return std::unexpected(std::string("没有可用的保存对话框"));
        auto saved = save_question_card_png(*save.dialog, png, name);
        // Only the message is passed on, to fit the plain text failures this row declares.
        if (!saved) return std::unexpected(std::move(saved.error().message));
        return std::move(*saved);
      },
      Returns{contract_type<OptS>}, FailsAsText{}));
}

}  // namespace kovrin::app
