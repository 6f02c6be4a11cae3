#include "base/xml/reader.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text.hpp"

namespace kovrin::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that cannot stand in a name; everything else may (names are not checked further: a
// document's names are compared, never validated).
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' ||
         c == '&' || c == ';';
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

// Appends the text of `raw` with its references resolved.
std::expected<std::string, std::string> resolve_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    const auto semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos)
      return std::unexpected(fmt::format("属性值中的引用缺少“;”：{}", raw.substr(amp)));
    auto ch = resolve_reference(raw.substr(amp + 1, semi - amp - 1));
    if (!ch) return std::unexpected(std::move(ch.error()));
    out += *ch;
    pos = semi + 1;
  }
  return out;
}

}  // namespace

std::string_view local_xml_name(std::string_view qualified) noexcept {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::expected<std::string, std::string> resolve_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  if (!name.starts_with('#')) return std::unexpected(fmt::format("未定义的实体引用：&{};", name));
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.starts_with('x')) {
    digits.remove_prefix(1);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto* first = digits.data();
  const auto* last = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, base);
  const bool scalar = value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF) && value != 0;
  if (digits.empty() || ec != std::errc{} || ptr != last || !scalar)
    return std::unexpected(fmt::format("字符引用 &{}; 不表示有效字符", name));
  std::string out;
  append_utf8(out, static_cast<char32_t>(value));
  return out;
}

std::expected<std::string, std::string> Attribute::value() const { return resolve_text(raw_value); }

std::expected<std::string, std::string> Event::resolve() const {
  if (kind != EventKind::reference) return std::unexpected(std::string("不是引用"));
  return resolve_reference(name);
}

void AttributeRange::iterator::advance() {
  pos_ = skip_space(text_, pos_);
  if (pos_ >= text_.size()) {
    done_ = true;
    return;
  }
  done_ = false;
  const std::size_t begin = pos_;
  std::size_t p = pos_;
  while (p < text_.size() && !ends_name(text_[p])) ++p;
  const std::string_view name = text_.substr(begin, p - begin);
  const std::size_t name_end = p;
  // On a fault skip to the next blank outside quotes, so the next attribute still reads.
  auto fail = [&](std::string message) {
    bool in_quote = false;
    char quote = 0;
    std::size_t q = name_end;
    for (; q < text_.size(); ++q) {
      const char c = text_[q];
      if (in_quote) {
        if (c == quote) in_quote = false;
      } else if (c == '"' || c == '\'') {
        in_quote = true;
        quote = c;
      } else if (is_space(c)) {
        break;
      }
    }
    pos_ = q > begin ? q : begin + 1;
    item_ = std::unexpected(std::move(message));
  };
  if (name.empty()) return fail(fmt::format("属性名无效：{}", text_.substr(begin, 16)));
  p = skip_space(text_, p);
  if (p >= text_.size() || text_[p] != '=') return fail(fmt::format("属性 {} 缺少“=”", name));
  p = skip_space(text_, p + 1);
  if (p >= text_.size() || (text_[p] != '"' && text_[p] != '\''))
    return fail(fmt::format("属性 {} 的值缺少引号", name));
  const char quote = text_[p];
  const auto close = text_.find(quote, p + 1);
  if (close == std::string_view::npos) {
    pos_ = text_.size();
    item_ = std::unexpected(fmt::format("属性 {} 的值缺少结束引号", name));
    return;
  }
  item_ = Attribute{.name = name, .raw_value = text_.substr(p + 1, close - p - 1)};
  pos_ = close + 1;
}

Reader::Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

Event Reader::make_error(std::size_t offset, std::string message) {
  error_ = fmt::format("位置 {}：{}", offset, message);
  return Event{.kind = EventKind::error, .content = error_, .offset = offset};
}

Event Reader::next() {
  if (pos_ >= text_.size()) return Event{.kind = EventKind::eof, .offset = text_.size()};
  const char c = text_[pos_];
  if (c == '<') {
    // Tags dropped below the depth limit give no event; a loop, not a call per tag, so a
    // long run of them costs no stack.
    Event ev = read_markup();
    while (skipped_) {
      skipped_ = false;
      if (pos_ >= text_.size()) return Event{.kind = EventKind::eof, .offset = text_.size()};
      if (text_[pos_] != '<') return next();
      ev = read_markup();
    }
    return ev;
  }
  if (c == '&') return read_reference();
  const std::size_t begin = pos_;
  const auto stop = text_.find_first_of("<&", pos_);
  pos_ = stop == std::string_view::npos ? text_.size() : stop;
  return Event{
      .kind = EventKind::text, .content = text_.substr(begin, pos_ - begin), .offset = begin};
}

Event Reader::read_reference() {
  const std::size_t begin = pos_;
  std::size_t p = pos_ + 1;
  while (p < text_.size() && !ends_name(text_[p])) ++p;
  const std::string_view name = text_.substr(begin + 1, p - begin - 1);
  if (name.empty() || p >= text_.size() || text_[p] != ';') {
    // The "&" alone is dropped; what follows reads as text again.
    pos_ = begin + 1;
    return make_error(begin,
                      name.empty() ? "“&”后缺少引用名" : fmt::format("引用 &{} 缺少“;”", name));
  }
  pos_ = p + 1;
  return Event{.kind = EventKind::reference, .name = name, .offset = begin};
}

Event Reader::read_markup() {
  const std::size_t begin = pos_;
  const std::string_view rest = text_.substr(begin);
  auto until = [&](std::string_view open, std::string_view close, EventKind kind) -> Event {
    const auto end = text_.find(close, begin + open.size());
    if (end == std::string_view::npos) {
      pos_ = text_.size();
      return make_error(begin, fmt::format("“{}”没有结束的“{}”", open, close));
    }
    pos_ = end + close.size();
    return Event{.kind = kind,
                 .content = text_.substr(begin + open.size(), end - begin - open.size()),
                 .offset = begin};
  };
  if (rest.starts_with("<!--")) return until("<!--", "-->", EventKind::comment);
  if (rest.starts_with("<![CDATA[")) return until("<![CDATA[", "]]>", EventKind::cdata);
  if (rest.starts_with("<?")) {
    Event ev = until("<?", "?>", EventKind::pi);
    if (ev.kind != EventKind::pi) return ev;
    std::size_t p = 0;
    while (p < ev.content.size() && !is_space(ev.content[p])) ++p;
    ev.name = ev.content.substr(0, p);
    ev.content = ev.content.substr(skip_space(ev.content, p));
    if (ev.name == "xml") ev.kind = EventKind::declaration;
    return ev;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Skip an internal subset in brackets; its markup is not read.
    std::size_t p = begin + 9;
    int brackets = 0;
    char quote = 0;
    for (; p < text_.size(); ++p) {
      const char ch = text_[p];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        if (brackets > 0) --brackets;
      } else if (ch == '>' && brackets == 0) {
        break;
      }
    }
    if (p >= text_.size()) {
      pos_ = text_.size();
      return make_error(begin, "文档类型声明没有结束");
    }
    pos_ = p + 1;
    const std::size_t from = std::min(skip_space(text_, begin + 9), p);
    return Event{
        .kind = EventKind::doctype, .content = text_.substr(from, p - from), .offset = begin};
  }
  if (rest.starts_with("<!")) {
    const auto gt = text_.find('>', begin);
    pos_ = gt == std::string_view::npos ? text_.size() : gt + 1;
    return make_error(begin, "无法识别的“<!”标记");
  }
  // A tag: find its ">" outside quoted attribute values.
  char quote = 0;
  std::size_t p = begin + 1;
  for (; p < text_.size(); ++p) {
    const char ch = text_[p];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      break;
    } else if (ch == '<') {
      // A "<" before the tag's end: the tag is broken; go on at that "<".
      pos_ = p;
      return make_error(begin, "标签没有结束就遇到“<”");
    }
  }
  if (p >= text_.size()) {
    pos_ = text_.size();
    return make_error(begin, "标签没有结束");
  }
  pos_ = p + 1;
  return read_tag(begin, p);
}

Event Reader::read_tag(std::size_t begin, std::size_t end_of_tag) {
  std::string_view inner = text_.substr(begin + 1, end_of_tag - begin - 1);
  if (inner.starts_with('/')) {
    inner.remove_prefix(1);
    std::size_t n = 0;
    while (n < inner.size() && !ends_name(inner[n])) ++n;
    const std::string_view name = inner.substr(0, n);
    if (name.empty() || skip_space(inner, n) != inner.size())
      return make_error(begin, "结束标签无效");
    if (dropped_ > 0) {
      --dropped_;
      skipped_ = true;
      return {};
    }
    if (open_.empty())
      return make_error(begin, fmt::format("结束标签 </{}> 没有对应的开始标签", name));
    const std::string_view open = open_.back();
    open_.pop_back();
    if (open != name)
      return make_error(begin, fmt::format("结束标签 </{}> 与开始标签 <{}> 不匹配", name, open));
    return Event{.kind = EventKind::end, .name = name, .offset = begin};
  }
  const bool empty = inner.ends_with('/');
  if (empty) inner.remove_suffix(1);
  std::size_t n = 0;
  while (n < inner.size() && !ends_name(inner[n])) ++n;
  const std::string_view name = inner.substr(0, n);
  if (name.empty() || (n < inner.size() && !is_space(inner[n])))
    return make_error(begin, "标签名无效");
  const std::string_view attrs = inner.substr(n);
  if (empty)
    return Event{.kind = EventKind::empty, .name = name, .content = attrs, .offset = begin};
  if (dropped_ > 0) {
    ++dropped_;
    skipped_ = true;
    return {};
  }
  if (open_.size() >= max_depth_) {
    ++dropped_;
    return make_error(begin, fmt::format("元素嵌套超过 {} 层，标签 <{}> 已忽略", max_depth_, name));
  }
  open_.push_back(name);
  return Event{.kind = EventKind::start, .name = name, .content = attrs, .offset = begin};
}

}  // namespace kovrin::xml
