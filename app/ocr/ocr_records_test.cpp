/*
 * Pins the JSON forms of the OCR records: which spellings are read, the exact wording of refusals,
 * and the bytes written. Most tests run a table of inputs through the public functions, and the
 * provider cases go through both the text reader and the reader of parsed arguments, whose answers
 * differ in a few places. Written providers are read back to show that the two directions agree.
 * The error texts are compared literally, so a change of wording in the JSON layer shows up here.
 */
#include "app/ocr/ocr_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using testing::message_of;
using testing::written_ok;

// The empty names matter: they are what the readers must leave for kinds without content.
const OcrProvider kMineru{OcrProviderKind::MineruSaas, ""};
const OcrProvider kMathpix{OcrProviderKind::Mathpix, ""};
OcrProvider custom(std::string name) { return {OcrProviderKind::Custom, std::move(name)}; }

// Covers the object form with its keys in either order, unknown members, which are skipped, and
// the array form. A unit kind accepts a null name, and a custom name may be empty.
TEST(OcrProvider, ReadsBothFormsOnBothPaths) {
  const std::pair<std::string, OcrProvider> cases[] = {
      {R"({"kind":"mineru_saas"})", kMineru},
      {R"({"kind":"mathpix","name":null})", kMathpix},
      {R"({"name":null,"kind":"mathpix"})", kMathpix},
      {R"({"kind":"custom","name":"我的服务"})", custom("我的服务")},
      {R"({"name":"","note":[1],"kind":"custom"})", custom("")},
      {R"({"other":{"kind":"x"},"kind":"custom","name":"b"})", custom("b")},
      {R"(["custom","c"])", custom("c")},
      {R"(["mineru_saas",null])", kMineru},
  };
  for (const auto& [input, want] : cases) {
    // The text entry point reads lists, so the single input is wrapped into a list of one.
    const auto from_text = deserialize_ocr_provider_list("[" + input + "]");
    ASSERT_TRUE(from_text) << input << ": " << from_text.error().text();
    ASSERT_EQ(from_text->size(), 1u);
    EXPECT_EQ(from_text->front(), want) << input;
    // Checked separately because operator== ignores the name of a unit kind and would not notice
    // one left behind.
    EXPECT_EQ(from_text->front().name, want.name) << input;
    const auto from_args = deserialize_ocr_provider_args(*json::parse(input));
    ASSERT_TRUE(from_args) << input << ": " << from_args.error().text();
    EXPECT_EQ(*from_args, want) << input;
  }
}

// Runs each refusal through both paths. They agree except on repeated keys, which are gone once
// the text is parsed, and on an array that is too long: the text reader stops at the surplus
// element, while the argument reader knows the full length of 3.
TEST(OcrProvider, Refusals) {
  // `error` is the text reader's message. An empty `args_error` means the argument reader gives
  // the same one, and "ok" marks an input that the argument reader accepts.
  struct Case {
    std::string input;
    std::string error;
    std::string args_error = "";  // where the argument path differs
  };
  const Case cases[] = {
      {R"({"kind":"custom"})", "missing field `name`"},
      {R"({})", "missing field `kind`"},
      {R"({"x":1})", "missing field `kind`"},
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"kind":"mathpix","name":"x"})",
       R"(invalid type: string "x", expected unit variant OcrProvider::Mathpix)"},
      {R"({"name":"x","kind":"mineru_saas"})",
       R"(invalid type: string "x", expected unit variant OcrProvider::MineruSaas)"},
      {R"({"kind":"mathpix","name":{}})",
       "invalid type: map, expected unit variant OcrProvider::Mathpix"},
      {R"(["mineru_saas",false])",
       "invalid type: boolean `false`, expected unit variant OcrProvider::MineruSaas"},
      {R"({"kind":"custom","name":5})", "invalid type: integer `5`, expected a string"},
      {R"(["custom",null])", "invalid type: null, expected a string"},
      {R"({"kind":"Mathpix"})",
       "unknown variant `Mathpix`, expected one of `mineru_saas`, `mathpix`, `custom`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"custom","name":"a","name":"b"})", "duplicate field `name`", "ok"},
      {R"({"name":"a","kind":"custom","kind":"custom"})", "duplicate field `kind`", "ok"},
      // The parsed value keeps the last `kind`, which then lacks its name.
      {R"({"kind":"mathpix","kind":"custom"})", "duplicate field `kind`", "missing field `name`"},
      {R"([])", "invalid length 0, expected adjacently tagged enum OcrProvider"},
      {R"(["mathpix"])", "invalid length 1, expected adjacently tagged enum OcrProvider"},
      {R"(["custom","x",1])", "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {R"("mathpix")",
       R"(invalid type: string "mathpix", expected adjacently tagged enum OcrProvider)"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum OcrProvider"},
      {R"(2)", "invalid type: integer `2`, expected adjacently tagged enum OcrProvider"},
  };
  // message_of gives the message without its position, which is why one expected string can serve
  // both paths.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(deserialize_ocr_provider_list("[" + c.input + "]")), c.error) << c.input;
    EXPECT_EQ(message_of(deserialize_ocr_provider_args(*json::parse(c.input))),
              c.args_error.empty() ? c.error : c.args_error)
        << c.input;
  }
  // A null list is refused as well; it does not stand for an empty list.
  EXPECT_EQ(message_of(deserialize_ocr_provider_list("null")),
            "invalid type: null, expected a sequence");
  // Here the full text is compared, position included. The second object takes up columns 21 to
  // 37, so the missing name is reported at its closing brace.
  EXPECT_EQ(
      deserialize_ocr_provider_list(R"([{"kind":"mathpix"},{"kind":"custom"}])").error().text(),
      "missing field `name` at line 1 column 37");
}

// Checks the written bytes, then reads them back. The pretty cases use the same functions and show
// that the layout belongs to the writer, not to the serializer.
TEST(OcrProvider, Writes) {
  const std::pair<OcrProvider, std::string> cases[] = {
      {kMineru, R"({"kind":"mineru_saas"})"},
      {kMathpix, R"({"kind":"mathpix"})"},
      // A name on a unit kind has no place in the JSON form.
      {OcrProvider{OcrProviderKind::Mathpix, "stale"}, R"({"kind":"mathpix"})"},
      {custom("我的 \"服务\""), R"({"kind":"custom","name":"我的 \"服务\""})"},
      {custom(""), R"({"kind":"custom","name":""})"},
  };
  for (const auto& [provider, want] : cases) {
    const std::string text =
        written_ok([&](json::Writer& w) { serialize_ocr_provider(w, provider); });
    EXPECT_EQ(text, want);
    const auto back = deserialize_ocr_provider_list("[" + text + "]");
    ASSERT_TRUE(back) << text;
    // Holds for the "stale" case too: the name is lost on the way, but equality disregards it for
    // Mathpix.
    EXPECT_EQ(back->front(), provider) << text;
  }
  EXPECT_EQ(written_ok([](json::Writer& w) { serialize_ocr_provider(w, custom("x")); },
                       json::Layout::pretty),
            "{\n  \"kind\": \"custom\",\n  \"name\": \"x\"\n}");
  // Lists have no serialize function of their own, so the descriptor is used directly; this also
  // shows how the indentation nests.
  EXPECT_EQ(json::to_text(std::vector<OcrProvider>{kMineru, custom("x")}, kOcrProviderListJson,
                          json::Layout::pretty)
                .value(),
            "[\n  {\n    \"kind\": \"mineru_saas\"\n  },\n  {\n    \"kind\": \"custom\",\n"
            "    \"name\": \"x\"\n  }\n]");
}

// Writes the format as an object member and reads it as a bare value, since the key belongs to the
// writing function alone.
TEST(OcrApiFormat, ReadsAndWrites) {
  EXPECT_EQ(written_ok([](json::Writer& w) {
              w.begin_object();
              serialize_ocr_api_format(w, OcrApiFormat::MineruCompatible);
              w.end_object();
            }),
            R"({"api_format":"mineru_compatible"})");
  // With a member already in the object, the separating comma has to appear before `api_format`.
  EXPECT_EQ(written_ok([](json::Writer& w) {
              w.begin_object();
              w.key("id");
              w.string("p");
              serialize_ocr_api_format(w, OcrApiFormat::Mathpix);
              w.end_object();
            }),
            R"({"id":"p","api_format":"mathpix"})");
  // A unit variant can also be given as an object whose one key is the variant and whose value is
  // null.
  EXPECT_EQ(json::from_text(R"({"mathpix":null})", kOcrApiFormatJson).value(),
            OcrApiFormat::Mathpix);
  EXPECT_EQ(json::from_text(R"("mineru_compatible")", kOcrApiFormatJson).value(),
            OcrApiFormat::MineruCompatible);
  // With two variants the message joins them by "or"; the three provider kinds are listed after
  // "one of".
  EXPECT_EQ(message_of(json::from_text(R"("mineru")", kOcrApiFormatJson)),
            "unknown variant `mineru`, expected `mineru_compatible` or `mathpix`");
}

// Reads pages in object and array form, then checks the range and type rules for the page number.
TEST(CachedPage, ReadsAndRefuses) {
  // One list may mix both forms. Keys come in either order, `extra` is skipped, and page number 0
  // is accepted although OcrPageText counts from 1.
  EXPECT_EQ(
      deserialize_cached_pages(R"([{"text":"甲","pageNum":0,"extra":null},[7,"乙"]])").value(),
      (std::vector<CachedPage>{{0, "甲"}, {7, "乙"}}));
  // This is 2^64 - 1, the largest value the field holds; a detour through a signed integer or a
  // double would change it.
  EXPECT_EQ(
      deserialize_cached_pages(R"([{"pageNum":18446744073709551615,"text":""}])")->at(0).page_num,
      18446744073709551615u);
  // A negative integer is an invalid value, whereas a fraction or a string is an invalid type. An
  // empty object reports `pageNum`, the first field in the table, and in the array form the length
  // must be exactly two.
  const std::pair<std::string, std::string> refusals[] = {
      {R"([{"pageNum":-1,"text":"a"}])", "invalid value: integer `-1`, expected usize"},
      {R"([{"pageNum":1.5,"text":"a"}])", "invalid type: floating point `1.5`, expected usize"},
      {R"([{"pageNum":"1","text":"a"}])", R"(invalid type: string "1", expected usize)"},
      {R"([{}])", "missing field `pageNum`"},
      {R"([{"pageNum":1}])", "missing field `text`"},
      {R"([{"pageNum":1,"text":"a","text":"b"}])", "duplicate field `text`"},
      {R"([[1]])", "invalid length 1, expected struct CachedPage with 2 elements"},
      {R"([[1,"a",2]])", "trailing characters"},
      {R"(["a"])", R"(invalid type: string "a", expected struct CachedPage)"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& [input, want] : refusals) {
    EXPECT_EQ(message_of(deserialize_cached_pages(input)), want) << input;
  }
}

// The same rules for three string fields. The first element has its keys in reverse, the second
// relies on the array order sourcePath, name, fileName.
TEST(CachedImage, ReadsAndRefuses) {
  EXPECT_EQ(
      deserialize_cached_images(
          R"([{"fileName":"f.png","name":"n","sourcePath":"images/a.png"},["s","n2","g.jpg"]])")
          .value(),
      (std::vector<CachedImage>{{"images/a.png", "n", "f.png"}, {"s", "n2", "g.jpg"}}));
  // The first case lacks two fields and names the earlier one, `sourcePath`. A null is not read as
  // an empty string.
  const std::pair<std::string, std::string> refusals[] = {
      {R"([{"fileName":"f"}])", "missing field `sourcePath`"},
      {R"([{"sourcePath":"s","fileName":"f"}])", "missing field `name`"},
      {R"([{"sourcePath":"s","name":"n"}])", "missing field `fileName`"},
      {R"([["s","n"]])", "invalid length 2, expected struct CachedImage with 3 elements"},
      {R"([{"sourcePath":"s","name":"n","fileName":null}])",
       "invalid type: null, expected a string"},
      {R"([true])", "invalid type: boolean `true`, expected struct CachedImage"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [input, want] : refusals) {
    EXPECT_EQ(message_of(deserialize_cached_images(input)), want) << input;
  }
}

// Empty strings are written out rather than left away, which the readers depend on because they
// refuse a missing key.
TEST(CachedPageAndImage, WriteEveryKeyInOrder) {
  EXPECT_EQ(written_ok([](json::Writer& w) {
              serialize_cached_page(w, {3, "第三页\n"});
            }),
            R"({"pageNum":3,"text":"第三页\n"})");
  EXPECT_EQ(written_ok([](json::Writer& w) {
              serialize_cached_image(w, {"", "", ""});
            }),
            R"({"sourcePath":"","name":"","fileName":""})");
  // The manifest writer puts them into its lists.
  EXPECT_EQ(written_ok([](json::Writer& w) {
              // The caller opens and closes the array; the commas between the pages come from the
              // writer.
              w.begin_array();
              serialize_cached_page(w, {1, "a"});
              serialize_cached_page(w, {2, "b"});
              w.end_array();
            }),
            R"([{"pageNum":1,"text":"a"},{"pageNum":2,"text":"b"}])");
}

// Null and an empty list must stay distinct results, and blanks around the value are allowed.
TEST(SplitChoice, Reads) {
  EXPECT_EQ(deserialize_split_choices(" null ").value(), std::nullopt);
  EXPECT_EQ(deserialize_split_choices("[]").value(), std::vector<SplitChoice>{});
  EXPECT_EQ(
      deserialize_split_choices(R"([{"isCorrect":true,"label":"A","content":"1"},["B","2",false]])")
          .value(),
      (std::vector<SplitChoice>{{"A", "1", true}, {"B", "2", false}}));
  // The optional adds no wording of its own: an object in place of the list is told that a
  // sequence was expected. The string "true" is not converted to a boolean.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({})", "invalid type: map, expected a sequence"},
      {R"("A")", R"(invalid type: string "A", expected a sequence)"},
      {R"([{"content":"x"}])", "missing field `label`"},
      {R"([{"label":"A","isCorrect":true}])", "missing field `content`"},
      {R"([{"label":"A","content":"x"}])", "missing field `isCorrect`"},
      {R"([{"label":"A","content":"x","isCorrect":"true"}])",
       R"(invalid type: string "true", expected a boolean)"},
      {R"([["A","x"]])", "invalid length 2, expected struct SplitChoice with 3 elements"},
      {R"([1])", "invalid type: integer `1`, expected struct SplitChoice"},
  };
  for (const auto& [input, want] : refusals) {
    EXPECT_EQ(message_of(deserialize_split_choices(input)), want) << input;
  }
}

}  // namespace
}  // namespace kovrin::app
