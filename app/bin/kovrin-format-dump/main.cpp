// `kovrin-format-dump FILE...` prints, as one JSON array, what the question-format library
// reads from each question source: the META block (scalars in their text form, lists as lists)
// and the body facts (kind, choice mode, fill-in answers, judge answer, analysis markers). The
// interface's own reader of question sources is checked against this output.
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace {

template <class T>
void string_or_null(kovrin::json::Writer& w, const std::optional<T>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void dump_one(kovrin::json::Writer& w, const std::string& path, const std::string& text) {
  const kovrin::ParsedMeta meta = kovrin::parse_meta_block(text);
  w.begin_object();
  w.key("file");
  w.string(path);
  w.key("headerFound");
  w.boolean(meta.header_found);
  w.key("closed");
  w.boolean(meta.closed);
  w.key("version");
  string_or_null(w, meta.version);
  w.key("fields");
  w.begin_object();
  for (const auto& [key, value] : meta.fields) {
    w.key(key);
    w.begin_object();
    if (value.is_list()) {
      w.key("list");
      w.begin_array();
      for (const auto& item : std::get<std::vector<std::string>>(value.value)) w.string(item);
      w.end_array();
    } else {
      w.key("text");
      // A string as read (quoted blanks kept); other values in their text form.
      w.string(value.is_str() ? std::get<std::string>(value.value)
                              : kovrin::meta_scalar_text(value).value_or(""));
      w.key("type");
      w.string(value.is_str()     ? "str"
               : value.is_int()   ? "int"
               : value.is_float() ? "float"
                                  : "bool");
    }
    w.end_object();
  }
  w.end_object();

  w.key("kind");
  w.string(kovrin::question_kind_name(kovrin::detect_question_kind(text)));
  w.key("choiceArity");
  const auto mode = kovrin::infer_choice_mode(text);
  string_or_null(w, mode ? std::optional(kovrin::choice_mode_name(*mode)) : std::nullopt);
  // Answers are read from the comment-blanked body of the first question environment.
  const std::string blanked = kovrin::blank_tex_comments(text);
  const auto q = kovrin::find_environment(blanked, "question");
  const std::string_view body =
      q ? std::string_view(blanked).substr(q->body_start, q->body_end - q->body_start)
        : std::string_view();
  w.key("hasQuestion");
  w.boolean(q.has_value());
  w.key("blanks");
  w.begin_array();
  for (const auto& b : kovrin::collect_fillin_answers(body)) w.string(b);
  w.end_array();
  w.key("judge");
  if (auto j = kovrin::find_paren_answer(body)) {
    w.boolean(*j);
  } else {
    w.null();
  }
  w.key("analysis");
  w.begin_array();
  for (const auto& block : kovrin::parse_analysis_blocks(text)) {
    w.begin_object();
    w.key("type");
    w.string(block.kind);
    w.key("label");
    string_or_null(w, block.label);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  kovrin::json::Writer w(out);
  w.begin_array();
  for (int i = 1; i < argc; ++i) {
    auto read = kovrin::read_file_bytes(argv[i], kovrin::Links::follow);
    if (!read) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string text = std::move(*read);
    dump_one(w, argv[i], text);
  }
  w.end_array();
  if (auto done = w.finish(); !done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
