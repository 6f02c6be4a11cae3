// A small XML pull reader over a text in memory: one event per call, in document order, and it
// goes on after a fault, so a reader of Office parts keeps what stands before and after a
// broken construct.
//
//   kovrin::xml::Reader r(document_xml);
//   for (auto ev = r.next(); ev.kind != kovrin::xml::EventKind::eof; ev = r.next()) {
//     if (ev.kind == kovrin::xml::EventKind::start && kovrin::xml::local_xml_name(ev.name) == "t")
//       ...;
//     for (const auto& attr : ev.attributes()) {   // start and empty events
//       if (!attr) continue;                     // an attribute that does not parse
//       auto value = attr->value();              // references resolved, or an error text
//     }
//   }
//
// What it reports:
// - start, end and empty (self-closing) elements with their qualified names; an empty element is
//   one event, never a start and an end;
// - text exactly as written (never trimmed); a reference inside text is not part of the text
//   but an event of its own (`reference`), so "a &lt; b" gives text "a ", reference "lt",
//   text " b";
// - CDATA sections, comments, the XML declaration, processing instructions and the document
//   type (kept as raw text, never processed: there is no DTD and no entity but the five
//   predefined ones and character references, and a reference to another entity is reported
//   like any other for the caller to skip);
// - `error` for a fault; the next call goes on after the faulty construct. Faults: a tag that
//   does not parse, an end tag that does not match the open element (the open element is
//   closed all the same), an end tag with no open element, a reference without name or
//   without ";", markup that never ends, a start tag deeper than the depth limit (one error
//   for the first such tag; it and every tag nested in it are dropped, and so are their end
//   tags, while their text and other content are reported, so deep content reads flat);
// - `eof` at the end of the text, on every call from then on. Elements left open at the end
//   are not a fault.
// Attributes of a tag are read when asked for: each is its qualified name and its raw value,
// and `value()` resolves the value's references; a value that cannot be resolved is an error
// of that attribute only, and an attribute that does not parse is an error item in the range,
// after which the range goes on with the next attribute.
//
// Events hold views into the text (and the reader's own buffers for error texts): the text
// must outlive the events. Not thread-safe; one reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::xml {

// Elements may nest this deep by default; a tag that would open a deeper level is an error.
inline constexpr std::size_t kDefaultMaxDepth = 1024;

enum class EventKind : std::uint8_t {
  start,
  end,
  empty,
  text,
  cdata,
  comment,
  declaration,  // <?xml ...?>
  pi,           // other processing instructions
  doctype,
  reference,  // &name; or &#NN; or &#xHH;
  eof,
  error,
};

struct Attribute {
  std::string_view name;       // qualified name, as written
  std::string_view raw_value;  // between the quotes, references not resolved

  // The value with the five predefined entities and character references resolved. Any other
  // reference, a reference without ";" or a character reference that names no character is an
  // error text.
  std::expected<std::string, std::string> value() const;
};

// The attributes of one tag, read one after another from the tag's text.
class AttributeRange {
 public:
  using Item = std::expected<Attribute, std::string>;
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Item& operator*() const { return item_; }
    const Item* operator->() const { return &item_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(const iterator& o) const {
      return done_ == o.done_ && (done_ || pos_ == o.pos_);
    }

   private:
    friend class AttributeRange;
    explicit iterator(std::string_view text) : text_(text) { advance(); }
    void advance();
    std::string_view text_{};
    std::size_t pos_ = 0;
    bool done_ = true;
    Item item_{};
  };

  explicit AttributeRange(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return {}; }

 private:
  std::string_view text_;
};

struct Event {
  EventKind kind = EventKind::eof;
  // start, end, empty: the qualified name; reference: the name between "&" and ";" (for
  // character references "#NN" or "#xHH"); pi and declaration: the target.
  std::string_view name{};
  // text, cdata, comment, doctype: the content; pi and declaration: what follows the target;
  // start and empty: the attribute text; error: the error text.
  std::string_view content{};
  std::size_t offset = 0;  // byte offset in the text where the event's construct begins

  // The attributes of a start or empty event (empty for every other event).
  AttributeRange attributes() const {
    return AttributeRange(
        kind == EventKind::start || kind == EventKind::empty ? content : std::string_view{});
  }
  // For a reference event: true for &#NN; and &#xHH;.
  bool is_char_ref() const { return kind == EventKind::reference && name.starts_with('#'); }
  // The UTF-8 text a reference stands for: the character of a character reference, or the
  // character of one of the predefined entities lt, gt, amp, apos and quot. Another entity or a
  // number that is no Unicode scalar value gives an error text.
  std::expected<std::string, std::string> resolve() const;
};

class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

  // The next event. After eof every call gives eof again.
  Event next();

  // Number of elements open at this point (those above the depth limit not counted).
  std::size_t depth() const { return open_.size(); }

 private:
  Event make_error(std::size_t offset, std::string message);
  Event read_markup();
  Event read_reference();
  Event read_tag(std::size_t begin, std::size_t end_of_tag);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<std::string_view> open_;
  std::size_t dropped_ = 0;  // open elements below the depth limit
  bool skipped_ = false;     // the last tag read gives no event
  std::string error_;        // text of the last error event
};

// The local part of a qualified name: what follows the first ":" ("w:t" → "t", "a:b:c" → "b:c",
// "w:" → ""), or the whole name.
std::string_view local_xml_name(std::string_view qualified) noexcept;

// The UTF-8 text a reference name stands for (see Event::resolve).
std::expected<std::string, std::string> resolve_reference(std::string_view name);

}  // namespace kovrin::xml
