/*
 * Pins down how the .kovrinlib descriptor of a library is read, upgraded in place, written and
 * turned into JSON, and how library ids are formed. The read tests put raw text into a fresh
 * temporary directory, call read_library, and then compare both the returned record and the bytes
 * left on disk, since a read may rewrite the file. Where the bytes alone would not show a rewrite,
 * the inode is compared too. The expected message prefixes keep a failed read apart from a failed
 * parse.
 */
#include "app/library/descriptor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <set>
#include <thread>

#include "app/db/testing/held_database.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/testing/file_size_limit.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A rewrite would indent this compact text and drop the unknown key "extra", so equal bytes
// afterwards show that the file was left alone.
constexpr std::string_view kCurrentCompact =
    R"({"schema":"0.2","id":"lib_a","name":"数学","subject":"数学","stage":"高中",)"
    R"("createdAt":"2025-03-01T08:05:09Z","uuid":"u-1","legacyId":null,"extra":1})";

// uuid_member is raw JSON member text, put in as it stands after a comma. Empty text leaves the
// uuid key out altogether, and one argument may carry several members, such as a null uuid
// followed by a legacyId.
std::string old_descriptor(std::string_view schema, std::string_view uuid_member) {
  std::string s = R"({"schema":")" + std::string(schema) +
                  R"(","id":"lib_old","name":"旧库","subject":"物理","stage":"初中",)"
                  R"("createdAt":"2020-01-02T03:04:05Z")";
  if (!uuid_member.empty()) s += "," + std::string(uuid_member);
  return s + "}";
}

// Renaming a new file over an old one gives the path another inode, so an unchanged inode rules
// out such a replacement even if the new bytes were the same.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Checks the 8-4-4-4-12 form: the dashes sit at indexes 8, 13, 18 and 23, and index 14, the first
// character after the second dash, is the version digit.
bool is_lower_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isupper is reached only for a character that has passed isxdigit, so it sees plain ASCII and
    // merely rules out A to F.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(s[i]))
      return false;
  }
  return true;
}

TEST(ReadLibrary, ReturnsACurrentDescriptorAsReadAndLeavesTheFile) {
  TempDir dir;
  write_file(dir.path() / ".kovrinlib", std::string(kCurrentCompact));
  const ino_t before = inode_of(dir.path() / ".kovrinlib");
  auto meta = library::read_library(dir.path());
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->schema, "0.2");
  EXPECT_EQ(meta->name, "数学");
  EXPECT_EQ(meta->uuid, "u-1");
  EXPECT_EQ(meta->legacy_id, std::nullopt);
  EXPECT_EQ(read_file(dir.path() / ".kovrinlib"), kCurrentCompact);
  EXPECT_EQ(inode_of(dir.path() / ".kovrinlib"), before);
}

// An empty uuid counts as present; what starts the upgrade is a missing or null one. Schema "0.1"
// is a known schema and comes back as it is, so in none of the four combinations is the file
// changed.
TEST(ReadLibrary, KeepsDescriptorsWhoseUuidIsPresentEvenIfEmpty) {
  for (std::string_view text :
       {std::string_view(R"("uuid":"")"), std::string_view(R"("uuid":"x")")}) {
    for (std::string_view schema : {"0.1", "0.2"}) {
      TempDir dir;
      const std::string original = old_descriptor(schema, text);
      write_file(dir.path() / ".kovrinlib", original);
      auto meta = library::read_library(dir.path());
      ASSERT_TRUE(meta.has_value()) << meta.error();
      EXPECT_EQ(meta->schema, schema);
      EXPECT_EQ(read_file(dir.path() / ".kovrinlib"), original) << text << " " << schema;
    }
  }
}

// The three inputs are no uuid key, a null uuid, and a null uuid beside a legacyId. The upgrade
// sets legacyId to the descriptor's own id, so the value "something-else" in the third input is
// replaced by "lib_old".
TEST(ReadLibrary, GivesAnOldDescriptorAUuidOnceAndWritesTheFileForm) {
  for (std::string_view uuid_member :
       {std::string_view(), std::string_view(R"("uuid":null)"),
        std::string_view(R"("uuid":null,"legacyId":"something-else")")}) {
    TempDir dir;
    const fs::path marker = dir.path() / ".kovrinlib";
    write_file(marker, old_descriptor("0.2", uuid_member));
    auto meta = library::read_library(dir.path());
    ASSERT_TRUE(meta.has_value()) << meta.error();
    ASSERT_TRUE(meta->uuid.has_value());
    EXPECT_TRUE(is_lower_uuid_v4(*meta->uuid)) << *meta->uuid;
    EXPECT_EQ(meta->legacy_id, "lib_old");
    // The uuid is new on each run, so the expected text is built around the returned one. This
    // also proves that the caller was given the uuid that was stored.
    EXPECT_EQ(read_file(marker),
              "{\n"
              "  \"schema\": \"0.2\",\n"
              "  \"id\": \"lib_old\",\n"
              "  \"name\": \"旧库\",\n"
              "  \"subject\": \"物理\",\n"
              "  \"stage\": \"初中\",\n"
              "  \"createdAt\": \"2020-01-02T03:04:05Z\",\n"
              "  \"uuid\": \"" +
                  *meta->uuid +
                  "\",\n"
                  "  \"legacyId\": \"lib_old\"\n"
                  "}\n");

    // Taken after the first read, which has already rewritten the file; from here on the
    // descriptor has a uuid and a further read must find nothing to upgrade.
    const ino_t after_upgrade = inode_of(marker);
    auto again = library::read_library(dir.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->uuid, meta->uuid);
    EXPECT_EQ(inode_of(marker), after_upgrade) << "the second read must not rewrite the file";
  }
}

// Schemas are matched as exact text: "0.10" is not taken for "0.1", and " 0.2" with its leading
// space is not "0.2". The result is marked "0.1" but keeps its uuid, and because that uuid is
// present no legacyId is filled in.
TEST(ReadLibrary, TurnsUnknownSchemasIntoTheOldLayout) {
  for (std::string_view schema : {"0.3", "0.10", " 0.2", ""}) {
    TempDir dir;
    write_file(dir.path() / ".kovrinlib", old_descriptor(schema, R"("uuid":"keep-me")"));
    auto meta = library::read_library(dir.path());
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->schema, "0.1") << schema;
    EXPECT_EQ(meta->uuid, "keep-me");
    EXPECT_EQ(meta->legacy_id, std::nullopt);
    auto stored = parse_library_meta(read_file(dir.path() / ".kovrinlib"));
    ASSERT_TRUE(stored.has_value());
    // The returned record and the one parsed from disk must agree in all that their comparison
    // covers, not just in the schema.
    EXPECT_EQ(*stored, *meta);
  }
}

// Eight threads read a descriptor that still lacks a uuid. If each made its own and returned it,
// callers would hold ids that the file does not have, so all of them must end up with the one that
// was stored.
TEST(ReadLibrary, ConcurrentFirstReadsAllGetTheStoredUuid) {
  TempDir dir;
  write_file(dir.path() / ".kovrinlib", old_descriptor("0.2", ""));
  constexpr int kReaders = 8;
  std::vector<std::string> seen(kReaders);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight have arrived, so that the first
      // reads overlap instead of running one after another.
      ++ready;
      while (ready.load() < kReaders) std::this_thread::yield();
      auto meta = library::read_library(dir.path());
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed. A failed read leaves the element empty, which the comparison after the joins
      // reports.
      if (meta && meta->uuid) seen[i] = *meta->uuid;
    });
  }
  for (auto& t : threads) t.join();
  auto stored = parse_library_meta(read_file(dir.path() / ".kovrinlib"));
  ASSERT_TRUE(stored.has_value() && stored->uuid.has_value());
  for (const auto& s : seen) EXPECT_EQ(s, *stored->uuid);
}

// Several of these texts also lack a uuid and would qualify for an upgrade, so the test shows that
// a fault stops the read before anything is written back.
TEST(ReadLibrary, RefusesFaultyDescriptorsWithoutTouchingThem) {
  const std::string_view faulty[] = {
      R"({"schema":"0.2","id":"a","name":"n","subject":"s","stage":"t","uuid":"u"})",  // no
                                                                                       // createdAt
      R"({"schema":"0.2","id":"a","name":"n","subject":"s","createdAt":"c","uuid":"u"})",  // no
                                                                                           // stage
      R"({"schema":"0.2","id":"a","id":"b","name":"n","subject":"s","stage":"t","createdAt":"c"})",
      R"({"schema":"0.2","id":"a","name":null,"subject":"s","stage":"t","createdAt":"c"})",
      R"({"schema":"0.2","id":"a","name":"n","subject":"s","stage":"t","createdAt":"c","uuid":5})",
      R"({"schema":"0.2","id":"a","name":"n","subject":"s","stage":"t","createdAt":"c"} x)",
      "\xEF\xBB\xBF{\"schema\":\"0.2\",\"id\":\"a\",\"name\":\"n\",\"subject\":\"s\",\"stage\":"
      "\"t\","
      "\"createdAt\":\"c\",\"uuid\":\"u\"}",
      "not json",
  };
  for (std::string_view text : faulty) {
    TempDir dir;
    write_file(dir.path() / ".kovrinlib", std::string(text));
    auto meta = library::read_library(dir.path());
    ASSERT_FALSE(meta.has_value()) << text;
    // The parse prefix is expected even for the text with a byte-order mark: those bytes are valid
    // UTF-8, so the fault is one of JSON and not of reading.
    EXPECT_TRUE(meta.error().message.starts_with(".kovrinlib 解析失败：")) << meta.error().message;
    EXPECT_TRUE(meta.error().message.find(" at line ") != std::string::npos)
        << meta.error().message;
    EXPECT_EQ(read_file(dir.path() / ".kovrinlib"), text);
  }
}

// A marker that is a link to the library's index (it came with a synced folder): refused
// unopened, and the connection that has the index open keeps its locks.
TEST(ReadLibrary, AMarkerThatIsTheIndexIsNeverOpened) {
  TempDir dir;
  test_support::HeldDatabase db(dir.path() / ".index" / "lib.db");
  // The relative target is resolved from the directory that holds the link, so the marker leads to
  // the very file that db has open.
  fs::create_symlink(".index/lib.db", dir.path() / ".kovrinlib");
  auto meta = library::read_library(dir.path());
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().message.starts_with("读 .kovrinlib 失败：拒绝打开"))
      << meta.error().message;
  // On POSIX, closing any descriptor of a file drops the record locks that the process holds on
  // it, so even a harmless read of the index could lose them. A process does not conflict with its
  // own record locks, hence the look from another process.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST(ReadLibrary, NamesWhatIsMissingAtThePath) {
  TempDir dir;
  const fs::path file = dir.path() / "plain-file";
  write_file(file, "x");
  const fs::path missing = dir.path() / "missing";
  const fs::path empty = dir.path() / "empty";
  fs::create_directory(empty);
  const fs::path marker_dir = dir.path() / "marker-dir";
  // Here the marker exists but is a directory, so the answer must be a read failure and not "not a
  // library".
  fs::create_directories(marker_dir / ".kovrinlib");
  const fs::path bad_bytes = dir.path() / "bad-bytes";
  // The byte 0xFF cannot occur in UTF-8. The text is refused as unreadable before its JSON is
  // looked at, hence the read prefix below and not the parse prefix.
  write_file(bad_bytes / ".kovrinlib", "{\"schema\":\"\xff\"}");

  EXPECT_EQ(library::read_library(file).error(), "不是目录：" + file.string());
  EXPECT_EQ(library::read_library(missing).error(), "目录不存在：" + missing.string());
  EXPECT_EQ(library::read_library(empty).error(),
            "不是题库目录（缺 .kovrinlib）：" + empty.string());
  EXPECT_TRUE(
      library::read_library(marker_dir).error().message.starts_with("读 .kovrinlib 失败："));
  EXPECT_TRUE(library::read_library(bad_bytes).error().message.starts_with("读 .kovrinlib 失败："));
  EXPECT_FALSE(is_library_root(empty));
}

// A descriptor on a disk that refuses writes must remain readable. The record comes back without a
// uuid, because one that could not be stored would be different at the next read.
TEST(ReadLibrary, StillReadsAnOldDescriptorWhenTheWriteBackFails) {
  TempDir dir;
  const std::string original = old_descriptor("0.2", "");
  write_file(dir.path() / ".kovrinlib", original);
  kovrin::testing::LogCapture logs;
  {
    // The limit is too small for the new descriptor, so the write-back fails while reading still
    // works. The enclosing block ends it before the checks that follow.
    kovrin::testing::ScopedFileSizeLimit limit(16);
    for (int i = 0; i < 2; ++i) {
      auto meta = library::read_library(dir.path());
      ASSERT_TRUE(meta.has_value()) << meta.error();
      EXPECT_EQ(meta->uuid, std::nullopt);
      EXPECT_EQ(meta->legacy_id, std::nullopt);
    }
  }
  EXPECT_EQ(read_file(dir.path() / ".kovrinlib"), original);
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == LogLevel::Warn && r.target == "kovrin_local_lib::library" &&
        r.message.starts_with(
            "[read_library] 迁移写回失败（不阻塞读，返回未迁移 meta，下次 read 重试）："))
      ++warnings;
  }
  // Two reads give two warnings: a failed write-back is not remembered, and the next read tries
  // again.
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(is_library_root(dir.path()));
}

// The file gets schema "0.2" although the record says "0.1", and the caller's record is not
// updated to match. The quote inside the name is escaped, while the Chinese text is written as it
// is.
TEST(WriteLibraryMeta, WritesTheCurrentLayoutAndLeavesTheCallersValue) {
  TempDir dir;
  const LibraryMeta meta{.schema = "0.1",
                         .id = "lib_x",
                         .name = "名\"称",
                         .subject = "数学",
                         .stage = "高中",
                         .created_at = "2025-03-01T08:05:09Z",
                         .uuid = "u",
                         .legacy_id = std::nullopt};
  ASSERT_TRUE(write_library_meta(dir.path(), meta).has_value());
  EXPECT_EQ(meta.schema, "0.1");
  const std::string text = read_file(dir.path() / ".kovrinlib");
  EXPECT_EQ(text,
            "{\n  \"schema\": \"0.2\",\n  \"id\": \"lib_x\",\n  \"name\": \"名\\\"称\",\n"
            "  \"subject\": \"数学\",\n  \"stage\": \"高中\",\n"
            "  \"createdAt\": \"2025-03-01T08:05:09Z\",\n  \"uuid\": \"u\",\n"
            "  \"legacyId\": null\n}\n");
  // Two braces and eight members make ten lines; the final line feed does not count as an
  // eleventh.
  EXPECT_EQ(split_lines(text).size(), 10u);

  // The directory must already exist, since writing does not create it.
  auto missing = write_library_meta(dir.path() / "gone", meta);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("写 .kovrinlib 失败："))
      << missing.error().message;
}

TEST(SerializeLibraryMeta, ReplyFormIsCompactWithNulls) {
  const LibraryMeta meta{.schema = "0.2",
                         .id = "i",
                         .name = "n",
                         .subject = "s",
                         .stage = "t",
                         .created_at = "c",
                         .uuid = std::nullopt,
                         .legacy_id = "l"};
  std::string out;
  json::Writer w(out);
  serialize_library_meta(meta, w);
  ASSERT_TRUE(w.finish().has_value());
  const std::string expected =
      R"({"schema":"0.2","id":"i","name":"n","subject":"s","stage":"t","createdAt":"c",)"
      R"("uuid":null,"legacyId":"l"})";
  EXPECT_EQ(out, expected);
  // The streaming writer and the value tree are separate ways to the same reply, so both are held
  // to one expected text.
  EXPECT_EQ(json::to_text(library_meta_value(meta)).value(), expected);
}

// The fake clock counts milliseconds: 1740816309000 is 1740816309 seconds, which is "ssfqgl" in
// base 36. Names that leave no slug, such as purely Chinese ones or "--", drop that part together
// with its underscore.
TEST(NewLibraryId, SlugAndBase36Seconds) {
  kovrin::ScopedFakeClock clock(1740816309000);  // 2025-03-01T08:05:09Z
  EXPECT_EQ(new_library_id("Math 101"), "lib_math-101_ssfqgl");
  EXPECT_EQ(new_library_id("高一数学"), "lib_ssfqgl");
  EXPECT_EQ(new_library_id("--"), "lib_ssfqgl");
}

}  // namespace
}  // namespace kovrin::app
