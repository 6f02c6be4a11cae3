/*
 * Runs the JSON readers and writers of the synchronisation records and compares the results with
 * exact values and exact texts. A reader gets a raw JSON string and is checked either for the
 * whole record it returns or for its error message; a writer runs inside a lambda on a writer that
 * a helper supplies, and its output is compared as a string. Expected records are built by
 * position and the messages carry record names and field counts, so adding, renaming or reordering
 * a field in the header changes expectations in several tests here. No test depends on another or
 * on their order.
 */
#include "app/cloud_sync/sync_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/testing/record_cases.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::message_of;
using testing::read_ok;
using testing::text_of;
using testing::written;
using testing::written_in_object;

using Changes = std::vector<ChangeEntry>;

// Mixes the keyed and the array form in one list, since the form is chosen for each element. The
// cases to keep apart are `sourceTex` as an empty text (c3, c8), as null (c4, c7) and as a missing
// key (c2): the first is a present value, the other two give none.
TEST(ChangeEntry, ReadsItsFieldsFromObjectsAndArrays) {
  // In c4 the unknown key `extra` holds objects with their own `rev` and `deleted` of wrong types.
  // They must be skipped as part of that value: matched against the record, they would give a type
  // error or a duplicate field.
  const Changes got = read_ok(deserialize_change_entries(R"([
    {"questionId":"c1","localQid":"q-1","deleted":false,"sourceTex":"T","meta":{"a":[1,2.5]},
     "sourceHash":"h","rev":9},
    {"rev":-1,"deleted":true,"localQid":"q-2","questionId":"c2"},
    {"questionId":"c3","localQid":"q-3","deleted":false,"sourceTex":"","rev":7},
    {"questionId":"c4","localQid":"q-4","deleted":false,"sourceTex":null,"meta":"s","rev":0,
     "extra":[{"rev":"x"},{"deleted":1}]},
    {"questionId":"c5","localQid":"q-5","deleted":false,"sourceTex":"S","meta":{},
     "sourceHash":"hash","rev":1},
    ["c6","q-6",false,"S6",null,null,3],
    ["c7","q-7",true,null,null,null,-2],
    ["c8","q-8",false,"",{"k":[true]},"h8",0]
  ])"));
  // The expected `meta` of c1, nested two levels deep, so comparing the records also compares the
  // inner object and the order of its array.
  json::Value meta_a = json::Object{{"a", json::Array{1u, 2.5}}};
  // Each row fills `ChangeEntry` in declaration order, the same order the array form uses.
  // Swapping `question_id` and `local_qid` in the struct would still compile here, as both are
  // strings, but would change which text lands in which field.
  const Changes want = {
      {"c1", "q-1", false, "T", meta_a, "h", 9},
      {"c2", "q-2", true, std::nullopt, std::nullopt, std::nullopt, -1},
      {"c3", "q-3", false, "", std::nullopt, std::nullopt, 7},
      {"c4", "q-4", false, std::nullopt, json::Value("s"), std::nullopt, 0},
      {"c5", "q-5", false, "S", json::Value(json::Object{}), "hash", 1},
      {"c6", "q-6", false, "S6", std::nullopt, std::nullopt, 3},
      {"c7", "q-7", true, std::nullopt, std::nullopt, std::nullopt, -2},
      {"c8", "q-8", false, "", json::Value(json::Object{{"k", json::Array{true}}}), "h8", 0},
  };
  EXPECT_EQ(got, want);
  // White space around and inside the brackets is accepted, and an empty array is a successful
  // read of an empty list, not an error.
  EXPECT_EQ(read_ok(deserialize_change_entries(" [ ] ")), Changes{});
}

TEST(ChangeEntry, Refusals) {
  // Each pair is an input and the message it must give, without the position. With several fields
  // missing, the first in declaration order is named: `{"deleted":true}` lacks three and reports
  // `questionId`. `rev` takes integers only, so 7.0 and 1e3 fail by type although their values are
  // whole, while 9223372036854775808, one above the largest 64-bit signed integer, fails by value.
  // In the last row a good first element does not save the list from the bad second one.
  check_reads<Changes>(
      deserialize_change_entries, nullptr,
      {
          {R"([{"questionId":"c","localQid":"q","rev":1}])", "missing field `deleted`"},
          {R"([{"deleted":true}])", "missing field `questionId`"},
          {R"([{"questionId":"c","deleted":true,"rev":1}])", "missing field `localQid`"},
          {R"([{"questionId":"c","localQid":"q","deleted":true}])", "missing field `rev`"},
          {R"([{"questionId":"c","localQid":"q","deleted":true,"rev":1,"rev":2}])",
           "duplicate field `rev`"},
          {R"([{"questionId":"c","localQid":"q","deleted":false,"rev":7.0}])",
           "invalid type: floating point `7.0`, expected i64"},
          {R"([{"questionId":"c","localQid":"q","deleted":false,"rev":1e3}])",
           "invalid type: floating point `1000.0`, expected i64"},
          {R"([{"questionId":"c","localQid":"q","deleted":false,"rev":"7"}])",
           "invalid type: string \"7\", expected i64"},
          {R"([{"questionId":"c","localQid":"q","deleted":false,"rev":9223372036854775808}])",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {R"([{"questionId":"c","localQid":null,"deleted":false,"rev":1}])",
           "invalid type: null, expected a string"},
          {R"([{"questionId":"c","localQid":"q","deleted":0,"rev":1}])",
           "invalid type: integer `0`, expected a boolean"},
          {R"([{"questionId":"c","localQid":"q","deleted":false,"sourceTex":5,"rev":1}])",
           "invalid type: integer `5`, expected a string"},
          // The array form holds one value per field, in the record's order, and its values
          // follow the rules of the keyed form.
          {R"([["c","q",false,"s",null,null]])",
           "invalid length 6, expected struct ChangeEntry with 7 elements"},
          {R"([["c","q",true,null,null,null]])",
           "invalid length 6, expected struct ChangeEntry with 7 elements"},
          {R"([["c","q",true,null,null,null,1,2]])", "trailing characters"},
          {R"([["c","q",false,"s",null,null,7.0]])",
           "invalid type: floating point `7.0`, expected i64"},
          {R"([["c","q",false,"s",null,null,"7"]])", "invalid type: string \"7\", expected i64"},
          {R"([["c","q",0,"s",null,null,1]])", "invalid type: integer `0`, expected a boolean"},
          {R"([["c",null,false,"s",null,null,1]])", "invalid type: null, expected a string"},
          {R"([[]])", "invalid length 0, expected struct ChangeEntry with 7 elements"},
          {R"([{"questionId":"c","localQid":"q","deleted":true,"rev":1},"x"])",
           "invalid type: string \"x\", expected struct ChangeEntry"},
      });
}

// Both positions count from 1 and point at the bracket that closes the record, because only there
// is it known that something is missing.
TEST(ChangeEntry, ErrorsTellWhereTheReaderStopped) {
  // Column 42 is the closing brace: the value 4 stands in column 41, and the list's own bracket
  // would be column 43.
  EXPECT_EQ(text_of(deserialize_change_entries(R"([{"questionId":"c","localQid":"q","rev":4}])")),
            "missing field `deleted` at line 1 column 42");
  EXPECT_EQ(text_of(deserialize_change_entries("[\n  [\"c\",\"q\",true]\n]")),
            "invalid length 3, expected struct ChangeEntry with 7 elements at line 2 column 16");
}

// The errors every record of these replies shares, one row per list reader.
TEST(SyncRecords, EachListNamesItsRecord) {
  // One record type's data for the shared checks. `fields` must be the number of values in
  // `values` plus one for `last`, as the expected messages are computed from it.
  struct Row {
    const char* record;
    std::size_t fields;
    // The readers return different list types; wrapping each as text in, message out lets one
    // table hold them all.
    std::function<std::string(std::string_view)> read;
    std::string values;  // a valid value for every field, comma-separated, the last one alone
    std::string last;
  };
  // Copies the reader into the returned lambda, so the wrapper stays valid after this call ends. A
  // successful read comes out as the text "ok", which lets success and failure be compared in the
  // same way.
  const auto as_message = [](auto reader) {
    return [reader](std::string_view text) { return message_of(reader(text)); };
  };
  // The values follow each record's declaration order, which is not the same everywhere: a change
  // starts with the cloud identifier, the result rows with the library's question id. A new field
  // needs its value here and a higher count, for example six values and a last one for the 7 of
  // `ChangeEntry`.
  const Row rows[] = {
      {"ChangeEntry", 7, as_message(deserialize_change_entries), R"("c","q",true,null,null,null)",
       "1"},
      {"PushResultRow", 4, as_message(deserialize_push_result_rows), R"("q","c",1)", R"("h")"},
      {"DeleteResultRow", 3, as_message(deserialize_delete_result_rows), R"("q","c")", "1"},
      {"MediaManifestEntry", 8, as_message(deserialize_media_manifest_entries),
       R"("c","f","h","shared","",1,"m")", R"("u")"},
      {"MemberOrganization", 5, as_message(deserialize_member_organizations), R"("o","n",true,"r")",
       "[]"},
      {"OrganizationSubject", 3, as_message(deserialize_organization_subjects), R"("s","t")",
       R"("c")"},
  };
  // The record name is added to each expectation, as a failure inside the loop would otherwise not
  // show which row it belongs to.
  for (const Row& row : rows) {
    const std::string name = std::string("struct ") + row.record;
    const std::string fields = std::to_string(row.fields);
    // An element that is neither an object nor an array is refused with the record's name, whereas
    // a wrong outer value is refused as "a sequence" further down.
    EXPECT_EQ(row.read("[5]"), "invalid type: integer `5`, expected " + name) << row.record;
    EXPECT_EQ(row.read("[true]"), "invalid type: boolean `true`, expected " + name) << row.record;
    EXPECT_EQ(row.read("[[]]"),
              "invalid length 0, expected " + name + " with " + fields + " elements")
        << row.record;
    // The array form: one value per field; one short, one too many.
    EXPECT_EQ(row.read("[[" + row.values + "," + row.last + "]]"), "ok") << row.record;
    // Leaving out `last` makes the array one short. For `DeleteResultRow` the input is
    // `[["q","c"]]` and the message "invalid length 2, expected struct DeleteResultRow with 3
    // elements".
    EXPECT_EQ(row.read("[[" + row.values + "]]"),
              "invalid length " + std::to_string(row.fields - 1) + ", expected " + name + " with " +
                  fields + " elements")
        << row.record;
    // Even a null after the last field is refused, so a longer array cannot pass as a record with
    // ignorable extras.
    EXPECT_EQ(row.read("[[" + row.values + "," + row.last + ",null]]"), "trailing characters")
        << row.record;
    // Null is not taken for an empty list; only `[]` gives one.
    EXPECT_EQ(row.read("null"), "invalid type: null, expected a sequence") << row.record;
    EXPECT_EQ(row.read("{}"), "invalid type: map, expected a sequence") << row.record;
    EXPECT_EQ(row.read("[]"), "ok") << row.record;
  }
}

// The reader's result is itself optional, so a successful read can hold no cursor. That differs
// from a failed read, which gives an error.
TEST(NextCursor, NullGivesNoneAndTheRecordHasTwoRequiredFields) {
  EXPECT_EQ(read_ok(deserialize_next_cursor("null")), std::nullopt);
  // The parentheses around the record are needed: the preprocessor does not treat braces as
  // grouping, so the comma inside them would split the macro's arguments.
  EXPECT_EQ(read_ok(deserialize_next_cursor(R"({"sinceId":"a-1","sinceRev":12,"x":null})")),
            (NextCursor{12, "a-1"}));
  // The array order is `sinceRev`, then `sinceId`, and an empty identifier is accepted as it is.
  EXPECT_EQ(read_ok(deserialize_next_cursor(R"([3,""])")), (NextCursor{3, ""}));
  // Swapped values, as in `["a",1]`, are caught at the first slot because the two fields differ in
  // type.
  check_reads<std::optional<NextCursor>>(
      deserialize_next_cursor, nullptr,
      {
          {R"({"sinceId":"a"})", "missing field `sinceRev`"},
          {R"({"sinceRev":1})", "missing field `sinceId`"},
          {R"({"sinceRev":1,"sinceId":"a","sinceId":"b"})", "duplicate field `sinceId`"},
          {R"({"sinceRev":1,"sinceId":2})", "invalid type: integer `2`, expected a string"},
          {"[1]", "invalid length 1, expected struct NextCursor with 2 elements"},
          {R"([1,"a",2])", "trailing characters"},
          {R"(["a",1])", "invalid type: string \"a\", expected i64"},
          {R"("a")", "invalid type: string \"a\", expected struct NextCursor"},
      });
}

// A missing `nextCursor` and a null one must give the same page, while every other key has to be
// there.
TEST(ChangesPage, ListKeyIsRequiredAndTheCursorOptional) {
  const ChangesPage absent =
      read_ok(deserialize_changes_page(R"({"libraryRev":3,"changes":[],"hasMore":false})"));
  EXPECT_EQ(absent, (ChangesPage{3, {}, std::nullopt, false}));
  // The reader does not compare `hasMore` with the cursor: true together with a null cursor is
  // read as it stands. The negative `libraryRev` shows that no range is imposed beyond the 64-bit
  // signed type.
  const ChangesPage null_cursor = read_ok(deserialize_changes_page(
      R"({"hasMore":true,"nextCursor":null,"changes":[],"libraryRev":-4})"));
  EXPECT_EQ(null_cursor, (ChangesPage{-4, {}, std::nullopt, true}));
  // The neighbouring raw strings join into one JSON text. The page has to be an object, yet the
  // changes and the cursor inside it may use the array form, here one change in each form and the
  // cursor as `[6,"d"]`.
  const ChangesPage cursor = read_ok(
      deserialize_changes_page(R"({"libraryRev":5,"changes":[{"questionId":"c","localQid":"q",)"
                               R"("deleted":true,"rev":5},["d","r",false,"T",null,null,6]],)"
                               R"("nextCursor":[6,"d"],"hasMore":true})"));
  // Comparing the optional with a plain cursor also fails when there is no cursor, so no separate
  // check for presence is needed.
  EXPECT_EQ(cursor.next_cursor, (NextCursor{6, "d"}));
  // Stops the test on a wrong size, because the lines below index the list and would read past its
  // end.
  ASSERT_EQ(cursor.changes.size(), 2u);
  EXPECT_TRUE(cursor.changes[0].deleted);
  EXPECT_EQ(cursor.changes[1], (ChangeEntry{"d", "r", false, "T", std::nullopt, std::nullopt, 6}));

  // The last row, `[1,[],null,false]`, has one fitting value for each of the four fields and is
  // still refused, so the refusal comes from the array form itself and not from its length.
  check_reads<ChangesPage>(
      deserialize_changes_page, nullptr,
      {
          {R"({"libraryRev":3,"hasMore":false})", "missing field `changes`"},
          {R"({"libraryRev":3,"changes":null,"hasMore":false})",
           "invalid type: null, expected a sequence"},
          {R"({"changes":[],"hasMore":false})", "missing field `libraryRev`"},
          {R"({"libraryRev":3,"changes":[]})", "missing field `hasMore`"},
          {R"({"libraryRev":3,"changes":[],"nextCursor":5,"hasMore":false})",
           "invalid type: integer `5`, expected struct NextCursor"},
          {R"({"libraryRev":3,"changes":[],"changes":[],"hasMore":false})",
           "duplicate field `changes`"},
          // The page itself is an object, as the envelope around it is.
          {"[1,[],null]", "invalid type: sequence, expected struct ChangesPage"},
          {"[]", "invalid type: sequence, expected struct ChangesPage"},
          {"[1,[],null,false]", "invalid type: sequence, expected struct ChangesPage"},
      });
}

TEST(PushAndDeleteResults, ReadTheirRows) {
  // The keys of the first row run backwards to show that their order is free. In the array row
  // position decides: `["q2","c2",-1,""]` puts q2 into `local_qid` and c2 into `question_id`, the
  // reverse of a change entry.
  EXPECT_EQ(
      read_ok(deserialize_push_result_rows(
          R"([{"sourceHash":"h","rev":2,"questionId":"c","localQid":"q"},["q2","c2",-1,""]])")),
      (std::vector<PushResultRow>{{"q", "c", 2, "h"}, {"q2", "c2", -1, ""}}));
  // `sourceHash` belongs to push rows only; in a delete row it is an unknown key and is skipped.
  EXPECT_EQ(
      read_ok(deserialize_delete_result_rows(
          R"([{"localQid":"q","questionId":"c","rev":8,"sourceHash":"ignored"},["q2","c2",0]])")),
      (std::vector<DeleteResultRow>{{"q", "c", 8}, {"q2", "c2", 0}}));
  check_reads<std::vector<PushResultRow>>(
      deserialize_push_result_rows, nullptr,
      {
          {R"([{"localQid":"q","questionId":"c","rev":2}])", "missing field `sourceHash`"},
          {R"([{"localQid":"q","questionId":"c","rev":2.5,"sourceHash":"h"}])",
           "invalid type: floating point `2.5`, expected i64"},
          {R"([["q","c",2]])", "invalid length 3, expected struct PushResultRow with 4 elements"},
          {R"([["q","c",2.5,"h"]])", "invalid type: floating point `2.5`, expected i64"},
      });
  check_reads<std::vector<DeleteResultRow>>(
      deserialize_delete_result_rows, nullptr,
      {
          {R"([{"localQid":"q","rev":2}])", "missing field `questionId`"},
          {R"([{"localQid":"q","questionId":"c","questionId":"d","rev":2}])",
           "duplicate field `questionId`"},
          {R"([["q","c"]])", "invalid length 2, expected struct DeleteResultRow with 3 elements"},
      });
  // A pair may also expect "ok", which marks an input that must be read without error.
  check_reads<PushResponse>(deserialize_push_response, nullptr,
                            {
                                {R"({"rev":1,"results":[]})", "ok"},
                                {R"({"rev":1})", "missing field `results`"},
                                {R"({"results":[]})", "missing field `rev`"},
                                {"7", "invalid type: integer `7`, expected struct PushResponse"},
                            });
  // Rows inside `results` may be objects or arrays, but the reply around them may not be an array,
  // as the last row shows.
  check_reads<DeleteQuestionsResponse>(
      deserialize_delete_questions_response, nullptr,
      {
          {R"({"results":[{"localQid":"q","questionId":"c","rev":3}],"rev":3})", "ok"},
          {R"({"results":[["q","c",3]],"rev":3})", "ok"},
          {R"({"rev":1})", "missing field `results`"},
          {"[[],1]", "invalid type: sequence, expected struct DeleteQuestionsResponse"},
      });
}

TEST(MediaPlacement, IsSpelledExactly) {
  EXPECT_EQ(read_ok(deserialize_media_placement(R"("shared")")), MediaPlacement::shared);
  EXPECT_EQ(read_ok(deserialize_media_placement(R"("entity")")), MediaPlacement::entity);
  // The object form names the value by its only key, and that key's value must be null.
  EXPECT_EQ(read_ok(deserialize_media_placement(R"({"entity":null})")), MediaPlacement::entity);
  // Three kinds of refusal meet here. A wrong spelling, in the string or as the key, names the
  // unknown variant; a value other than null under a known key expects unit; a second key, or a
  // value that is neither string nor object, gives only "expected value".
  check_reads<MediaPlacement>(
      deserialize_media_placement, nullptr,
      {
          {R"("Shared")", "unknown variant `Shared`, expected `shared` or `entity`"},
          {R"("")", "unknown variant ``, expected `shared` or `entity`"},
          {R"({"ENTITY":null})", "unknown variant `ENTITY`, expected `shared` or `entity`"},
          {R"({"entity":1})", "invalid type: integer `1`, expected unit"},
          {R"({"entity":null,"shared":null})", "expected value"},
          {"3", "expected value"},
          {"null", "expected value"},
      });
}

TEST(MediaManifestEntry, ReadsAndRefuses) {
  // The second entry's `size` is 2^64 - 1, the largest value the unsigned field can hold, and must
  // arrive without rounding. `alt` in the first entry is unknown and is skipped with its nested
  // array.
  const auto got = read_ok(deserialize_media_manifest_entries(
      R"([{"questionId":"c","filename":"f.png","hash":"abc","placement":"entity","ext":"png",)"
      R"("size":0,"mime":"image/png","url":"https://x/f","alt":[{"a":1}]},)"
      R"(["c2","g","0123456789ab","shared","",18446744073709551615,"m","u"]])"));
  const std::vector<MediaManifestEntry> want = {
      {"c", "f.png", "abc", MediaPlacement::entity, "png", 0, "image/png", "https://x/f"},
      {"c2", "g", "0123456789ab", MediaPlacement::shared, "", UINT64_MAX, "m", "u"},
  };
  EXPECT_EQ(got, want);

  // Builds an entry that is valid except for the two values under test. Both are pasted in as raw
  // JSON, so a string argument must bring its own quotes: `"shared"` with them is a string, `null`
  // without them is the null value.
  const auto entry = [](std::string_view placement, std::string_view size) {
    return std::string(R"([{"questionId":"c","filename":"f","hash":"h","placement":)") +
           std::string(placement) + R"(,"ext":"","size":)" + std::string(size) +
           R"(,"mime":"m","url":"u"}])";
  };
  // A negative size is an integer outside the unsigned range and fails by value; 2.5 and the
  // quoted 1 fail by type. The placement errors are the same in the keyed and in the array form.
  check_reads<std::vector<MediaManifestEntry>>(
      deserialize_media_manifest_entries, nullptr,
      {
          {entry(R"("shared")", "-1"), "invalid value: integer `-1`, expected u64"},
          {entry(R"("shared")", "2.5"), "invalid type: floating point `2.5`, expected u64"},
          {entry(R"("shared")", "\"1\""), "invalid type: string \"1\", expected u64"},
          {entry(R"("Shared")", "1"), "unknown variant `Shared`, expected `shared` or `entity`"},
          {entry("null", "1"), "expected value"},
          {entry(R"("entity")", "0"), "ok"},
          {R"([{"questionId":"c","filename":"f","hash":"h","ext":"","size":1,"mime":"m","url":"u"}])",
           "missing field `placement`"},
          {R"([["c","f","h","shared","",1,"m"]])",
           "invalid length 7, expected struct MediaManifestEntry with 8 elements"},
          {R"([["c","f","h","Shared","",1,"m","u"]])",
           "unknown variant `Shared`, expected `shared` or `entity`"},
          {R"([["c","f","h","entity","",-1,"m","u"]])",
           "invalid value: integer `-1`, expected u64"},
          {R"([["c","f","h","entity","",0,"m","u"]])", "ok"},
      });
  check_reads<MediaManifestResponse>(
      deserialize_media_manifest_response, nullptr,
      {
          {R"({"refs":[]})", "ok"},
          {R"({})", "missing field `refs`"},
          {R"({"refs":{}})", "invalid type: map, expected a sequence"},
      });
}

TEST(MemberOrganization, ReadsSubjectsAndRefuses) {
  // The second organisation is an array whose `subjects` list again mixes an object and an array,
  // so the choice of form is made anew at each level.
  const auto got = read_ok(deserialize_member_organizations(
      R"([{"organizationId":"o1","name":"个人","isPersonal":true,"role":"owner","subjects":[]},)"
      R"(["o2","二中",false,"teacher",[{"subjectId":"s","title":"数学","code":"math"},["t","物理","phy"]]]])"));
  const std::vector<MemberOrganization> want = {
      {"o1", "个人", true, "owner", {}},
      {"o2", "二中", false, "teacher", {{"s", "数学", "math"}, {"t", "物理", "phy"}}},
  };
  EXPECT_EQ(got, want);
  // An error in a subject fails the whole list of organisations and names the inner record, as
  // with `"x"` among the subjects. `subjects` itself is required: left out it is a missing field,
  // and null is no substitute for an empty list.
  check_reads<std::vector<MemberOrganization>>(
      deserialize_member_organizations, nullptr,
      {
          {R"([{"organizationId":"o","name":"n","isPersonal":true,"role":"r"}])",
           "missing field `subjects`"},
          {R"([{"organizationId":"o","name":"n","isPersonal":1,"role":"r","subjects":[]}])",
           "invalid type: integer `1`, expected a boolean"},
          {R"([{"organizationId":"o","name":"n","isPersonal":true,"role":"r","subjects":[{"subjectId":"s","title":"t"}]}])",
           "missing field `code`"},
          {R"([{"organizationId":"o","name":"n","isPersonal":true,"role":"r","subjects":["x"]}])",
           "invalid type: string \"x\", expected struct OrganizationSubject"},
          {R"([["o","n",true,"r"]])",
           "invalid length 4, expected struct MemberOrganization with 5 elements"},
          {R"([["o","n",1,"r",[]]])", "invalid type: integer `1`, expected a boolean"},
          {R"([["o","n",true,"r",null]])", "invalid type: null, expected a sequence"},
      });
  check_reads<std::vector<OrganizationSubject>>(
      deserialize_organization_subjects, nullptr,
      {
          {R"([["s","t"]])",
           "invalid length 2, expected struct OrganizationSubject with 3 elements"},
          {R"([{"subjectId":"s","title":"t","code":"c","code":"d"}])", "duplicate field `code`"},
      });
  // The key spelled with an s is merely unknown, so it is skipped, and the error reports the
  // required key as missing.
  check_reads<MemberOrganizationsResponse>(
      deserialize_member_organizations_response, nullptr,
      {
          {R"({"organizations":[]})", "ok"},
          {R"({"organisations":[]})", "missing field `organizations`"},
      });
}

TEST(MemberOrganization, IsWrittenCompactForTheInterface) {
  const MemberOrganization org{"o2", "二中", false, "teacher", {{"s", "数学", "math"}}};
  // Writing uses the keyed form at both levels, although the reader would also take arrays. Keys
  // come in declaration order, and the Chinese text is written as it is, without escapes.
  EXPECT_EQ(written([&](json::Writer& w) { serialize_member_organization(w, org); }),
            R"({"organizationId":"o2","name":"二中","isPersonal":false,"role":"teacher",)"
            R"("subjects":[{"subjectId":"s","title":"数学","code":"math"}]})");
  // An empty role and an empty subject list are still written, so all five keys are present
  // whatever the values.
  const MemberOrganization bare{"o", "n", true, "", {}};
  EXPECT_EQ(written([&](json::Writer& w) { serialize_member_organization(w, bare); }),
            R"({"organizationId":"o","name":"n","isPersonal":true,"role":"","subjects":[]})");
}

TEST(SyncQuestionUpload, RequestBodyIsPretty) {
  const std::vector<SyncQuestionUpload> questions = {
      {"q-1", "源\n", json::Object{{"difficulty", 3}, {"tags", json::Array{"a"}}}},
      {"q-2", "", json::Value()},
  };
  // `written_in_object` supplies the surrounding braces, as a real caller would. The function
  // under test adds only its own member, so it can follow others such as `deviceId`.
  const auto body = [](std::span<const SyncQuestionUpload> list) {
    return written_in_object(
        [&](json::Writer& w) {
          // A key must be followed at once by its value; `serialize_sync_question_uploads` then
          // writes its own key, so none is written for it here.
          w.key("deviceId");
          w.string("dev-1");
          serialize_sync_question_uploads(w, list);
        },
        json::Layout::pretty);
  };
  // The indent grows by two spaces a level: `meta` stands at six, its members at eight and the tag
  // at ten. The line break in the source becomes the two characters of its escape, and a null
  // `meta` stays in the output as null.
  EXPECT_EQ(body(questions),
            "{\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"questions\": [\n"
            "    {\n"
            "      \"localQid\": \"q-1\",\n"
            "      \"sourceTex\": \"源\\n\",\n"
            "      \"meta\": {\n"
            "        \"difficulty\": 3,\n"
            "        \"tags\": [\n"
            "          \"a\"\n"
            "        ]\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"localQid\": \"q-2\",\n"
            "      \"sourceTex\": \"\",\n"
            "      \"meta\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line as `[]` even in the pretty layout, and its key is still
  // written.
  EXPECT_EQ(body({}), "{\n  \"deviceId\": \"dev-1\",\n  \"questions\": []\n}");
}

TEST(SyncQuestionUpload, CompactFormForSizing) {
  const SyncQuestionUpload q{"q-1", "a\"b", json::Object{{"score", 2.5}, {"x", json::Object{}}}};
  // The compact layout adds no white space, even around the empty object, and the quote in the
  // source counts with its backslash.
  EXPECT_EQ(written([&](json::Writer& w) { serialize_sync_question_upload(w, q); }),
            R"({"localQid":"q-1","sourceTex":"a\"b","meta":{"score":2.5,"x":{}}})");
}

TEST(SyncQuestionUpload, NumbersThatAreNotFiniteFailTheWrite) {
  // Covers NaN and both infinities, the values of a double that JSON cannot express.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    const SyncQuestionUpload q{"q", "s", json::Object{{"x", d}}};
    const std::string out = written([&](json::Writer& w) { serialize_sync_question_upload(w, q); });
    // The serializer returns nothing, so the failure shows only through the writer. Just the
    // prefix is compared, which leaves the rest of the message free to change.
    EXPECT_TRUE(out.starts_with("write error: ")) << out;
  }
}

TEST(QidReason, UnreadableFieldIsAlwaysWritten) {
  const std::vector<QidReason> items = {{"q-1", "缺少 META"}, {"q-2", "bad \"x\""}};
  // The caller opens the object and writes its own members first; the field then adds its key and
  // the array. Quotes inside a reason are escaped.
  EXPECT_EQ(written_in_object([&](json::Writer& w) {
              w.key("pulled");
              w.integer(2);
              serialize_unreadable_field(w, items);
            }),
            R"({"pulled":2,"unreadable":[{"localQid":"q-1","reason":"缺少 META"},)"
            R"({"localQid":"q-2","reason":"bad \"x\""}]})");
  EXPECT_EQ(written_in_object([&](json::Writer& w) {
              w.key("pulled");
              w.integer(0);
              serialize_unreadable_field(w, {});
            }),
            R"({"pulled":0,"unreadable":[]})");
  // A single item is a complete object without a key in front, the same shape as the elements of
  // `unreadable`.
  EXPECT_EQ(written([&](json::Writer& w) {
              serialize_qid_reason(w, {"q", ""});
            }),
            R"({"localQid":"q","reason":""})");
}

TEST(MediaIntegrityIssue, WritesItsThreeKeys) {
  // The braces fill the record in declaration order: hash, filename, reason. All three are
  // strings, so a swapped order would compile and show only in this comparison.
  EXPECT_EQ(written([](json::Writer& w) {
              serialize_media_integrity_issue(w, {"0123456789ab", "a.png", "大小不符"});
            }),
            R"({"hash":"0123456789ab","filename":"a.png","reason":"大小不符"})");
  // A default record still gives all three keys, each with an empty text.
  EXPECT_EQ(written([](json::Writer& w) { serialize_media_integrity_issue(w, {}); }),
            R"({"hash":"","filename":"","reason":""})");
}

}  // namespace
}  // namespace kovrin::app
