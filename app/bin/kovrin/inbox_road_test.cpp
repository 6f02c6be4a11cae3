// The first whole road: a Word document made by LibreOffice becomes a staged candidate, the
// inbox lists it, approval writes it into the library, and the kovrin program finds and prints
// it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/bin/kovrin/test_support.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_word/word_import.hpp"
#include "app/index/build.hpp"
#include "app/library/library_commands.hpp"
#include "base/json/writer.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::TempDir;
using testing::write_file;

// The window of a program without one: progress events go nowhere.
class NoWindow final : public app::AppHandle {
 public:
  // Reports success for each event, so the import does not see a failed delivery.
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           const json::Value&) override {
    return {};
  }
};

// A .docx written by LibreOffice from a document that pandoc made with Office Math: one question
// block with a formula and a picture.
fs::path make_word_document(const fs::path& work) {
  const fs::path pic = work / "pic.png";
  // Builds the picture with Python's standard library alone: 4 by 4 pixels, 8-bit RGB. Each row is
  // the filter byte 0 followed by four pixels of three bytes, so `raw` is 4 * 13 = 52 bytes before
  // compression. The chunk helper `c` writes the length of the data alone, but takes the CRC over
  // the chunk type and the data together, as PNG readers expect.
  const std::string png_script =
      "import struct,zlib,sys\n"
      "raw=b''.join(b'\\0'+bytes((0,128,255))*4 for _ in range(4))\n"
      "c=lambda k,d: struct.pack('>I',len(d))+k+d+struct.pack('>I',zlib.crc32(k+d))\n"
      "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',4,4,"
      "8,2,0,0,0))+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\n";
  write_file(work / "png.py", png_script);
  write_file(work / "q.md",
             "\\begin{question}\n\n勾股定理：直角三角形的三边满足 $a^2+b^2=c^2$ 。\n\n"
             "![](pic.png)\n\n\\end{question}\n");
  const std::string w = "'" + work.string() + "'";
  // `markdown-raw_tex` turns pandoc's raw TeX extension off, so the \begin{question} and
  // \end{question} lines stay in the document as plain text while the $...$ formula still becomes
  // Office Math. The profile folder under `work` keeps this soffice run apart from the user's own
  // profile. The steps are joined by &&, so a failing one gives the whole command a non-zero
  // status.
  const std::string cmd =
      "cd " + w + " && /usr/bin/python3 png.py " + pic.string() +
      " && pandoc -f markdown-raw_tex q.md -o pandoc.docx && mkdir -p lo && soffice --headless "
      "--norestore -env:UserInstallation=file://" +
      work.string() + "/profile --convert-to docx --outdir lo pandoc.docx >/dev/null 2>&1";
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is only
  // recorded here and the caller's check for the document stops the test.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return work / "lo" / "pandoc.docx";
}

TEST(InboxRoad, AWordDocumentBecomesAQuestionTheProgramFinds) {
  TempDir work;
  const fs::path docx = make_word_document(work.path());
  ASSERT_TRUE(fs::exists(docx));

  TempDir data;
  auto made = app::create_library_at(data.path().string(), "库", "数学", "初中", false);
  ASSERT_TRUE(made) << app::fmt_app_error(made.error());
  const std::string lib = made->path;
  app::SearchState state;
  // The index of the still empty library is put into `state` before the import, because the
  // import, the inbox and the approval are all handed that same state.
  auto built = app::build_index(lib);
  ASSERT_TRUE(built) << built.error();
  **state.lock() = std::move(built->index);

  NoWindow events;
  auto staged = app::import_word_document(lib, docx.string(), std::nullopt, std::nullopt,
                                          std::nullopt, state, events);
  ASSERT_TRUE(staged);
  // One question block must give one candidate; the check is fatal because the next line reads the
  // first element.
  ASSERT_EQ(staged->size(), 1u);
  const std::string item_id = (*staged)[0].item_id;

  auto rows = app::inbox_list(lib, state);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->as_array().size(), 1u);
  // The inbox row carries the candidate's id behind the prefix "pending:", whereas the approval
  // below takes the bare id.
  EXPECT_EQ(rows->as_array()[0].find("id")->as_string(), "pending:" + item_id);
  EXPECT_EQ(rows->as_array()[0].find("status")->as_string(), "ready_to_import");

  app::ImportGate gate;
  auto approved = app::approve_candidate_and_log(lib, item_id, false, state,
                                                 app::passthrough_plugin_text_hook, gate);
  ASSERT_TRUE(approved) << json::to_text(app::app_error_into_json(approved.error())).value_or("?");
  const std::string qid = approved->find("qid")->as_string();
  const std::string file = approved->find("file")->as_string();
  // The approval returns a path relative to the library root, which is why `lib` is put in front
  // of it before reading.
  EXPECT_EQ(file, "items/" + qid + ".q/source.kvq");

  const std::string source = read_file(fs::path(lib) / file);
  // The Markdown had a^2 and the source now has a^{2}: the formula was rebuilt from the Word
  // document's math and not carried along as text.
  EXPECT_NE(source.find("$a^{2}+b^{2}=c^{2}$"), std::string::npos) << source;
  // The picture is the question's own now, under the name the source uses.
  const fs::path assets = fs::path(lib) / ("items/" + qid + ".q/assets");
  // Fatal, because the directory iterator below throws when the folder does not exist.
  ASSERT_TRUE(fs::is_directory(assets)) << source;
  std::vector<fs::path> pictures(fs::directory_iterator(assets), fs::directory_iterator{});
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_NE(source.find(pictures[0].filename().string()), std::string::npos) << source;
  // Once approved, the candidate can no longer be loaded from the store.
  EXPECT_FALSE(app::load_candidate(lib, item_id));

  // The program gets the library path and not `state`, so it has to find the question from what
  // the approval left in the library.
  auto found = run_kovrin({"search", "勾股定理", "--lib", lib}, {work.path(), {}});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find(qid), std::string::npos) << found.out;
  auto got = run_kovrin({"get", qid, "--lib", lib}, {work.path(), {}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("勾股定理"), std::string::npos) << got.out;
}

}  // namespace
}  // namespace kovrin::cli
