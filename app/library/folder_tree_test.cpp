/*
 * Checks the folder tree from three sides: the file on disk, the JSON forms with their exact error
 * texts, and the edits in memory. Trees are built with node and compared through shape, which puts
 * ids, items and nesting into one short string. Tests that touch the disk use their own temporary
 * directory, and a fake clock is set where the modification time is checked. The last test needs
 * two threads to show that one library has one lock.
 */
#include "app/library/folder_tree.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/db/testing/held_database.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Leaves description and tags at their defaults, so tests that need them set them afterwards.
FolderNode node(std::string id, std::string name, std::vector<std::string> items = {},
                std::vector<FolderNode> children = {}) {
  FolderNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.items = std::move(items);
  n.children = std::move(children);
  return n;
}

// Ids of the tree in pre-order, each followed by its items in brackets.
std::string shape(const std::vector<FolderNode>& folders) {
  // Children follow in parentheses, and each folder ends with a space, also inside them: folder a
  // with child d holding q1, then a second d, gives "a(d[q1] ) d ". The expected strings must
  // include those spaces.
  std::string out;
  for (const auto& f : folders) {
    out += f.id;
    if (!f.items.empty()) {
      out += "[";
      for (std::size_t i = 0; i < f.items.size(); ++i) out += (i ? "," : "") + f.items[i];
      out += "]";
    }
    if (!f.children.empty()) out += "(" + shape(f.children) + ")";
    out += " ";
  }
  return out;
}

// The fake time is in milliseconds, and 1740816309000 is 2025-03-01T08:05:09Z. The last check
// makes sure that asking for a missing tree did not create one.
TEST(ReadFoldersJson, AbsentFileGivesTheDefaultTreeAndWritesNothing) {
  TempDir dir;
  kovrin::ScopedFakeClock clock(1740816309000);
  auto tree = read_folders_json(dir.path());
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(tree->schema, "0.2");
  EXPECT_EQ(tree->modification_time, "2025-03-01T08:05:09Z");
  EXPECT_TRUE(tree->folders.empty());
  EXPECT_FALSE(folders_json_exists(dir.path()));
}

// If one of these came back as an empty tree, the next save would replace the user's folders with
// nothing.
TEST(ReadFoldersJson, AnyOtherReadFailureIsAnErrorNotAnEmptyTree) {
  TempDir dir;
  // A folder in place of the file, a link loop, bytes that are not UTF-8.
  const fs::path as_dir = dir.path() / "a";
  fs::create_directories(as_dir / "folders.json");
  const fs::path loop = dir.path() / "b";
  fs::create_directories(loop);
  // The link names itself, so resolving it fails with a loop error and not with "not found", which
  // would have given the default tree.
  fs::create_symlink("folders.json", loop / "folders.json");
  const fs::path bad = dir.path() / "c";
  // The byte 0xFE cannot occur in UTF-8, though the JSON around it is well formed.
  write_file(bad / "folders.json", "{\"folders\":[{\"id\":\"\xfe\",\"name\":\"n\"}]}");
  for (const fs::path& root : {as_dir, loop, bad}) {
    auto tree = read_folders_json(root);
    ASSERT_FALSE(tree.has_value()) << root;
    EXPECT_TRUE(tree.error().message.starts_with("读 folders.json 失败：")) << tree.error().message;
  }
}

// A folder tree that is a link to the library's index: refused unopened, and the connection
// that has the index open keeps its locks.
TEST(ReadFoldersJson, ATreeThatIsTheIndexIsNeverOpened) {
  TempDir dir;
  test_support::HeldDatabase db(dir.path() / ".index" / "lib.db");
  // The target is relative to the link's own directory and so reaches the database that db holds
  // open.
  fs::create_symlink(".index/lib.db", dir.path() / "folders.json");
  auto tree = read_folders_json(dir.path());
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(tree.error().message.starts_with("读 folders.json 失败：拒绝打开"))
      << tree.error().message;
  // Checked from outside because POSIX record locks do not conflict within the process that owns
  // them, and any close of the file in that process would have dropped them.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// A required name may still be empty, as f2 shows. The unknown keys x and y do not stop the read,
// but they are gone after the next write.
TEST(ReadFoldersJson, DefaultsMissingKeysAndDropsUnknownOnes) {
  TempDir dir;
  write_file(
      dir.path() / "folders.json",
      R"({"folders":[{"id":"f1","name":"函数","x":1,"children":[{"id":"f2","name":""}]}],"y":[]})");
  auto tree = read_folders_json(dir.path());
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(tree->schema, "0.2");
  // Only a missing file gets the current time; a file that merely lacks the key reads as an empty
  // time.
  EXPECT_EQ(tree->modification_time, "");
  ASSERT_EQ(tree->folders.size(), 1u);
  EXPECT_EQ(tree->folders[0].description, "");
  EXPECT_TRUE(tree->folders[0].tags.empty());
  EXPECT_EQ(tree->folders[0].children[0].name, "");

  // Set after the read, so the time checked below can only come from the write.
  kovrin::ScopedFakeClock clock(1740816309000);
  ASSERT_TRUE(write_folders_json(dir.path(), *tree).has_value());
  EXPECT_EQ(tree->modification_time, "2025-03-01T08:05:09Z");
  EXPECT_EQ(read_file(dir.path() / "folders.json"),
            "{\n"
            "  \"schema\": \"0.2\",\n"
            "  \"modificationTime\": \"2025-03-01T08:05:09Z\",\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"id\": \"f1\",\n"
            "      \"name\": \"函数\",\n"
            "      \"description\": \"\",\n"
            "      \"tags\": [],\n"
            "      \"items\": [],\n"
            "      \"children\": [\n"
            "        {\n"
            "          \"id\": \"f2\",\n"
            "          \"name\": \"\",\n"
            "          \"description\": \"\",\n"
            "          \"tags\": [],\n"
            "          \"items\": [],\n"
            "          \"children\": []\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// A missing schema is filled in, but a null one is refused: null is a value of the wrong type, not
// an absent key. The byte-order mark passes the UTF-8 check and is then refused by the parser.
TEST(ReadFoldersJson, RefusesFaultyContent) {
  const std::string_view faulty[] = {
      R"({"schema":"0.2"})",                                 // no folders
      R"({"folders":[{"name":"n"}]})",                       // no id
      R"({"folders":[{"id":"i"}]})",                         // no name
      R"({"folders":[],"folders":[]})",                      // repeated key
      R"({"schema":null,"folders":[]})",                     // null
      R"({"folders":[{"id":"i","name":"n","items":[1]}]})",  // wrong type
      R"({"folders":[]} [])",                                // trailing text
      "\xEF\xBB\xBF{\"folders\":[]}",                        // byte-order mark
  };
  for (std::string_view text : faulty) {
    TempDir dir;
    write_file(dir.path() / "folders.json", std::string(text));
    auto tree = read_folders_json(dir.path());
    ASSERT_FALSE(tree.has_value()) << text;
    EXPECT_TRUE(tree.error().message.starts_with("folders.json 解析失败："))
        << tree.error().message;
  }
}

// Unlike the library descriptor, the tree keeps the schema it was read with, here "0.1". The five
// lines are two braces and three members, with the empty list written as [] on its own member's
// line.
TEST(WriteFoldersJson, KeepsTheSchemaAndAnEmptyTreeIsFiveLines) {
  TempDir dir;
  write_file(dir.path() / "folders.json",
             R"({"schema":"0.1","modificationTime":"old","folders":[]})");
  auto tree = read_folders_json(dir.path());
  ASSERT_TRUE(tree.has_value());
  // At time 0 the stamp is the first second of 1970, and it replaces the "old" that was read.
  kovrin::ScopedFakeClock clock(0);
  ASSERT_TRUE(write_folders_json(dir.path(), *tree).has_value());
  EXPECT_EQ(read_file(dir.path() / "folders.json"),
            "{\n  \"schema\": \"0.1\",\n  \"modificationTime\": \"1970-01-01T00:00:00Z\",\n"
            "  \"folders\": []\n}\n");

  // The directory is not created by the write, so the failure carries the write prefix.
  FolderTree t;
  auto failed = write_folders_json(dir.path() / "gone", t);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("写 folders.json 失败："))
      << failed.error().message;
}

// The tree through a compact writer: the reply form.
std::string compact(const FolderTree& tree) {
  std::string out;
  json::Writer w(out);
  write_folder_tree(w, tree);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_TRUE(w.finish().has_value());
  return out;
}

// Fields at their defaults are written out too, so a reader of the reply need not know the
// defaults.
TEST(FolderTreeValue, CompactReplyHasEveryKey) {
  FolderTree tree{.schema = "0.2", .modification_time = "t", .folders = {node("a", "甲", {"q"})}};
  EXPECT_EQ(compact(tree),
            R"({"schema":"0.2","modificationTime":"t","folders":[{"id":"a","name":"甲",)"
            R"("description":"","tags":[],"items":["q"],"children":[]}]})");
  std::string out;
  json::Writer w(out);
  serialize_folder_node(tree.folders[0], w);
  EXPECT_EQ(out,
            R"({"id":"a","name":"甲","description":"","tags":[],"items":["q"],"children":[]})");

  // The reply and the file form agree in keys, order and values, however deep the tree.
  FolderNode full = node("b", "乙", {"q2", "q1"}, {node("c", "丙", {}, {node("d", "丁")})});
  full.description = "说明";
  full.tags = {"t"};
  tree.folders.push_back(full);
  // Parsing the indented text and writing it back compactly removes the whitespace only, so any
  // difference left must lie in the keys, their order or the values.
  auto file_form = json::parse(*serialize_folder_tree_text(tree));
  ASSERT_TRUE(file_form.has_value());
  EXPECT_EQ(compact(tree), json::to_text(*file_form).value());
}

// The member goes into an object that the caller has opened and will close, so the folders must
// start two levels in and the commas between members must come out right.
TEST(FolderNodesPretty, WriteTheirKeyAndContinueTheEnclosingIndentation) {
  const std::vector<FolderNode> nodes = {node("a", "A", {"q"}, {node("b", "B")})};
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("schema");
  w.string("0.2");
  serialize_folder_node_pretty("folders", nodes, w);
  // An empty list still gets its key and stays on one line as [].
  serialize_folder_node_pretty("none", {}, w);
  w.end_object();
  ASSERT_TRUE(w.finish().has_value());
  EXPECT_EQ(out,
            "{\n"
            "  \"schema\": \"0.2\",\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"A\",\n"
            "      \"description\": \"\",\n"
            "      \"tags\": [],\n"
            "      \"items\": [\n"
            "        \"q\"\n"
            "      ],\n"
            "      \"children\": [\n"
            "        {\n"
            "          \"id\": \"b\",\n"
            "          \"name\": \"B\",\n"
            "          \"description\": \"\",\n"
            "          \"tags\": [],\n"
            "          \"items\": [],\n"
            "          \"children\": []\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"none\": []\n"
            "}");
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed.has_value());
  // Reads back just the one member, through the parser for lists and not the one for whole trees.
  auto back = deserialize_folder_nodes(*parsed->find("folders"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, nodes);
}

// Covers a folder given as an object and as an array of values. The array ["a","A"] is enough,
// because id and name come first and the rest has defaults; ["a"] is too short for the required
// name. Columns count from 1 and mark the last character taken in: the 7 that is one value too
// many stands at column 23, and column 0 means that nothing was consumed yet.
TEST(FolderNodesReader, FormsAndExactFaults) {
  const struct {
    std::string_view text;
    std::string_view want;  // the shape read, or the text-path failure
  } cases[] = {
      {R"([{"id":"a","name":"A","color":"red"}])", "a "},
      {R"([["a","A"]])", "a "},
      {R"([["a","A","d",["t"],["q","r","q"],[["b","B"]]]])", "a[q,r,q](b ) "},
      {R"([["a"]])",
       "invalid length 1, expected struct FolderNode with 6 elements at line 1 column 6"},
      {R"([["a","A","",[],[],[],7]])", "trailing characters at line 1 column 23"},
      {R"([{"name":"n"}])", "missing field `id` at line 1 column 13"},
      {R"([{}])", "missing field `id` at line 1 column 3"},
      {R"([{"id":"i"}])", "missing field `name` at line 1 column 11"},
      {R"([{"id":"i","name":"n","id":"j"}])", "duplicate field `id` at line 1 column 26"},
      {R"([{"id":"i","name":1}])",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"([{"id":"i","name":"n","items":"q"}])",
       "invalid type: string \"q\", expected a sequence at line 1 column 33"},
      {R"([{"id":"i","name":"n","children":null}])",
       "invalid type: null, expected a sequence at line 1 column 37"},
      {R"(["x"])", "invalid type: string \"x\", expected struct FolderNode at line 1 column 4"},
      {R"({"id":"i","name":"n"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_folder_nodes_text(c.text);
    EXPECT_EQ(read ? shape(*read) : read.error().message, c.want) << c.text;
    // A parsed value gives the same result without a position; it cannot repeat a key (the
    // parser keeps the last value).
    auto value = json::parse(c.text);
    // The texts are all well-formed JSON; the faults lie in their shape, so the general parser
    // must accept them.
    ASSERT_TRUE(value.has_value()) << c.text;
    auto from_value = deserialize_folder_nodes(*value);
    std::string want(c.want);
    // Cuts the expected message before its position, which a parsed value no longer knows.
    if (auto at = want.find(" at line "); at != std::string::npos) want.resize(at);
    // With the key id given twice the last value "j" wins, so the read succeeds and the shape is
    // that of folder j.
    if (want.starts_with("duplicate field")) want = "j ";
    // The text reader stops at the unexpected seventh value, whereas a parsed array already knows
    // its length, so the wording differs.
    if (want.starts_with("trailing characters")) {
      want = "invalid length 7, expected fewer elements in array";
    }
    EXPECT_EQ(from_value ? shape(*from_value) : from_value.error(), want) << c.text;
  }
}

// Each folder adds two levels of JSON nesting, its object and a list inside it, on top of the
// outer object and its folders list. 62 folders thus make 2 + 2 * 62 = 126 levels, which are
// accepted, and 63 make 128, which are not.
TEST(FolderNodesReader, ATreeFileReadsBackDownTo62Levels) {
  const auto chain = [](std::size_t levels) {
    std::vector<FolderNode> folders;
    // Builds from the inside out: the last round wraps all the others, so f1 ends up on top.
    for (std::size_t i = levels; i > 0; --i) {
      // The old list is moved into the new node before the assignment takes place, so using
      // folders on both sides is sound.
      folders = {node("f" + std::to_string(i), "n", {"q"}, std::move(folders))};
    }
    return FolderTree{.schema = "0.2", .modification_time = "", .folders = std::move(folders)};
  };
  TempDir dir;
  FolderTree deepest = chain(62);
  ASSERT_TRUE(write_folders_json(dir.path(), deepest).has_value());
  auto read = read_folders_json(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  // deepest has received the new modification time from the write, so the two trees can be
  // compared whole.
  EXPECT_EQ(*read, deepest);
  EXPECT_TRUE(compact(*read).starts_with("{\"schema\""));

  // The limit belongs to reading: the write of 63 levels succeeds, and the read then refuses the
  // file.
  FolderTree deeper = chain(63);
  ASSERT_TRUE(write_folders_json(dir.path(), deeper).has_value());
  read = read_folders_json(dir.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(
      read.error().message.starts_with("folders.json 解析失败：recursion limit exceeded at line "))
      << read.error();
  // The same text fails without going through a file, which places the limit in the parser.
  EXPECT_FALSE(parse_folder_tree(*serialize_folder_tree_text(deeper)).has_value());
}

TEST(FolderOperations, LookupsTakeTheFirstMatchInPreOrder) {
  // "d" occurs twice: below a (found first in pre-order) and at the top level.
  std::vector<FolderNode> folders = {node("a", "A", {}, {node("d", "D1")}), node("d", "D2")};
  ASSERT_NE(find_folder(folders, "d"), nullptr);
  EXPECT_EQ(find_folder(folders, "d")->name, "D1");
  EXPECT_EQ(find_folder(folders, "zz"), nullptr);

  // Added twice on purpose: the second call succeeds but adds nothing, and the top-level d stays
  // empty.
  ASSERT_TRUE(add_question_to_folder(folders, "d", "q1").has_value());
  ASSERT_TRUE(add_question_to_folder(folders, "d", "q1").has_value());
  EXPECT_EQ(shape(folders), "a(d[q1] ) d ");
  EXPECT_EQ(add_question_to_folder(folders, "zz", "q1").error(), "folder 不存在");

  auto taken = take_folder(folders, "d");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->name, "D1");
  // Only D1 below a is gone; the remaining d is the later folder D2.
  EXPECT_EQ(shape(folders), "a d ");
  EXPECT_FALSE(take_folder(folders, "zz").has_value());
}

// Taking e moves f up behind a. Taking b then reaches into the children of a and brings c along,
// leaving a without children.
TEST(FolderOperations, TakeKeepsTheOrderOfLaterSiblings) {
  std::vector<FolderNode> folders = {node("a", "A", {}, {node("b", "B", {}, {node("c", "C")})}),
                                     node("e", "E"), node("f", "F")};
  auto taken = take_folder(folders, "e");
  EXPECT_EQ(shape(folders), "a(b(c ) ) f ");
  taken = take_folder(folders, "b");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(shape({*taken}), "b(c ) ");
  EXPECT_EQ(shape(folders), "a f ");
}

// The question is whether y is x itself or lies below x. The pair c, a is false because a lies
// above c, and zz, zz is false because equal names do not help when the folder is not there.
TEST(FolderOperations, DescendantChecks) {
  const FolderNode a = node("a", "A", {}, {node("b", "B", {}, {node("c", "C")})});
  const struct {
    std::string_view x, y;
    bool expected;
  } cases[] = {
      {"a", "a", true},  {"a", "c", true},  {"b", "c", true},    {"c", "c", true},
      {"c", "a", false}, {"b", "a", false}, {"zz", "zz", false}, {"a", "zz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_self_or_descendant(a, c.x, c.y), c.expected) << c.x << " " << c.y;
  }
  EXPECT_TRUE(subtree_contains(a, "c"));
  EXPECT_FALSE(subtree_contains(a, "d"));
  std::vector<std::string> ids;
  collect_folder_ids(a, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

// Folder a lists q twice and loses both, while r stays. Folder b loses its only item but remains
// in the tree.
TEST(FolderOperations, RemovingAQuestionTakesEveryOccurrence) {
  std::vector<FolderNode> folders = {node("a", "A", {"q", "r", "q"}, {node("b", "B", {"q"})}),
                                     node("c", "C", {"r"})};
  remove_question_from_all_folders(folders, "q");
  EXPECT_EQ(shape(folders), "a[r](b ) c[r] ");
}

// Two folders share the first name. The path goes through x1, the earlier one, and x2 must stay
// empty.
TEST(FolderOperations, PathGetOrCreateFollowsTheFirstNameAndMakesMissingOnes) {
  std::vector<FolderNode> folders = {node("x1", "代数"), node("x2", "代数")};
  const std::vector<std::string> path = {"代数", "函数", "二次函数"};
  FolderNode& leaf = folder_path_get_or_create(folders, path);
  EXPECT_EQ(leaf.name, "二次函数");
  EXPECT_EQ(leaf.id.size(), 13u);
  ASSERT_EQ(folders[0].children.size(), 1u);
  EXPECT_TRUE(folders[1].children.empty());
  const std::string made = folders[0].children[0].id;
  EXPECT_NE(made, leaf.id);

  // Nothing is created the second time, so no list grows and the first reference is still valid;
  // equal addresses show that it is the same folder.
  FolderNode& again = folder_path_get_or_create(folders, path);
  EXPECT_EQ(&again, &leaf);
  EXPECT_EQ(folders[0].children.size(), 1u);
}

// The directory lib/sub counts as a library of its own even though it lies inside lib; if the two
// shared a lock, the test would hang at the unrelated one.
TEST(LockLibraryFolders, OneLockPerDirectoryWhateverItsSpelling) {
  TempDir dir;
  fs::create_directories(dir.path() / "lib" / "sub");
  auto held = lock_library_folders(dir.path() / "lib");
  // Another library is not held up by it.
  { auto unrelated = lock_library_folders(dir.path() / "lib" / "sub"); }

  std::atomic<bool> started{false};
  std::atomic<int> phase{0};
  // A plain int is enough, because the other thread writes it before the join and this one reads
  // it after.
  int seen = -1;
  std::thread other([&] {
    started = true;
    // Another spelling of the held directory: lib/sub/.. resolves to lib, so this call has to
    // wait.
    auto g = lock_library_folders(dir.path() / "lib" / "sub" / "..");
    seen = phase.load();
  });
  while (!started.load()) std::this_thread::yield();
  // Gives the other thread time to reach the lock. If it wrongly got through in that time, it
  // would record phase 0.
  for (int i = 0; i < 10000; ++i) std::this_thread::yield();
  // Must come before the unlock: a thread that waited properly then sees 1 however the two are
  // scheduled.
  phase = 1;
  held.unlock();
  other.join();
  EXPECT_EQ(seen, 1) << "the second spelling got the lock while the first was held";
}

}  // namespace
}  // namespace kovrin::app
