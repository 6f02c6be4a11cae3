/*
 * Pins how application errors are built, read back from text, recoded, displayed and serialised,
 * with most expectations written as exact JSON text. An error is a variant (command, file event,
 * background task, external, lint, panic); a message such as "CODE: detail" is parsed into one,
 * and serialisation turns it into the object the interface receives. The central property is the
 * round trip: a value built by a constructor must serialise like the value parsed from its text.
 * The code tables READ_BACK_ERROR_CODES and ERROR_CODE_KEYS drive many loops, so adding or moving
 * a code there changes what must hold here. One test scans the source tree for code literals, and
 * the last checks the error reported by a poisoned state lock.
 */
#include "app/error/app_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// Unwraps the result of to_text, so it suits values that have a JSON text. An error holding a NaN
// has none; AppErrorIntoJson below covers that case without this helper.
std::string json_text(const json::Value& v) { return json::to_text(v).value(); }

// A code counts when it is known, matches in exact case and has the colon directly after it;
// otherwise the whole message becomes the detail. The message key tells the two outcomes apart
// when the code is E-CMD-IO: "E-CMD-IO:x" gives errors.legacy.cmd_io with detail "x", while
// "E-CMD-IO : x" gives errors.cmd.io with the full text as detail.
TEST(AppErrorFromMessage, KnownCodesAndFallThrough) {
  // The bracket rows follow other rules than the colon rows. "[E_FILE_LOCKED] x" becomes a command
  // error with code E-FILE-LOCKED, while "E-FILE-LOCKED: x" becomes a file event. A bracket also
  // accepts codes that the colon form does not read back, such as W_MISSING_QID, but lower case,
  // hyphens, an empty pair or an unclosed bracket fall through to the plain error.
  struct Case {
    // White space is trimmed at the front of the detail and kept at the end, and the ideographic
    // space U+3000 counts as white space: the invalid UTF-8 row loses its two leading ones and
    // keeps the trailing space and U+3000.
    std::string message;
    std::string json;  // of the resulting error
  } cases[] = {
      {"E-FILE-LOCKED: 文件被占用",
       R"({"kind":"fileEvent","event":"locked","path":"","code":"E-FILE-LOCKED","severity":"error","detail":"文件被占用"})"},
      {"E-CMD-IO:x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.legacy.cmd_io","context":null,"detail":"x"})"},
      {"E-CMD-IO:",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.legacy.cmd_io","context":null,"detail":""})"},
      {"E-CMD-IO",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-CMD-IO"})"},
      {"E-CMD-IO : x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-CMD-IO : x"})"},
      {"e-cmd-io: x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"e-cmd-io: x"})"},
      {"E-FILE-MULTI-Q: 多题",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-FILE-MULTI-Q: 多题"})"},
      {"E-BG-INDEX: 失败",
       R"({"kind":"backgroundTask","task":"index","attempt":1,"code":"E-BG-INDEX","messageKey":"errors.legacy.bg_index","retryable":false,"detail":"失败"})"},
      {"E-CMD-RENDER-SANDBOX-UNAVAILABLE: no sandbox",
       R"({"kind":"command","code":"E-CMD-RENDER-SANDBOX-UNAVAILABLE","messageKey":"errors.cmd.renderSandboxUnavailable","context":null,"detail":"no sandbox"})"},
      {"E-CMD-IMPORT-AI_SPLIT: 切分失败",
       R"({"kind":"command","code":"E-CMD-IMPORT-AI_SPLIT","messageKey":"errors.legacy.cmd_import_ai_split","context":null,"detail":"切分失败"})"},
      {"E-EXT-401: bad key",
       R"({"kind":"command","code":"E-EXT-401","messageKey":"errors.legacy.ext_401","context":null,"detail":"bad key"})"},
      {"E-FILE-INVALID-UTF8:\u3000\u3000坏文件 \u3000",
       R"({"kind":"fileEvent","event":"invalidUtf8","path":"","code":"E-FILE-INVALID-UTF8","severity":"error","detail":"坏文件 　"})"},
      {"[E_FILE_LOCKED] x",
       R"({"kind":"command","code":"E-FILE-LOCKED","messageKey":"errors.legacy.file_locked","context":null,"detail":"x"})"},
      {"[W_MISSING_QID]  缺少 id",
       R"({"kind":"command","code":"W-MISSING-QID","messageKey":"errors.legacy.w_missing_qid","context":null,"detail":"缺少 id"})"},
      {"[] x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"[] x"})"},
      {"[e_x] x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"[e_x] x"})"},
      {"[E-X] x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"[E-X] x"})"},
      {"[E_X x",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"[E_X x"})"},
  };
  // Comparing the serialised text checks each field, its order and the nulls in one step, so a
  // renamed, added or reordered field fails here too.
  for (const Case& c : cases)
    EXPECT_EQ(json_text(serialize_app_error(app_error_from_message(c.message))), c.json)
        << c.message;
}

// The detail check is what proves recognition. An unknown code would leave the whole "CODE: d" as
// the detail, and for E-CMD-IO the code alone would look right either way.
TEST(AppErrorFromMessage, EveryKnownCodeIsRecognised) {
  for (std::string_view code : READ_BACK_ERROR_CODES) {
    AppError e = app_error_from_str(std::string(code) + ": d");
    json::Value v = serialize_app_error(e);
    // ASSERT ends the test here on a null pointer, because the next line dereferences the result
    // of find.
    ASSERT_NE(v.find("code"), nullptr);
    EXPECT_EQ(v.find("code")->as_string(), code);
    EXPECT_EQ(v.find("detail")->as_string(), "d");
  }
}

// The further codes are codes a declaration may list, not codes a text carries: "CODE: detail"
// of one of them stays the "E-CMD-IO" error of the whole text, as the interface has always
// received it. No code is in the table twice.
TEST(ErrorCodeKeys, AreDeclarableButNotReadBackFromTexts) {
  // Starting from the read-back codes makes the insert below catch a code that stands in both
  // tables, as well as one repeated within ERROR_CODE_KEYS.
  std::set<std::string_view> seen(READ_BACK_ERROR_CODES.begin(), READ_BACK_ERROR_CODES.end());
  // A set drops duplicates, so a smaller size means that a code is repeated inside
  // READ_BACK_ERROR_CODES itself.
  EXPECT_EQ(seen.size(), READ_BACK_ERROR_CODES.size());
  for (const ErrorCodeInfo& info : ERROR_CODE_KEYS) {
    EXPECT_TRUE(seen.insert(info.code).second) << info.code << " is in the table twice";
    EXPECT_TRUE(is_table_error_code(info.code)) << info.code;
    // An empty message key is allowed for a declarable code; one that is present must lie in the
    // "errors." namespace.
    EXPECT_TRUE(info.message_key.empty() || info.message_key.starts_with("errors."))
        << info.code << " " << info.message_key;
    // The same "CODE: detail" shape that is split for read-back codes must stay whole here: the
    // result has to equal plain_io_error of the complete text, code included.
    const std::string text = std::string(info.code) + ": d";
    EXPECT_EQ(serialize_app_error(app_error_from_message(text)),
              serialize_app_error(plain_io_error(text)))
        << info.code;
  }
  // Guards against a lookup that accepts anything of the right shape.
  EXPECT_FALSE(is_table_error_code("E-CMD-NOPE"));
}

// ALL_ERROR_CODES is the two tables joined, read-back codes first. Entry i of ERROR_CODE_KEYS
// therefore stands at index READ_BACK_ERROR_CODES.size() + i.
TEST(AllErrorCodes, AreTheKnownCodesThenTheOthersInOrder) {
  // The size must match before the loops run, since they index ALL_ERROR_CODES by the sizes of the
  // other two tables.
  ASSERT_EQ(ALL_ERROR_CODES.size(), READ_BACK_ERROR_CODES.size() + ERROR_CODE_KEYS.size());
  for (std::size_t i = 0; i < READ_BACK_ERROR_CODES.size(); ++i)
    EXPECT_EQ(ALL_ERROR_CODES[i], READ_BACK_ERROR_CODES[i]);
  for (std::size_t i = 0; i < ERROR_CODE_KEYS.size(); ++i)
    EXPECT_EQ(ALL_ERROR_CODES[READ_BACK_ERROR_CODES.size() + i], ERROR_CODE_KEYS[i].code);
  // Being static_asserts, these also require the lookup to work at compile time. "E-PLUGIN" is a
  // prefix of "E-PLUGIN-NET" and must still be refused, so a code has to match in full.
  static_assert(is_table_error_code("E-PLUGIN-NET") && is_table_error_code("E-MEDIAREF-HASH"));
  static_assert(!is_table_error_code("E-PLUGIN") && !is_table_error_code(""));
}

// The codes the program's sources write (a literal that begins with a code and a colon, a
// literal that is a code, a bracketed "[E_CODE]"), outside the tests: each must be a code of
// the table, so that the interface's generated list knows every code it can be sent.
TEST(AllErrorCodes, HoldEveryCodeTheSourcesWrite) {
  namespace fs = std::filesystem;
  // Tests the ASCII ranges directly, so the result depends neither on the locale nor on the sign
  // of char.
  const auto code_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The code at `at` ("E-" then groups of A-Z0-9 joined by `sep` or "_"), or empty.
  const auto code_at = [&](std::string_view text, std::size_t at, char sep) {
    // Skips the two characters of the prefix, "E-" or "E_", which the callers have already
    // matched.
    std::size_t end = at + 2;
    // A separator is taken in when a code character stands on both sides of it.
    // "E-CMD-IMPORT-AI_SPLIT: x" is thus read up to the colon, while "E-CMD-" ends after "CMD" and
    // leaves the last hyphen outside. The bound on end + 1 keeps the look-ahead inside the text.
    while (end < text.size() && (code_char(text[end]) ||
                                 ((text[end] == sep || text[end] == '_') && end + 1 < text.size() &&
                                  code_char(text[end + 1]) && code_char(text[end - 1]))))
      ++end;
    // The result is a view into the text passed in, so it is valid as long as that text lives. If
    // no code character follows the prefix, it is empty.
    return end > at + 2 ? text.substr(at, end - at) : std::string_view();
  };
  // The codes are converted to the bracket spelling rather than the other way round because the
  // change loses information: E-CMD-IMPORT-AI_SPLIT becomes E_CMD_IMPORT_AI_SPLIT, which no longer
  // shows which underscores were hyphens.
  std::set<std::string> bracketed;  // the table's codes as a bracket writes them
  for (std::string_view c : ALL_ERROR_CODES) {
    std::string b(c);
    std::replace(b.begin(), b.end(), '-', '_');
    bracketed.insert(b);
  }
  // Comments name codes in the abstract ("[E_CODE] detail"): only code counts.
  const auto in_comment = [](std::string_view text, std::size_t at) {
    // Looks back from the hit to the start of its line; on the first line there is no newline and
    // the search starts at 0. A "//" that comes after the literal does not hide it.
    const std::size_t line = text.rfind('\n', at);
    return text.substr(line == std::string_view::npos ? 0 : line, at - line).find("//") !=
           std::string_view::npos;
  };
  // A set reports a code once per source file, in sorted order, however often that file writes it.
  std::set<std::string> strays;
  std::size_t files = 0, found = 0;
  // KOVRIN_SOURCE_DIR has to be defined by the build as the root of the source tree. If one of
  // these directories does not exist, the iterator's constructor throws and the test fails instead
  // of skipping it.
  for (const char* top : {"app", "src", "render", "base"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KOVRIN_SOURCE_DIR) / top)) {
      // The generic form uses forward slashes on each platform, which the "/testdata/" and
      // "/testing/" searches below rely on.
      const std::string path = e.path().generic_string();
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      // Test sources write codes that are deliberately not in the table, such as E-CMD-NOPE above,
      // so they would be reported as strays.
      if (path.ends_with("_test.cpp") || path.find("/testdata/") != std::string::npos ||
          path.find("/testing/") != std::string::npos)
        continue;
      // Binary mode keeps the bytes as they are, without newline translation or an early end of
      // input on Windows.
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      ++files;
      // Each step moves on by one character from the last hit, so a candidate that is skipped does
      // not hide the next one on the same line.
      for (std::size_t at = text.find("\"E"); at != std::string::npos;
           at = text.find("\"E", at + 1)) {
        if (text.compare(at + 1, 2, "E-") != 0 || in_comment(text, at)) continue;
        // The offset of one steps over the opening quote, so the code starts at its "E".
        const std::string_view code = code_at(text, at + 1, '-');
        const std::size_t after = at + 1 + code.size();
        // The code must be followed by a colon or by the closing quote. A literal such as "E-CMD-"
        // that is completed at run time yields "E-CMD" followed by a hyphen and is passed over,
        // because its full code cannot be read from the source.
        if (code.empty() || after >= text.size() || (text[after] != ':' && text[after] != '"'))
          continue;
        // Counts each occurrence, repeated codes included, for the lower bound checked at the end.
        ++found;
        if (!is_table_error_code(code)) strays.insert(std::string(code) + " in " + path);
      }
      for (std::size_t at = text.find("\"[E_"); at != std::string::npos;
           at = text.find("\"[E_", at + 1)) {
        if (in_comment(text, at)) continue;
        // The offset of two steps over the quote and the bracket. With "_" as the separator a
        // hyphen ends the code, so "[E_CMD-IO]" fails the closing bracket test below and is not
        // counted.
        const std::string_view code = code_at(text, at + 2, '_');
        if (code.empty() || at + 2 + code.size() >= text.size() ||
            text[at + 2 + code.size()] != ']')
          continue;
        ++found;
        // The table's codes are compared in their bracket spelling, since the text found here has
        // underscores throughout.
        if (!bracketed.contains(std::string(code)))
          strays.insert("[" + std::string(code) + "] in " + path);
      }
    }
  }
  // Lower bounds on the scan itself: if the root were wrong or the search stopped matching, strays
  // would be empty and the last check would pass without having looked at anything.
  EXPECT_GT(files, 1000u);
  EXPECT_GT(found, 500u);
  // The lambda runs when the check fails and lists one stray per line, so a single run shows all
  // codes that need a table entry.
  EXPECT_TRUE(strays.empty()) << [&] {
    std::string all;
    for (const std::string& s : strays) all += s + "\n";
    return all;
  }();
}

// Every code the REST API answers with is a code of the table, and every body code is one of
// its own refusal codes.
TEST(RestStatusOfCodes, NamesOnlyCodesOfTheTable) {
  std::set<std::string_view> seen;
  for (const RestStatusInfo& r : REST_STATUS_OF_CODES) {
    EXPECT_TRUE(seen.insert(r.code).second) << r.code << " is in the table twice";
    EXPECT_TRUE(is_table_error_code(r.code)) << r.code;
    EXPECT_TRUE(r.body_code.starts_with("E-CMD-IFACE-")) << r.code;
    // A body code must map to itself, so looking up a code that has already been translated for a
    // reply leaves it unchanged.
    EXPECT_EQ(rest_status_of(r.body_code).body_code, r.body_code) << r.code;
    // Rows describe failures, so a success or redirect status in the table is an error.
    EXPECT_GE(r.status, 400);
  }
  // An ordinary command failure reaches a REST client as the dispatch refusal with status 500, not
  // under its own code.
  EXPECT_EQ(rest_status_of("E-CMD-IO").body_code, "E-CMD-IFACE-DISPATCH");
  EXPECT_EQ(rest_status_of("E-CMD-IO").status, 500);
}

// Each code of the table with everything it becomes: variant, message key or file event,
// and the display text, as the table gives them.
TEST(AppErrorFromMessage, EveryKnownCodeMapsAsTheTableSays) {
  // One row per read-back code, in table order. The prefix does not settle the variant:
  // E-FILE-LINT is a command error among file events, and E-CMD-RENDER-SANDBOX-UNAVAILABLE has the
  // key errors.cmd.renderSandboxUnavailable where its neighbours have errors.legacy keys.
  struct Case {
    std::string_view code;
    std::string_view json;
    // The display text is not always the input. A background error shows its task, attempt and
    // code but not the detail, and a file event read from text has an empty path, which leaves "at
    // :" in the middle.
    std::string_view display;
  } cases[] = {
      {"E-CMD-IO",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.legacy.cmd_io","context":null,"detail":"d"})",
       "E-CMD-IO: d"},
      {"E-CMD-SYNC-INVALID-INPUT",
       R"({"kind":"command","code":"E-CMD-SYNC-INVALID-INPUT","messageKey":"errors.legacy.cmd_sync_invalid_input","context":null,"detail":"d"})",
       "E-CMD-SYNC-INVALID-INPUT: d"},
      {"E-CMD-LOCK",
       R"({"kind":"command","code":"E-CMD-LOCK","messageKey":"errors.legacy.cmd_lock","context":null,"detail":"d"})",
       "E-CMD-LOCK: d"},
      {"E-CMD-PARSE",
       R"({"kind":"command","code":"E-CMD-PARSE","messageKey":"errors.legacy.cmd_parse","context":null,"detail":"d"})",
       "E-CMD-PARSE: d"},
      {"E-CMD-IMPORT",
       R"({"kind":"command","code":"E-CMD-IMPORT","messageKey":"errors.legacy.cmd_import","context":null,"detail":"d"})",
       "E-CMD-IMPORT: d"},
      {"E-CMD-RENDER-SANDBOX-UNAVAILABLE",
       R"({"kind":"command","code":"E-CMD-RENDER-SANDBOX-UNAVAILABLE","messageKey":"errors.cmd.renderSandboxUnavailable","context":null,"detail":"d"})",
       "E-CMD-RENDER-SANDBOX-UNAVAILABLE: d"},
      {"E-BG-RENDER",
       R"({"kind":"backgroundTask","task":"render","attempt":1,"code":"E-BG-RENDER","messageKey":"errors.legacy.bg_render","retryable":false,"detail":"d"})",
       "background render failed (attempt 1): E-BG-RENDER"},
      {"E-BG-INDEX",
       R"({"kind":"backgroundTask","task":"index","attempt":1,"code":"E-BG-INDEX","messageKey":"errors.legacy.bg_index","retryable":false,"detail":"d"})",
       "background index failed (attempt 1): E-BG-INDEX"},
      {"E-BG-SNAPSHOT",
       R"({"kind":"backgroundTask","task":"snapshot","attempt":1,"code":"E-BG-SNAPSHOT","messageKey":"errors.legacy.bg_snapshot","retryable":false,"detail":"d"})",
       "background snapshot failed (attempt 1): E-BG-SNAPSHOT"},
      {"E-FILE-DISKFULL",
       R"({"kind":"fileEvent","event":"diskFull","path":"","code":"E-FILE-DISKFULL","severity":"error","detail":"d"})",
       "E-FILE-DISKFULL at : d"},
      {"E-FILE-CONFLICT",
       R"({"kind":"fileEvent","event":"conflictedCopy","path":"","code":"E-FILE-CONFLICT","severity":"error","detail":"d"})",
       "E-FILE-CONFLICT at : d"},
      {"E-FILE-LOCKED",
       R"({"kind":"fileEvent","event":"locked","path":"","code":"E-FILE-LOCKED","severity":"error","detail":"d"})",
       "E-FILE-LOCKED at : d"},
      {"E-FILE-WRITE",
       R"({"kind":"fileEvent","event":"writeFailed","path":"","code":"E-FILE-WRITE","severity":"error","detail":"d"})",
       "E-FILE-WRITE at : d"},
      {"E-FILE-MISSINGID",
       R"({"kind":"fileEvent","event":"missingId","path":"","code":"E-FILE-MISSINGID","severity":"error","detail":"d"})",
       "E-FILE-MISSINGID at : d"},
      {"E-FILE-INVALID-UTF8",
       R"({"kind":"fileEvent","event":"invalidUtf8","path":"","code":"E-FILE-INVALID-UTF8","severity":"error","detail":"d"})",
       "E-FILE-INVALID-UTF8 at : d"},
      {"E-FILE-RENAMED",
       R"({"kind":"fileEvent","event":"renamed","path":"","code":"E-FILE-RENAMED","severity":"error","detail":"d"})",
       "E-FILE-RENAMED at : d"},
      {"E-FILE-LINT",
       R"({"kind":"command","code":"E-FILE-LINT","messageKey":"errors.legacy.file_lint","context":null,"detail":"d"})",
       "E-FILE-LINT: d"},
      {"E-CMD-IMPORT-PARSE",
       R"({"kind":"command","code":"E-CMD-IMPORT-PARSE","messageKey":"errors.legacy.cmd_import_parse","context":null,"detail":"d"})",
       "E-CMD-IMPORT-PARSE: d"},
      {"E-CMD-IMPORT-AI_SPLIT",
       R"({"kind":"command","code":"E-CMD-IMPORT-AI_SPLIT","messageKey":"errors.legacy.cmd_import_ai_split","context":null,"detail":"d"})",
       "E-CMD-IMPORT-AI_SPLIT: d"},
      {"E-CMD-IMPORT-LINT",
       R"({"kind":"command","code":"E-CMD-IMPORT-LINT","messageKey":"errors.legacy.cmd_import_lint","context":null,"detail":"d"})",
       "E-CMD-IMPORT-LINT: d"},
      {"E-CMD-IMPORT-WORD_PARSE",
       R"({"kind":"command","code":"E-CMD-IMPORT-WORD_PARSE","messageKey":"errors.legacy.cmd_import_word_parse","context":null,"detail":"d"})",
       "E-CMD-IMPORT-WORD_PARSE: d"},
      {"E-CMD-IMPORT-EXCEL_MAP",
       R"({"kind":"command","code":"E-CMD-IMPORT-EXCEL_MAP","messageKey":"errors.legacy.cmd_import_excel_map","context":null,"detail":"d"})",
       "E-CMD-IMPORT-EXCEL_MAP: d"},
      {"E-CMD-IMPORT-WEB_FETCH",
       R"({"kind":"command","code":"E-CMD-IMPORT-WEB_FETCH","messageKey":"errors.legacy.cmd_import_web_fetch","context":null,"detail":"d"})",
       "E-CMD-IMPORT-WEB_FETCH: d"},
      {"E-CMD-IMPORT-ASSET",
       R"({"kind":"command","code":"E-CMD-IMPORT-ASSET","messageKey":"errors.legacy.cmd_import_asset","context":null,"detail":"d"})",
       "E-CMD-IMPORT-ASSET: d"},
      {"E-EXT-TIMEOUT",
       R"({"kind":"command","code":"E-EXT-TIMEOUT","messageKey":"errors.legacy.ext_timeout","context":null,"detail":"d"})",
       "E-EXT-TIMEOUT: d"},
      {"E-EXT-QUOTA",
       R"({"kind":"command","code":"E-EXT-QUOTA","messageKey":"errors.legacy.ext_quota","context":null,"detail":"d"})",
       "E-EXT-QUOTA: d"},
      {"E-EXT-401",
       R"({"kind":"command","code":"E-EXT-401","messageKey":"errors.legacy.ext_401","context":null,"detail":"d"})",
       "E-EXT-401: d"},
      {"E-EXT-UPDATER",
       R"({"kind":"command","code":"E-EXT-UPDATER","messageKey":"errors.legacy.ext_updater","context":null,"detail":"d"})",
       "E-EXT-UPDATER: d"},
      {"E-PANIC-UNKNOWN",
       R"({"kind":"command","code":"E-PANIC-UNKNOWN","messageKey":"errors.legacy.panic_unknown","context":null,"detail":"d"})",
       "E-PANIC-UNKNOWN: d"},
      {"E-LIB-DIR-NOT-EMPTY",
       R"({"kind":"command","code":"E-LIB-DIR-NOT-EMPTY","messageKey":"errors.legacy.lib_dir_not_empty","context":null,"detail":"d"})",
       "E-LIB-DIR-NOT-EMPTY: d"},
      {"E-LIB-MIGRATE-FAILED",
       R"({"kind":"command","code":"E-LIB-MIGRATE-FAILED","messageKey":"errors.legacy.lib_migrate_failed","context":null,"detail":"d"})",
       "E-LIB-MIGRATE-FAILED: d"},
      {"E-LIB-MIGRATE-ROLLBACK-FAILED",
       R"({"kind":"command","code":"E-LIB-MIGRATE-ROLLBACK-FAILED","messageKey":"errors.legacy.lib_migrate_rollback_failed","context":null,"detail":"d"})",
       "E-LIB-MIGRATE-ROLLBACK-FAILED: d"},
      {"E-PLUGIN-MANIFEST",
       R"({"kind":"command","code":"E-PLUGIN-MANIFEST","messageKey":"errors.legacy.plugin_manifest","context":null,"detail":"d"})",
       "E-PLUGIN-MANIFEST: d"},
      {"E-PLUGIN-IO",
       R"({"kind":"command","code":"E-PLUGIN-IO","messageKey":"errors.legacy.plugin_io","context":null,"detail":"d"})",
       "E-PLUGIN-IO: d"},
      {"E-PLUGIN-NOT-FOUND",
       R"({"kind":"command","code":"E-PLUGIN-NOT-FOUND","messageKey":"errors.legacy.plugin_not_found","context":null,"detail":"d"})",
       "E-PLUGIN-NOT-FOUND: d"},
      {"E-PLUGIN-PERM-DENIED",
       R"({"kind":"command","code":"E-PLUGIN-PERM-DENIED","messageKey":"errors.legacy.plugin_perm_denied","context":null,"detail":"d"})",
       "E-PLUGIN-PERM-DENIED: d"},
      {"E-PLUGIN-TIMEOUT",
       R"({"kind":"command","code":"E-PLUGIN-TIMEOUT","messageKey":"errors.legacy.plugin_timeout","context":null,"detail":"d"})",
       "E-PLUGIN-TIMEOUT: d"},
      {"E-PLUGIN-TRAP",
       R"({"kind":"command","code":"E-PLUGIN-TRAP","messageKey":"errors.legacy.plugin_trap","context":null,"detail":"d"})",
       "E-PLUGIN-TRAP: d"},
      {"E-PLUGIN-KV",
       R"({"kind":"command","code":"E-PLUGIN-KV","messageKey":"errors.legacy.plugin_kv","context":null,"detail":"d"})",
       "E-PLUGIN-KV: d"},
      {"E-PLUGIN-NET",
       R"({"kind":"command","code":"E-PLUGIN-NET","messageKey":"errors.legacy.plugin_net","context":null,"detail":"d"})",
       "E-PLUGIN-NET: d"},
  };
  // Must hold before the loop, which uses one index for both arrays. A code added to
  // READ_BACK_ERROR_CODES needs a row here at the same position.
  ASSERT_EQ(std::size(cases), READ_BACK_ERROR_CODES.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(READ_BACK_ERROR_CODES[i], c.code);
    const AppError e = app_error_from_str(std::string(c.code) + ": d");
    EXPECT_EQ(json_text(serialize_app_error(e)), c.json) << c.code;
    EXPECT_EQ(fmt_app_error(e), c.display) << c.code;
  }
}

// The value constructors give what the text forms read as, and the text form reads back into
// the same value, so a function that returns the value changes nothing its callers send on.
TEST(LegacyErrorText, ValuesEqualTheirTextsAndReadBack) {
  // The text form depends on how the value was made. legacy_error("E-FILE-WRITE", ...) is a
  // command error and is written in brackets, while known_code_error with the same code is a file
  // event and takes the colon form. Plain errors are written as their detail alone, so the
  // E-RENDER-UNSAFE-TEX text, whose code is not read back, comes out unchanged.
  struct Case {
    AppError value;
    std::string text;
  } cases[] = {
      {legacy_error("E-CMD-IO", "读失败: x"), "[E_CMD_IO] 读失败: x"},
      {legacy_error("E-CMD-MISSING-QID", "题目 q 缺失"), "[E_CMD_MISSING_QID] 题目 q 缺失"},
      {legacy_error("E-FILE-WRITE", "写失败"), "[E_FILE_WRITE] 写失败"},
      {known_code_error("E-FILE-WRITE", "写失败"), "E-FILE-WRITE: 写失败"},
      {known_code_error("E-BG-INDEX", "索引失败"), "E-BG-INDEX: 索引失败"},
      {known_code_error("E-CMD-RENDER-SANDBOX-UNAVAILABLE", "无沙箱"),
       "E-CMD-RENDER-SANDBOX-UNAVAILABLE: 无沙箱"},
      {app_error_from_message("E-RENDER-UNSAFE-TEX: 含原语"), "E-RENDER-UNSAFE-TEX: 含原语"},
      {plain_io_error("删除目录树失败：x"), "删除目录树失败：x"},
  };
  for (const Case& c : cases) {
    // Text to value: parsing the row's text must give the same JSON as the constructed value. The
    // next check covers the opposite direction, from value to text.
    EXPECT_EQ(json_text(serialize_app_error(c.value)),
              json_text(serialize_app_error(app_error_from_message(c.text))))
        << c.text;
    EXPECT_EQ(legacy_error_text(c.value), c.text);
  }
  // Errors that no text reads as keep their display text.
  AppError keyed = command_error("E-CMD-IO", "errors.cmd.other", "d");
  // The key errors.cmd.other belongs to neither readable form: a coded E-CMD-IO has
  // errors.legacy.cmd_io and a plain one errors.cmd.io. Reading this display text back would
  // therefore change the key.
  EXPECT_EQ(legacy_error_text(keyed), "E-CMD-IO: d");
}

// The colon form: the same values read back from it, for every code texts carry; the bracket
// form of a coded command error differs, and codes the interface reads in the detail stay there.
TEST(CodedErrorText, ValuesEqualTheirTextsAndReadBack) {
  // The code alone does not decide whether a prefix is written. An E-CMD-IO error from
  // plain_io_error comes out as its bare detail, even when that is empty, while one from
  // known_code_error comes out as "E-CMD-IO: " and the detail. A detail_coded_error already has
  // its code inside the detail, so nothing is added in front.
  struct Case {
    AppError value;
    std::string text;
  } cases[] = {
      {known_code_error("E-CMD-IMPORT-ASSET", "附件缺失"), "E-CMD-IMPORT-ASSET: 附件缺失"},
      {known_code_error("E-FILE-WRITE", "写失败"), "E-FILE-WRITE: 写失败"},
      {known_code_error("E-BG-INDEX", "索引失败"), "E-BG-INDEX: 索引失败"},
      {plain_io_error("读 a 失败：x"), "读 a 失败：x"},
      {plain_io_error(""), ""},
      {detail_coded_error("E-CMD-OCR-LINT", "META 块未闭合"), "E-CMD-OCR-LINT: META 块未闭合"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coded_error_text(c.value), c.text);
    EXPECT_EQ(json_text(serialize_app_error(c.value)),
              json_text(serialize_app_error(app_error_from_message(c.text))))
        << c.text;
  }
  for (std::string_view code : READ_BACK_ERROR_CODES) {
    // The detail has a colon of its own, so the round trip also proves that the text is split at
    // the first colon and the rest stays together.
    const AppError value = known_code_error(code, "d: e");
    const std::string text = coded_error_text(value);
    EXPECT_EQ(text, std::string(code) + ": d: e");
    EXPECT_EQ(json_text(serialize_app_error(app_error_from_message(text))),
              json_text(serialize_app_error(value)))
        << code;
  }
  // The same value in the bracket form, where the hyphens of the code become underscores; the
  // colon form of this code is checked in the table above.
  EXPECT_EQ(legacy_error_text(known_code_error("E-CMD-IMPORT-ASSET", "d")),
            "[E_CMD_IMPORT_ASSET] d");
  EXPECT_EQ(
      json_text(serialize_app_error(detail_coded_error("E-CMD-OCR-BATCH", "d"))),
      R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-CMD-OCR-BATCH: d"})");
  // A file error at a path has no colon form that reads back; it keeps its display text.
  AppError at_path = known_code_error("E-FILE-LOCKED", "占用");
  // std::get throws if the value is not a file event, so this line also depends on
  // known_code_error choosing that variant for E-FILE-LOCKED.
  std::get<AppError::FileEvent>(at_path.value).path = "a.kvq";
  EXPECT_EQ(coded_error_text(at_path), "E-FILE-LOCKED at a.kvq: 占用");
}

TEST(AppErrorCode, IsTheCodeOfEveryVariantThatHasOne) {
  AppError::External ext;
  ext.code = "E-EXT-AI-429";
  // Lint and panic errors have no code and give an empty one. The "V-ENC" of a lint is the name of
  // a rule, not an error code.
  const struct {
    AppError error;
    std::string_view code;
  } cases[] = {
      {command_error("E-MCP-IO", "", "x"), "E-MCP-IO"},
      {known_code_error("E-BG-RENDER", "x"), "E-BG-RENDER"},
      {known_code_error("E-FILE-LOCKED", "x"), "E-FILE-LOCKED"},
      {AppError{ext}, "E-EXT-AI-429"},
      {AppError{AppError::Lint{"V-ENC", "a.kvq", 1, "k", ErrorSeverity::Error}}, ""},
      {AppError{AppError::Panic{"boom", std::nullopt, std::nullopt}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_error_code(c.error), c.code) << debug_app_error(c.error);
}

// A door's code and words over a failure of the layer below: the door's kind, code and key,
// its words first, and the failure's detail kept after them.
TEST(Recoded, PutsTheDoorsCodeAndWordsOverTheFailuresDetail) {
  AppError at_path = known_code_error("E-FILE-LOCKED", "题目 a 正被另一写入占用");
  std::get<AppError::FileEvent>(at_path.value).path = "items/a.q/source.kvq";
  // Carries provider, status and retryable so that the rows can show what survives: kept()
  // preserves them, while known("E-CMD-IO") gives a command error with the detail and none of
  // these fields.
  const AppError external{AppError::External{ExternalProvider::Sync, 503, "E-EXT-SYNC-HTTP",
                                             "errors.cloudSync.external", true, "服务不可用"}};
  // A lint has no detail of its own. Under kept() it turns into a plain E-CMD-IO error whose
  // detail is the words followed by the display text "lint V-ENC at a.kvq:3".
  const AppError lint{AppError::Lint{"V-ENC", "a.kvq", 3, "errors.lint", ErrorSeverity::Error}};
  // A panic's message plays the part of the detail: kept() puts the words in front of it and
  // leaves location and backtrace null.
  const AppError panic{AppError::Panic{"boom", std::nullopt, std::nullopt}};
  struct Case {
    AppError failure;
    // plain_io() and known("E-CMD-IO") both end in code E-CMD-IO but differ in the key:
    // errors.cmd.io for the first, errors.legacy.cmd_io for the second. Recoding to a known file
    // code starts with an empty path, because the path of the failure belongs to its own kind.
    ErrorCoding coding;
    std::string_view words;
    std::string json;
  } cases[] = {
      // kept: the failure's own kind, code, key and path, the words before its detail.
      {at_path, ErrorCoding::kept(), "写 a 失败：",
       R"({"kind":"fileEvent","event":"locked","path":"items/a.q/source.kvq","code":"E-FILE-LOCKED","severity":"error","detail":"写 a 失败：题目 a 正被另一写入占用"})"},
      {known_code_error("E-CMD-IO", "x"), ErrorCoding::kept(), "",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.legacy.cmd_io","context":null,"detail":"x"})"},
      {external, ErrorCoding::kept(), "拉取失败：",
       R"({"kind":"external","provider":"sync","status":503,"code":"E-EXT-SYNC-HTTP","messageKey":"errors.cloudSync.external","retryable":true,"detail":"拉取失败：服务不可用"})"},
      {known_code_error("E-BG-INDEX", "慢"), ErrorCoding::kept(), "索引：",
       R"({"kind":"backgroundTask","task":"index","attempt":1,"code":"E-BG-INDEX","messageKey":"errors.legacy.bg_index","retryable":false,"detail":"索引：慢"})"},
      {panic, ErrorCoding::kept(), "插件：",
       R"({"kind":"panic","message":"插件：boom","location":null,"backtrace":null})"},
      {lint, ErrorCoding::kept(), "校验：",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"校验：lint V-ENC at a.kvq:3"})"},
      // plain_io: the error of a text without a code; the file error's path goes with its code.
      {at_path, ErrorCoding::plain_io(), "恢复失败：",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"恢复失败：题目 a 正被另一写入占用"})"},
      {known_code_error("E-FILE-LINT", "V-ENC L1: 坏"), ErrorCoding::plain_io(), "",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"V-ENC L1: 坏"})"},
      // known: the kind the code's errors have.
      {plain_io_error("占用"), ErrorCoding::known("E-FILE-LOCKED"), "写 a 失败：",
       R"({"kind":"fileEvent","event":"locked","path":"","code":"E-FILE-LOCKED","severity":"error","detail":"写 a 失败：占用"})"},
      {external, ErrorCoding::known("E-CMD-IO"), "",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.legacy.cmd_io","context":null,"detail":"服务不可用"})"},
      {panic, ErrorCoding::known("E-BG-RENDER"), "渲染：",
       R"({"kind":"backgroundTask","task":"render","attempt":1,"code":"E-BG-RENDER","messageKey":"errors.legacy.bg_render","retryable":false,"detail":"渲染：boom"})"},
      // command: the door's own code and key.
      {at_path, ErrorCoding::command("E-CMD-SYNC-PATH-EXISTS", "errors.cloudSync.command"),
       "本地已存在同名文件 /l/a：",
       R"({"kind":"command","code":"E-CMD-SYNC-PATH-EXISTS","messageKey":"errors.cloudSync.command","context":null,"detail":"本地已存在同名文件 /l/a：题目 a 正被另一写入占用"})"},
      // in_detail: E-CMD-IO with the door's code at the start of the detail.
      {known_code_error("E-FILE-LINT", "V-ENC L1: 坏"), ErrorCoding::in_detail("E-CMD-OCR-LINT"),
       "入库前校验未通过：",
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-CMD-OCR-LINT: 入库前校验未通过：V-ENC L1: 坏"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_text(serialize_app_error(recoded(c.failure, c.coding, c.words))), c.json)
        << debug_app_error(c.failure) << " / " << c.words;
}

// What a door answers is what its text "<words><detail>" (or "<code>: <words><detail>") was read
// back as, for failures of every kind and every code a text may carry.
TEST(Recoded, EqualsReadingBackTheTextTheDoorWouldHaveWritten) {
  // The details are varied on purpose. "V-ENC L1: " looks like a code and a colon but is not a
  // known code, so at the start of a text it must stay part of the detail.
  std::vector<AppError> failures = {
      plain_io_error("No such file or directory"),
      known_code_error("E-FILE-LINT", "V-ENC L1: 坏"),
      known_code_error("E-FILE-DISKFULL", "No space left on device"),
      known_code_error("E-BG-INDEX", "database is locked"),
      AppError{AppError::Panic{"boom", std::nullopt, std::nullopt}},
  };
  // Equality is judged on the serialised text, which is what a receiver of the error sees.
  const auto same = [](const AppError& a, const AppError& b) {
    return json_text(serialize_app_error(a)) == json_text(serialize_app_error(b));
  };
  // Each coding with the code its door's text began with.
  const struct {
    ErrorCoding coding;
    // The prefix for the comparison text is given separately from the coding, so the expected
    // value comes from the parser and not from the coding being tested.
    std::string_view text_code;
  } codings[] = {
      {ErrorCoding::known("E-FILE-LOCKED"), "E-FILE-LOCKED"},
      {ErrorCoding::known("E-FILE-MISSINGID"), "E-FILE-MISSINGID"},
      {ErrorCoding::known("E-CMD-LOCK"), "E-CMD-LOCK"},
      {ErrorCoding::known("E-CMD-IO"), "E-CMD-IO"},
      {ErrorCoding::known("E-BG-INDEX"), "E-BG-INDEX"},
      // A code that is not read back leaves the whole text in an E-CMD-IO detail.
      {ErrorCoding::in_detail("E-CMD-OCR-LINT"), "E-CMD-OCR-LINT"},
  };
  for (const AppError& failure : failures) {
    // This is the part of the failure that recoded keeps. Its own code and kind play no part in
    // the text built below.
    const std::string detail = app_error_detail(failure);
    // The empty words cover a door that adds nothing, where the text is the bare detail and no
    // separator may appear.
    for (std::string_view words : {std::string_view("写 items/a.q/source.kvq 失败："), {}}) {
      const std::string text = std::string(words) + detail;
      EXPECT_TRUE(same(recoded(failure, ErrorCoding::plain_io(), words), app_error_from_str(text)))
          << text;
      for (const auto& c : codings) {
        const std::string coded = std::string(c.text_code) + ": " + text;
        // For known codes the parser splits off the prefix and picks the kind. For E-CMD-OCR-LINT
        // it leaves the whole text in an E-CMD-IO detail, and in_detail has to produce the same.
        EXPECT_TRUE(same(recoded(failure, c.coding, words), app_error_from_str(coded))) << coded;
      }
    }
  }
}

// The value that a reply passing an error on as its display text has always carried, made
// without the text: equal to reading the display text back, for every variant.
TEST(DisplayedError, EqualsReadingTheDisplayTextBack) {
  // Code and detail are the parameters because they are what the display text of an external error
  // shows; provider, status, key and retryable do not appear in any result below.
  auto external = [](std::string code, std::string detail) {
    return AppError{AppError::External{ExternalProvider::Ai, 401, std::move(code), "errors.ext.ai",
                                       true, std::move(detail)}};
  };
  AppError at_path = known_code_error("E-FILE-LOCKED", "占用");
  std::get<AppError::FileEvent>(at_path.value).path = "a.kvq";
  // The outcome depends on whether the display text starts with a read-back code and a colon.
  // "E-EXT-TIMEOUT: ..." does and keeps its code, with the leading white space of the detail
  // trimmed. "E-FILE-LOCKED at a.kvq: ..." does not, because the path stands in between, so the
  // whole text becomes the detail. A plain error is displayed with "E-CMD-IO: " in front, so its
  // key changes from errors.cmd.io to errors.legacy.cmd_io.
  struct Case {
    AppError value;
    std::string json;  // of displayed_error(value)
  } cases[] = {
      {external("E-EXT-AI-401", "bad key"),
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-EXT-AI-401: bad key"})"},
      {external("E-EXT-TIMEOUT", "\u3000 超时"),
       R"({"kind":"command","code":"E-EXT-TIMEOUT","messageKey":"errors.legacy.ext_timeout","context":null,"detail":"超时"})"},
      {plain_io_error("读失败"),
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.legacy.cmd_io","context":null,"detail":"读失败"})"},
      {command_error("E-FILE-LOCKED", "errors.x", "占用"),
       R"({"kind":"fileEvent","event":"locked","path":"","code":"E-FILE-LOCKED","severity":"error","detail":"占用"})"},
      {command_error("E-CMD-MISSING-QID", "errors.x", "d"),
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-CMD-MISSING-QID: d"})"},
      {at_path,
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"E-FILE-LOCKED at a.kvq: 占用"})"},
      {known_code_error("E-BG-INDEX", "失败"),
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"background index failed (attempt 1): E-BG-INDEX"})"},
      {AppError{AppError::Panic{"boom", std::nullopt, std::nullopt}},
       R"({"kind":"command","code":"E-CMD-IO","messageKey":"errors.cmd.io","context":null,"detail":"panic: boom"})"},
  };
  for (const Case& c : cases) {
    const std::string shown = fmt_app_error(c.value);
    EXPECT_EQ(json_text(serialize_app_error(displayed_error(c.value))), c.json) << shown;
    // The literal above fixes the expected value, and this check ties it to the parser, so the
    // shortcut and the path through text cannot drift apart together unnoticed.
    EXPECT_EQ(json_text(serialize_app_error(displayed_error(c.value))),
              json_text(serialize_app_error(app_error_from_message(shown))))
        << shown;
  }
  AppError lint{AppError::Lint{"V-ENC", "a.kvq", 3, "errors.lint", ErrorSeverity::Warning}};
  EXPECT_EQ(json_text(serialize_app_error(displayed_error(lint))),
            json_text(serialize_app_error(app_error_from_message(fmt_app_error(lint)))));
  // Repeats the comparison for each code that text can carry, since the resulting kind depends on
  // the code: a command error with a file code must turn into a file event.
  for (std::string_view code : READ_BACK_ERROR_CODES) {
    // The leading space in " d" makes the display text hold two spaces after the colon, so
    // displayed_error must trim the detail as the parser does.
    for (const AppError& e :
         {command_error(code, "errors.x", " d"), external(std::string(code), "d")}) {
      EXPECT_EQ(json_text(serialize_app_error(displayed_error(e))),
                json_text(serialize_app_error(app_error_from_message(fmt_app_error(e)))))
          << code;
    }
  }
}

// The suffix is the code in lower case with hyphens turned into underscores, after leading "E-"
// prefixes are removed. Removal repeats, so "E-E-X" becomes "X" and then "x". A "W-" prefix is
// kept, which gives "w_missing_qid".
TEST(LegacyKeySuffix, Table) {
  EXPECT_EQ(legacy_key_suffix("E-CMD-IMPORT-AI_SPLIT"), "cmd_import_ai_split");
  EXPECT_EQ(legacy_key_suffix("E-BG-RENDER"), "bg_render");
  EXPECT_EQ(legacy_key_suffix("W-MISSING-QID"), "w_missing_qid");
  EXPECT_EQ(legacy_key_suffix("E-E-X"), "x");
}

TEST(AppError, DisplayTexts) {
  // The display text of a lint has rule, file and line; its key and severity show up in the JSON
  // form checked further down.
  AppError lint{AppError::Lint{"V-ENC", "a.kvq", 3, "errors.lint", ErrorSeverity::Warning}};
  AppError panic{AppError::Panic{"boom", "src/x.cpp:1", std::nullopt}};
  EXPECT_EQ(fmt_app_error(lint), "lint V-ENC at a.kvq:3");
  EXPECT_EQ(fmt_app_error(app_error_from_str("E-BG-INDEX: 失败")),
            "background index failed (attempt 1): E-BG-INDEX");
  EXPECT_EQ(fmt_app_error(app_error_from_str("E-FILE-LOCKED: 占用")), "E-FILE-LOCKED at : 占用");
  // A message without a code still gets "E-CMD-IO: " in front when displayed, so the display text
  // is not the text that was read.
  EXPECT_EQ(fmt_app_error(app_error_from_str("读取失败")), "E-CMD-IO: 读取失败");
  EXPECT_EQ(fmt_app_error(panic), "panic: boom");
  EXPECT_EQ(
      json_text(serialize_app_error(lint)),
      R"({"kind":"lint","rule":"V-ENC","file":"a.kvq","line":3,"messageKey":"errors.lint","severity":"warning"})");
  // An absent optional is written as null and not left out. The location appears here although the
  // display text "panic: boom" does not have it.
  EXPECT_EQ(json_text(serialize_app_error(panic)),
            R"({"kind":"panic","message":"boom","location":"src/x.cpp:1","backtrace":null})");
}

// The dump names the variant and its fields, quotes strings and writes optionals as None or
// Some(...). It holds what the display text leaves out, such as the event, the severity and the
// backtrace, so it suits logs and test output.
TEST(AppError, DiagnosticDump) {
  EXPECT_EQ(debug_app_error(app_error_from_str("E-FILE-DISKFULL: 满")),
            "FileEvent { event: DiskFull, path: \"\", code: \"E-FILE-DISKFULL\", severity: Error, "
            "detail: \"满\" }");
  EXPECT_EQ(debug_app_error(AppError{AppError::Panic{"p", std::nullopt, "bt"}}),
            "Panic { message: \"p\", location: None, backtrace: Some(\"bt\") }");
}

TEST(AppErrorIntoJson, ErrorWithoutJsonTextBecomesAString) {
  AppError e = command_error("E-CMD-X", "errors.x", "d");
  // JSON has no notation for NaN, so one such number deep inside the context is enough to leave
  // the entire error without a JSON text.
  std::get<AppError::Command>(e.value).context =
      json::Object{{"ratio", std::numeric_limits<double>::quiet_NaN()}};
  json::Value v = app_error_into_json(std::move(e));
  // Checked with ASSERT because as_string on the next line needs a string value. The wording of
  // the string is left open; it must not be empty.
  ASSERT_TRUE(v.is_string());
  EXPECT_FALSE(v.as_string().empty());
  // The same error without the NaN stays an object, so the string form is a fallback for values
  // that cannot be written.
  EXPECT_TRUE(app_error_into_json(command_error("E-CMD-X", "errors.x", "d")).is_object());
}

// A minimal payload: the test needs some state to reach through the lock, and its contents do not
// matter.
struct SearchState {
  int open_count = 0;
};

TEST(LockState, PoisonedAfterAFailedHolderUntilRestart) {
  PoisonMutex<SearchState> state;
  {
    // The inner scope ends the hold normally, which must release the lock without poisoning it.
    // Otherwise the thread below would already get an error instead of the state.
    auto held = lock_state(state);
    ASSERT_TRUE(held);
    (*held)->open_count = 1;
  }
  // The exception is caught inside the thread function, because one that left it would end the
  // process through std::terminate. Joining at once makes sure the failed hold is over before the
  // checks start.
  std::thread([&] {
    try {
      auto held = lock_state(state);
      // Unwinding destroys the held lock before the handler runs, so the lock is given up by an
      // exception and not by a normal return. That is what marks it as poisoned.
      throw std::runtime_error("command failed while holding the state");
    } catch (const std::exception&) {
    }
  }).join();
  // Repeating the attempt shows that a failed one neither clears the poison nor keeps the mutex:
  // if the first pass still held it, the second could not come back with this error.
  for (int i = 0; i < 3; ++i) {
    auto held = lock_state(state);
    ASSERT_FALSE(held);
    EXPECT_EQ(fmt_app_error(held.error()),
              "E-CMD-LOCK: 题库锁已被污染：poisoned lock: another task failed inside");
    // The key is errors.cmd.lock, unlike the errors.legacy.cmd_lock that parsing "E-CMD-LOCK: ..."
    // gives, so this error has to be passed on as a value to keep its key.
    EXPECT_EQ(std::get<AppError::Command>(held.error().value).message_key, "errors.cmd.lock");
  }
  auto poisoned = state.lock();
  ASSERT_FALSE(poisoned);
  // The second way to the same error, for code that calls lock() itself. The poison error is moved
  // in, and the lock must be free afterwards although poisoned and e are still in scope; the
  // thread at the end would block otherwise.
  AppError e = lock_poisoned_error(std::move(poisoned.error()));
  EXPECT_EQ(fmt_app_error(e),
            "E-CMD-LOCK: 题库锁已被污染：poisoned lock: another task failed inside");
  // Both paths released the lock: another thread can take it (and sees it poisoned).
  std::thread([&] { EXPECT_FALSE(state.lock()); }).join();
}

}  // namespace
}  // namespace kovrin::app
