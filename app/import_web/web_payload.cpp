/*
 * Turns the JSON an extraction view sends back into a typed event, and prepares the script text
 * that carries the page address into that view. Reading parses the whole text once, then pulls
 * fields from the outside in through two lookup helpers; the first problem ends the read with its
 * reason as a string. Building the script is independent of reading and reports through AppError
 * instead.
 */
#include "app/import_web/web_payload.hpp"

#include <fmt/format.h>

#include "app/import_web/web_url.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

// Gives an error, a null pointer for an absent optional key, or a pointer to the value found. JSON
// null counts as present with the wrong kind, so "title": null is refused.
std::expected<const json::Value*, std::string> member(const json::Value& object,
                                                      std::string_view key, bool required,
                                                      json::ValueKind kind) {
  const json::Value* v = object.find(key);
  if (!v) {
    if (required) return std::unexpected(fmt::format("缺少字段 `{}`", key));
    return nullptr;
  }
  if (v->kind() != kind) return std::unexpected(fmt::format("字段 `{}` 的类型不对", key));
  return v;
}

std::expected<std::string, std::string> string_member(const json::Value& object,
                                                      std::string_view key, bool required) {
  auto v = member(object, key, required, json::ValueKind::string);
  if (!v) return std::unexpected(v.error());
  // The test above asks whether the lookup failed, this one whether the key was there. An absent
  // optional field reads the same as "".
  return *v ? (*v)->as_string() : std::string();
}

}  // namespace

std::expected<WebResultEvent, std::string> read_web_result_event(std::string_view text) {
  auto doc = json::parse(text, json::RepeatedKey::refuse);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("事件内容不是对象"));
  WebResultEvent event;
  auto label = string_member(*doc, "label", true);
  if (!label) return std::unexpected(label.error());
  event.label = std::move(*label);
  auto payload = member(*doc, "payload", true, json::ValueKind::object);
  if (!payload) return std::unexpected(payload.error());
  // The field was required, so success means a non-null pointer. p refers into doc, which must
  // outlive it.
  const json::Value& p = **payload;
  auto body = string_member(p, "text", true);
  if (!body) return std::unexpected(body.error());
  event.payload.text = std::move(*body);
  auto title = string_member(p, "title", false);
  if (!title) return std::unexpected(title.error());
  event.payload.title = std::move(*title);
  auto images = member(p, "images", false, json::ValueKind::array);
  if (!images) return std::unexpected(images.error());
  if (*images) {
    for (const json::Value& item : (*images)->as_array()) {
      if (!item.is_object()) return std::unexpected(std::string("图片条目不是对象"));
      auto url = string_member(item, "url", true);
      if (!url) return std::unexpected(url.error());
      auto filename = string_member(item, "filename", true);
      if (!filename) return std::unexpected(filename.error());
      event.payload.images.push_back({std::move(*url), std::move(*filename)});
    }
  }
  return event;
}

std::expected<std::string, AppError> build_web_extract_script(std::string_view final_url,
                                                              std::string_view script) {
  auto encoded = json::to_text(json::Value(final_url));
  if (!encoded)
    return std::unexpected(
        web_fetch_failure(fmt::format("编码原网页地址失败：{}", encoded.error().message)));
  // The script is an argument, not part of the format string, so braces in it are copied
  // unchanged.
  return fmt::format("globalThis.__KOVRIN_IMPORT_SOURCE_URL__ = {};\n{}", *encoded, script);
}

}  // namespace kovrin::app
