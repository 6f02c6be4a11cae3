/*
 * Exports bundles into a temporary folder under a fixed clock and reads them back with outside
 * tools, so the archive is judged by other zip readers than the library that wrote it. The fixture
 * supplies an empty ring, a log folder and a context with a made-up fingerprint; the tests fill
 * the ring and the folder, call export_logs_zip and compare entries, manifest and summary. python3
 * and zipinfo have to be installed for the checks to pass.
 */
#include "app/logging/export_bundle.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::logging {
namespace {
namespace fs = std::filesystem;

// The exporter's today. Its window of 7 days then starts with the file of 2025-02-28.
constexpr std::int64_t kMar7 = 1741348800000;  // 2025-03-07T12:00:00Z

// Returns the command's standard output alone. The exit status is dropped and a failed start gives
// an empty string, so callers notice a failure by the missing text.
std::string run(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// method is the zip format's own number, where 8 means deflate. date is printed without leading
// zeros, as in "1980-1-1 0:0:0".
struct ZipEntry {
  std::string name;
  std::int64_t method;
  std::string date;
  std::string text;
};

// The archive as Python's zipfile reads it.
std::vector<ZipEntry> read_zip(const fs::path& zip) {
  // testzip checks the CRC of the entries. If it finds a bad one, the assert stops the script
  // before it prints, and the empty output then fails to parse below.
  const std::string out =
      run("python3 -c 'import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() "
          "is None; "
          "print(json.dumps([[i.filename, i.compress_type, \"%d-%d-%d %d:%d:%d\" % i.date_time, "
          "z.read(i).decode()] for i in z.infolist()]))' '" +
          zip.string() + "'");
  auto v = json::parse(out);
  std::vector<ZipEntry> entries;
  if (!v || !v->is_array()) {
    // ADD_FAILURE records the failure and lets the function return; the fatal macros can't be used
    // in a function that returns a value.
    ADD_FAILURE() << "python could not read the zip: " << out;
    return entries;
  }
  // Entries keep the archive's order, so tests can address them by index.
  for (const auto& e : v->as_array()) {
    const auto& a = e.as_array();
    entries.push_back({a[0].as_string(), static_cast<std::int64_t>(a[1].as_uint()),
                       a[2].as_string(), a[3].as_string()});
  }
  return entries;
}

// Goes through the program's own formatter, so the same text serves as the input of a log file and
// as the expected line of a bundle.
std::string line(std::string ts, std::string msg, std::string fields = "{}") {
  return format_log_line({std::move(ts), "info", "t", std::move(msg), std::move(fields)}) + "\n";
}

class ExportTest : public ::testing::Test {
 protected:
  // Declared before ctx, whose initialiser already uses tmp.path().
  testing::TempDir tmp;
  ScopedFakeClock clock{kMar7};
  LoggingState state;
  ExportContext ctx{.app_version = "0.7.0-594",
                    .config_dir = tmp.path() / "config",
                    .fingerprint_hash = [](const fs::path&) {
                      // Longer than 8 characters, so the shortening in the manifest can be seen.
                      return std::optional<std::string>("abcdef0123456789");
                    }};
  void SetUp() override {
    state.log_dir = tmp.path() / "logs";
    state.recent = std::make_shared<LogRing>();
    state.file_logging = true;
    fs::create_directories(state.log_dir);
  }
  void log_file(const std::string& name, const std::string& content) {
    testing::write_file(state.log_dir / name, content);
  }
  fs::path out() const { return tmp.path() / "bundle.zip"; }
};

// The window is applied to a file's name, the grouping to a record's ts. The first nine files
// therefore carry the same ts, and each message is the file's name, which shows afterwards which
// files were read.
TEST_F(ExportTest, MergesRingAndRecentDayFiles) {
  // Which files are read, each holding one record named after it.
  for (const char* name : {"app-2025-03-07.log", "app-2025-02-28.log", "app-2025-03-09.log",
                           "app-2025-03-05", "app-2025-02-27.log", "App-2025-03-06.log",
                           "app-2025-03-06.txt", "app-2025-03-06.1.log", "app-xyz.log"})
    log_file(name, line("2025-03-01T00:00:00.000Z", name));
  // Lines that do not parse are passed over; a CRLF ending is fine.
  log_file("app-2025-03-04.log", "not json\n\n" +
                                     line("2025-03-04T01:00:00.000Z", "E-CMD-IO: 写失败") +
                                     "{\"ts\":\"2025-03-04T02:00:00.000Z\",\"level\":\"info\","
                                     "\"target\":\"t\",\"msg\":\"crlf\",\"fields\":{}}\r\n" +
                                     "{\"ts\":\"half");
  // In the ring and in today's file with the same ts and msg: exported once, in its ring form.
  log_file("app-2025-03-03.log", line("2025-03-03T09:00:00.000Z", "dup", R"({"from":"file"})"));
  // Differs from the file's record in level and fields but not in ts and msg, so the two count as
  // one.
  state.recent->push({"2025-03-03T09:00:00.000Z", "warn", "t", "dup", R"({"from":"ring"})"});
  // Same ts as the record above but another msg, so both stay.
  state.recent->push({"2025-03-03T09:00:00.000Z", "warn", "t", "V-MATH 公式错误", "{}"});
  // A ts under 10 characters becomes the day key itself, giving app-short.jsonl. The message has
  // its code in second place, so it isn't counted.
  state.recent->push({"short", "info", "t", "[tag] E-NOT-A-CODE", "{}"});
  // The code is ended by a full-width space and not by a colon.
  state.recent->push({"2025-03-07T08:00:00.000Z", "error", "t", "E-CMD-IO　全角空格", "{}"});

  auto s = export_logs_zip(out().string(), state, ctx);
  ASSERT_TRUE(s) << s.error();
  // 4 files taken + 2 lines of 03-04 + dup + V-MATH + short + today's ring record.
  EXPECT_EQ(s->entry_count, 10u);
  EXPECT_EQ(s->out_path, out().string());
  EXPECT_EQ(s->bytes, fs::file_size(out()));

  auto entries = read_zip(out());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // There is no entry for 03-05, although that file was read: its record has a ts of 03-01. Days
  // sort as text, so "short" follows the dates.
  EXPECT_EQ(names, (std::vector<std::string>{"app-2025-03-01.jsonl", "app-2025-03-03.jsonl",
                                             "app-2025-03-04.jsonl", "app-2025-03-07.jsonl",
                                             "app-short.jsonl", "manifest.json", "repro.md"}));
  EXPECT_EQ(s->file_count, 7u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;  // deflated
    EXPECT_EQ(e.date, "1980-1-1 0:0:0") << e.name;
  }
  // Records of one day in bundle order (by ts, stable).
  std::string day1 = entries[0].text;
  // These records share a ts, so their order follows the order in which the folder was listed; the
  // test therefore looks for each one instead of comparing the whole text.
  for (const char* name :
       {"app-2025-03-07.log", "app-2025-02-28.log", "app-2025-03-09.log", "app-2025-03-05"})
    EXPECT_NE(day1.find(std::string("\"msg\":\"") + name + "\""), std::string::npos) << name;
  // "2025-03-06" covers the two rejected names with that day and another ending, as well as the
  // one with a capital A.
  for (const char* name : {"app-2025-02-27.log", "App-2025", "2025-03-06", "app-xyz"})
    EXPECT_EQ(day1.find(name), std::string::npos) << name;
  EXPECT_EQ(
      entries[1].text,
      format_log_line({"2025-03-03T09:00:00.000Z", "warn", "t", "dup", R"({"from":"ring"})"}) +
          "\n" +
          format_log_line({"2025-03-03T09:00:00.000Z", "warn", "t", "V-MATH 公式错误", "{}"}) +
          "\n");
  // The record with the CRLF ending comes out with a plain newline, because records are formatted
  // anew.
  EXPECT_EQ(entries[2].text, line("2025-03-04T01:00:00.000Z", "E-CMD-IO: 写失败") +
                                 line("2025-03-04T02:00:00.000Z", "crlf"));

  auto manifest = json::parse(entries[5].text);
  ASSERT_TRUE(manifest);
  std::vector<std::string> keys;
  for (const auto& m : manifest->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "deviceIdHash", "entryCount",
                                            "errorCountsByCode", "exportedAt", "logFiles", "os"}));
  // The count of 2 joins the file's message, where a colon ends the code, and the ring's, where a
  // full-width space does.
  EXPECT_EQ(json::to_text(*manifest->find("errorCountsByCode")).value(),
            R"({"E-CMD-IO":2,"V-MATH":1})");
  EXPECT_EQ(manifest->find("deviceIdHash")->as_string(), "abcdef01");
  EXPECT_EQ(manifest->find("appVersion")->as_string(), "0.7.0-594");
  EXPECT_EQ(manifest->find("os")->as_string(), "linux");
  EXPECT_EQ(manifest->find("entryCount")->as_uint(), 10u);
  // The real time of the export, so just its form is checked: no fraction or one of 3, 6 or 9
  // digits. The value is then put into the expected text below.
  const std::string at = manifest->find("exportedAt")->as_string();
  EXPECT_TRUE(std::regex_match(
      at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{9}|\.\d{6}|\.\d{3})?\+00:00)")))
      << at;
  EXPECT_EQ(entries[5].text, R"({
  "appVersion": "0.7.0-594",
  "deviceIdHash": "abcdef01",
  "entryCount": 10,
  "errorCountsByCode": {
    "E-CMD-IO": 2,
    "V-MATH": 1
  },
  "exportedAt": ")" + at + R"(",
  "logFiles": [
    "app-2025-03-01.jsonl",
    "app-2025-03-03.jsonl",
    "app-2025-03-04.jsonl",
    "app-2025-03-07.jsonl",
    "app-short.jsonl"
  ],
  "os": "linux"
})");
  EXPECT_EQ(entries[6].text,
            "# 复现报告\n\n## 问题描述\n（请填写：你遇到了什么问题？）\n\n## 复现步骤\n1. "
            "（请填写具体步骤）\n\n"
            "> 说明：本包内日志已脱敏，不包含题目内容与任何密钥。若涉及具体题目，请在问题描述中\n"
            "> 单独注明题目 id 与操作路径。\n");
  // Counts bytes, not characters; the Chinese characters take three each in UTF-8.
  EXPECT_EQ(entries[6].text.size(), 293u);

  // zipinfo agrees on method and time.
  const std::string info = run("zipinfo -v '" + out().string() + "'");
  EXPECT_NE(info.find("compression method:                             deflated"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"),
            std::string::npos);
  // No temporary file is left beside the target.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  // The context's config folder doesn't appear here, because the made-up fingerprint function
  // doesn't touch it.
  EXPECT_EQ(files, 2);  // logs/ and bundle.zip
}

TEST_F(ExportTest, NothingToExportAndRingOnly) {
  // The ring and the log folder are empty, and config_dir holds an error, so the fingerprint
  // function, itself empty, is not called. The bundle still gets its manifest and template.
  auto s = export_logs_zip(out().string(), state,
                           {.app_version = "v",
                            .config_dir = std::unexpected(std::string("no")),
                            .fingerprint_hash = {}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(serialize_log_export_summary(*s), R"({"entry_count":0,"file_count":2,"bytes":)" +
                                                  std::to_string(fs::file_size(out())) +
                                                  R"(,"out_path":")" + out().string() + "\"}");
  auto entries = read_zip(out());
  ASSERT_EQ(entries.size(), 2u);
  auto manifest = json::parse(entries[0].text);
  EXPECT_EQ(manifest->find("deviceIdHash")->as_string(), "unknown");
  EXPECT_NE(entries[0].text.find("\n  \"errorCountsByCode\": {},\n"), std::string::npos)
      << entries[0].text;
  EXPECT_NE(entries[0].text.find("\n  \"logFiles\": [],\n"), std::string::npos) << entries[0].text;

  log_file("app-2025-03-07.log", line("2025-03-07T00:00:00.000Z", "from file"));
  state.recent->push({"2025-03-07T01:00:00.000Z", "info", "t", "from ring", "{}"});
  // The day file written above stays on disk, so its absence from the bundle comes from this
  // switch alone.
  state.file_logging = false;
  // An existing target is replaced as a whole; were the old bytes kept, read_zip would not find
  // the single ring record as expected.
  testing::write_file(out(), "old content");
  auto ring_only = export_logs_zip(out().string(), state, ctx);
  ASSERT_TRUE(ring_only);
  EXPECT_EQ(ring_only->entry_count, 1u);
  EXPECT_EQ(read_zip(out()).at(0).text, line("2025-03-07T01:00:00.000Z", "from ring"));
}

TEST_F(ExportTest, MissingFolderFailsWithoutATarget) {
  // The temporary file goes beside the target, so a missing folder already fails at its creation,
  // before an archive is built.
  const fs::path target = tmp.path() / "no-such-dir" / "bundle.zip";
  auto s = export_logs_zip(target.string(), state, ctx);
  ASSERT_FALSE(s);
  // Compares just the beginning, since the system's own reason follows.
  EXPECT_TRUE(s.error().starts_with("E-CMD-EXPORTLOGS: 创建导出临时文件失败：")) << s.error();
  EXPECT_FALSE(fs::exists(target));
  // The export doesn't create missing parent folders.
  EXPECT_FALSE(fs::exists(tmp.path() / "no-such-dir"));
}

}  // namespace
}  // namespace kovrin::app::logging
