/*
 * Opens an .xlsx package from memory or from a file and reads one worksheet at a time into its
 * used rectangle of typed cells. Opening checks the size, the first bytes and the archive's limits
 * before any part is parsed, then loads the shared strings and ties each sheet name to its part
 * through the relationships. Reading a sheet collects the cells that have a value and stops once
 * the rectangle or the shown text passes its limit; the dense grid is allocated only after that
 * pass. The open workbook keeps the archive's bytes and the shared strings, so sheets can be read
 * later and in any order.
 */
#include "app/import_xlsx/xlsx_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "app/import_docs/docx_package.hpp"
#include "app/import_docs/zip_guard.hpp"
#include "base/file_door.hpp"
#include "base/unique_fd.hpp"
#include "base/xml/reader.hpp"

namespace kovrin::app {

namespace {

using xml::EventKind;
constexpr std::string_view kCode = kExcelMapCode;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string guard_failure_detail(const ZipGuardFailure& f) {
  const auto& L = kOfficeZipLimits;
  switch (f.fault) {
    case ZipGuardFault::too_many_entries:
      return fmt::format("Excel 内 zip entry 数 {} 超上限 {}，出于安全考虑拒绝解析", f.value,
                         L.max_entries);
    case ZipGuardFault::entry_record:
      return fmt::format("读 zip entry #{} 元数据失败：{}", f.index, f.error);
    case ZipGuardFault::entry_declared:
      return fmt::format(
          "Excel entry `{}` CD 声明未压缩 {} MiB > 单 entry 上限 {} MiB，出于安全考虑拒绝解析",
          f.name, whole_mib(f.declared), whole_mib(L.max_entry_declared));
    case ZipGuardFault::ratio:
      return fmt::format(
          "Excel entry `{}` 压缩比 {}:1 > 上限 {}:1（疑似 zip bomb），出于安全考虑拒绝解析", f.name,
          f.value, L.max_ratio);
    case ZipGuardFault::declared_total:
      return fmt::format("Excel 累计 CD 声明未压缩 {} MiB > 上限 {} MiB，出于安全考虑拒绝解析",
                         whole_mib(f.declared_total), whole_mib(L.max_total_declared));
    case ZipGuardFault::entry_name:
      return fmt::format("读 zip entry 名称失败：{}", f.error);
    case ZipGuardFault::entry_open:
      return fmt::format("解压 zip entry `{}` 失败：{}", f.name, f.error);
    case ZipGuardFault::entry_real:
      return fmt::format(
          "Excel entry `{}` 实际解压 >{} MiB > 单 entry 上限 {} MiB（CD 声明 {} MiB，疑似 CD "
          "撒谎的 zip bomb），出于安全考虑拒绝解析",
          f.name, whole_mib(f.value), whole_mib(L.max_entry_real), whole_mib(f.declared));
    case ZipGuardFault::real_total:
      return fmt::format(
          "Excel 累计实际解压 {} MiB > 全 archive 上限 {} MiB（当前 entry `{}`，CD 声明累计 {} "
          "MiB，疑似跨 entry CD 撒谎的 zip bomb），出于安全考虑拒绝解析",
          whole_mib(f.value), whole_mib(L.max_total_real), f.name, whole_mib(f.declared_total));
    case ZipGuardFault::past_declared:
      return fmt::format(
          "Excel entry `{}` 实际解压超过 CD 声明 {} MiB（疑似 CD 撒谎的 zip "
          "bomb），出于安全考虑"
          "拒绝解析",
          f.name, whole_mib(f.declared));
    case ZipGuardFault::entry_read:
      return fmt::format("读 zip entry `{}` 解压流失败：{}", f.name, f.error);
  }
  // Reached only for a value that no case names.
  return "zip 结构损坏或非 xlsx";
}

// The value of the attribute whose local name is `local` (references resolved), or none.
std::optional<std::string> attribute(const xml::Event& ev, std::string_view local) {
  for (const auto& attr : ev.attributes()) {
    // An attribute that did not parse, or whose value does not resolve below, is passed over
    // instead of failing the read.
    if (!attr || xml::local_xml_name(attr->name) != local) continue;
    auto value = attr->value();
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

// The relationship id of a `sheet` element: the attribute `id` in the relationships namespace,
// which is written with a prefix (`r:id`), never bare.
std::optional<std::string> relationship_id(const xml::Event& ev) {
  for (const auto& attr : ev.attributes()) {
    // The full name rules out a bare `id`; `sheetId` falls out because its local name is not `id`.
    if (!attr || attr->name == "id" || xml::local_xml_name(attr->name) != "id") continue;
    auto value = attr->value();
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

// Appends the character data of one event (text, CDATA, a resolvable reference).
void append_text(const xml::Event& ev, std::string& out) {
  if (ev.kind == EventKind::text || ev.kind == EventKind::cdata) {
    out += ev.content;
  } else if (ev.kind == EventKind::reference) {
    // A reference that does not resolve adds nothing, and the text around it is kept.
    if (auto r = ev.resolve()) out += *r;
  }
}

// The text of the element just opened, up to its end: the `t` elements of a string item, or the
// whole content of a `v`. Phonetic runs (`rPh`) are left out of a string item.
std::string string_item_text(xml::Reader& r, bool only_t_elements) {
  std::string out;
  // The start event is already consumed, so this depth counts the open element, and the end event
  // that takes the reader below it is the element's own. That end is consumed here, so callers
  // don't see it.
  const std::size_t depth = r.depth();
  int in_t = 0;
  int in_phonetic = 0;
  for (auto ev = r.next(); ev.kind != EventKind::eof; ev = r.next()) {
    if (ev.kind == EventKind::end && r.depth() < depth) break;
    const auto local = xml::local_xml_name(ev.name);
    if (ev.kind == EventKind::start) {
      if (local == "t") ++in_t;
      if (local == "rPh") ++in_phonetic;
    } else if (ev.kind == EventKind::end) {
      if (local == "t" && in_t > 0) --in_t;
      if (local == "rPh" && in_phonetic > 0) --in_phonetic;
    } else if ((!only_t_elements || in_t > 0) && in_phonetic == 0) {
      // For a string item with a `t` of "a", a `rPh` whose `t` is "b", and a last `t` of "c", the
      // result is "ac". White space between the elements is dropped too, since it lies outside any
      // `t`.
      append_text(ev, out);
    }
  }
  return out;
}

using SharedStrings = std::vector<std::shared_ptr<const std::string>>;

// Builds the table that cells of type `s` index by position. Each string sits behind a shared
// pointer, so the cells showing it can refer to one copy.
SharedStrings parse_shared_strings(std::string_view text) {
  SharedStrings out;
  const auto none = std::make_shared<const std::string>();
  xml::Reader r(text);
  for (auto ev = r.next(); ev.kind != EventKind::eof; ev = r.next()) {
    if (xml::local_xml_name(ev.name) != "si") continue;
    if (ev.kind == EventKind::start)
      out.push_back(std::make_shared<const std::string>(string_item_text(r, true)));
    // An empty item must still take a slot, or each later index would point one string too far.
    if (ev.kind == EventKind::empty) out.push_back(none);
  }
  return out;
}

struct Relationship {
  std::string id;
  std::string type;
  std::string target;
};

std::vector<Relationship> parse_relationships(std::string_view text) {
  std::vector<Relationship> out;
  xml::Reader r(text);
  for (auto ev = r.next(); ev.kind != EventKind::eof; ev = r.next()) {
    if ((ev.kind != EventKind::start && ev.kind != EventKind::empty) ||
        xml::local_xml_name(ev.name) != "Relationship")
      continue;
    // A missing attribute becomes an empty string; an entry without a type then matches no type_is
    // check.
    out.push_back({attribute(ev, "Id").value_or(""), attribute(ev, "Type").value_or(""),
                   attribute(ev, "Target").value_or("")});
  }
  return out;
}

// A relationship target as a part name: absolute targets ("/xl/x.xml") from the package root,
// others relative to the folder of the part that holds the relationship; "." and ".." resolved.
std::string resolve_target(std::string_view base_folder, std::string_view target) {
  // With the base "xl/", "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "../a.xml"
  // gives "a.xml". The base must end in a slash, since the two are simply joined.
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_folder) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the
      // package root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Keeps the trailing slash that resolve_target needs: "xl/workbook.xml" gives "xl/", and a part at
// the root gives an empty string.
std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Names the part that holds the relationships of `part`: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : part.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, file);
}

// Compares only the last segment of the type URI, so the transitional and the strict forms both
// match. The slash keeps a longer word with the same ending from matching.
bool type_is(std::string_view type, std::string_view last) {
  return type.ends_with(std::string("/") + std::string(last));
}

// "B12" as 0-based (row, column); none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view ref) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    // Base 26 with A as 1, not 0: "AB" is 1 * 26 + 2 = 28, so column 27 counted from 0.
    col = col * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    // Tested after each letter, so a long run of letters is refused before `col` can overflow.
    // "XFD" gives 16384 and still passes.
    if (col > 16'384) return std::nullopt;
    ++i;
  }
  // Both parts are required: "12" has no letters and "B" has no digits.
  if (i == 0 || i == ref.size()) return std::nullopt;
  std::uint64_t row = 0;
  for (std::size_t j = i; j < ref.size(); ++j) {
    if (ref[j] < '0' || ref[j] > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(ref[j] - '0');
    if (row > 1'048'576) return std::nullopt;
  }
  // Rows are written from 1, and a 0 would wrap around in the subtraction below.
  if (row == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::optional<std::uint32_t> parse_row_number(std::string_view text) {
  std::uint32_t row = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), row);
  // The whole text must be digits within the sheet's rows: "12" gives 11, while "12a", "0" and an
  // empty text give none.
  if (ec != std::errc() || p != text.data() + text.size() || row == 0 || row > 1'048'576)
    return std::nullopt;
  return row - 1;
}

WorksheetCell error_cell(std::string_view text) {
  static const std::pair<std::string_view, CellError> kErrors[] = {
      {"#DIV/0!", CellError::Div0},      {"#N/A", CellError::NotAvailable},
      {"#NAME?", CellError::Name},       {"#NULL!", CellError::Null},
      {"#NUM!", CellError::Num},         {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value},     {"#GETTING_DATA", CellError::GettingData},
      {"#DATA!", CellError::GettingData}};
  for (const auto& [t, e] : kErrors)
    if (t == text) return e;
  return std::string(text);  // an error this reader does not know keeps its text
}

// Text that is not wholly a number, or is out of range for a double, stays as text, so "12abc"
// still shows what the file holds.
WorksheetCell number_cell(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && p == text.data() + text.size()) return v;
  return std::string(text);
}

// The bytes of the text a cell shows before trimming (for an error code, the longest code's): a
// number in its fixed notation, which for "1e300" is 301 bytes though the part spells it in five.
struct ShownBytes {
  std::uint64_t operator()(CellEmpty) const { return 0; }
  std::uint64_t operator()(std::int64_t v) const {
    // Room enough: the longest 64-bit integer takes 20 characters with its sign.
    char buf[24];
    return static_cast<std::uint64_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
  std::uint64_t operator()(double v) const {
    // The shortest fixed form of a finite double fits: 5e-324 takes 326 characters, the "0.", 323
    // zeros and the 5.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return r.ec == std::errc() ? static_cast<std::uint64_t>(r.ptr - buf) : sizeof buf;
  }
  std::uint64_t operator()(const std::string& v) const { return v.size(); }
  std::uint64_t operator()(bool v) const { return v ? 4 : 5; }
  std::uint64_t operator()(const CellDateTime& v) const { return (*this)(v.serial); }
  std::uint64_t operator()(const CellDateTimeIso& v) const { return v.text.size(); }
  std::uint64_t operator()(const CellDurationIso& v) const { return v.text.size(); }
  std::uint64_t operator()(CellError) const { return 7; }
  std::uint64_t operator()(const CellSharedText& v) const { return v.text ? v.text->size() : 0; }
};

// A cell with a value at its absolute position in the sheet, held in document order until the
// rectangle is known.
struct SparseCell {
  std::uint32_t row;
  std::uint32_t col;
  WorksheetCell value;
};

}  // namespace

// The state behind an open workbook. `names` and `parts` run in parallel, one entry for each
// `sheet` element in workbook order, and `first_of` holds indexes into both.
struct XlsxWorkbook::Impl {
  // Declared before `archive`, so it is destroyed after it. Being on the heap, the string keeps
  // its address when the pointer moves.
  std::unique_ptr<std::string> bytes;  // the archive reads from these
  std::optional<ZipArchive> archive;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> parts;  // the worksheet part of each sheet, if any
  std::map<std::string, std::size_t, std::less<>> first_of;  // the first sheet of each name
  SharedStrings shared_strings;

  std::expected<SheetRange, SheetReadError> read(std::string_view sheet_name,
                                                 std::string_view part) const;
};

// Makes a single pass over the part, widening the rectangle with each cell that has a value, then
// lays those cells into a row-major grid. Positions come from the `r` attributes where they parse
// and otherwise continue from the previous row or cell.
std::expected<SheetRange, SheetReadError> XlsxWorkbook::Impl::read(std::string_view sheet_name,
                                                                   std::string_view part) const {
  auto text = archive->read(part);
  if (!text)
    return std::unexpected(
        SheetReadError{false, fmt::format("缺少工作表部件 {}", part), std::nullopt});

  std::vector<SparseCell> cells;
  std::uint32_t min_row = 0, max_row = 0, min_col = 0, max_col = 0;
  bool any = false;
  std::uint64_t shown = 0;  // the bytes of text the cells seen show
  // Both counters start one before the first position, so a first row or cell without a usable `r`
  // lands on 0 through the increment; hence the signed type.
  std::int64_t row = -1;    // the current row, 0-based
  std::int64_t col = -1;    // the column of the previous cell in this row

  xml::Reader r(*text);
  bool in_sheet_data = false;
  for (auto ev = r.next(); ev.kind != EventKind::eof; ev = r.next()) {
    const auto local = xml::local_xml_name(ev.name);
    if (local == "sheetData") {
      // Only a start event opens the section; its end, or an empty `sheetData`, closes it, so
      // cells elsewhere in the part are ignored.
      in_sheet_data = ev.kind == EventKind::start;
      continue;
    }
    if (!in_sheet_data) continue;
    if (local == "row" && (ev.kind == EventKind::start || ev.kind == EventKind::empty)) {
      auto number = attribute(ev, "r");
      auto parsed = number ? parse_row_number(*number) : std::nullopt;
      // A row without a usable number follows the one before it: after row 5 comes row 6.
      row = parsed ? std::int64_t{*parsed} : row + 1;
      col = -1;
      continue;
    }
    if (local != "c" || (ev.kind != EventKind::start && ev.kind != EventKind::empty)) continue;

    if (row < 0) row = 0;  // a cell outside any row element
    const auto ref = attribute(ev, "r");
    const auto pos = ref ? parse_cell_ref(*ref) : std::nullopt;
    // The cell's own reference wins over the row element, and later cells without one continue
    // from it: after C5 comes D5.
    if (pos) {
      row = pos->first;
      col = pos->second;
    } else {
      ++col;
    }
    // Skipped only after the position has moved, so a cell without a value still pushes an
    // unnumbered neighbour one column to the right.
    if (ev.kind == EventKind::empty) continue;  // no value

    const std::string type = attribute(ev, "t").value_or("n");
    std::optional<std::string> v;
    std::optional<std::string> inline_text;
    // Same depth rule as in string_item_text: the loop ends at this cell's own end event, leaving
    // the outer loop at the next sibling.
    const std::size_t depth = r.depth();
    for (auto in = r.next(); in.kind != EventKind::eof; in = r.next()) {
      if (in.kind == EventKind::end && r.depth() < depth) break;
      // An empty-element `v` is no start event and leaves the cell without a value, while a `v`
      // opened and closed around nothing gives an empty string, which counts as a value.
      if (in.kind != EventKind::start) continue;
      const auto name = xml::local_xml_name(in.name);
      if (name == "v") v = string_item_text(r, false);
      if (name == "is") inline_text = string_item_text(r, true);
    }

    std::optional<WorksheetCell> value;
    // An inline string is taken from `is` alone; a `v` beside it is ignored.
    if (type == "inlineStr") {
      if (inline_text) value = std::move(*inline_text);
    } else if (v) {
      if (type == "s") {
        std::size_t index = 0;
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), index);
        // The index must be a whole number inside the table. With three shared strings "2" finds
        // the last one, and "3" leaves the cell without a value.
        if (ec == std::errc() && p == v->data() + v->size() && index < shared_strings.size())
          value = CellSharedText{shared_strings[index]};
      } else if (type == "str") {
        value = std::move(*v);
      } else if (type == "b") {
        value = *v == "1" || *v == "true";
      } else if (type == "e") {
        value = error_cell(*v);
      } else if (type == "d") {
        // The ISO text is kept as written and is not parsed or checked here.
        value = CellDateTimeIso{std::move(*v)};
      } else {
        // Takes type `n`, the default, and also each type not named above.
        value = number_cell(*v);
      }
    }
    // Left out before the corners and the text count change, so a cell without a value does not
    // stretch the rectangle.
    if (!value) continue;

    const auto rr = static_cast<std::uint32_t>(row);
    const auto cc = static_cast<std::uint32_t>(col);
    if (!any) {
      // The first cell sets all four corners; starting from the zeros would stretch each rectangle
      // to A1.
      min_row = max_row = rr;
      min_col = max_col = cc;
      any = true;
    } else {
      min_row = std::min(min_row, rr);
      max_row = std::max(max_row, rr);
      min_col = std::min(min_col, cc);
      max_col = std::max(max_col, cc);
    }
    // Checked for each cell, because two cells are enough for a huge grid: A1 and XFD1048576 span
    // 17179869184 positions. The rectangle only grows, so stopping early refuses nothing that a
    // full pass would accept.
    const std::uint64_t box =
        (std::uint64_t{max_row} - min_row + 1) * (std::uint64_t{max_col} - min_col + 1);
    // The two limit refusals carry a finished AppError and an empty text; a missing part or sheet
    // name carries a text and no AppError.
    if (box > kMaxSheetCells)
      return std::unexpected(SheetReadError{true, {}, sheet_cell_limit_error(sheet_name, box)});
    // A shared string counts once for each cell that shows it, though it is stored once: a 100 KiB
    // string passes the limit at its 656th cell.
    shown += std::visit(ShownBytes{}, *value);
    if (shown > kMaxSheetTextBytes)
      return std::unexpected(SheetReadError{true, {}, sheet_text_limit_error(sheet_name, shown)});
    cells.push_back({rr, cc, std::move(*value)});
  }

  SheetRange range;
  if (!any) return range;
  range.empty = false;
  range.first_row = min_row;
  range.last_row = max_row;
  range.first_col = min_col;
  range.last_col = max_col;
  const std::size_t width = std::size_t{max_col} - min_col + 1;
  // The limit check in the loop has already bounded this allocation to kMaxSheetCells entries.
  // Positions that no cell fills keep the default value.
  range.cells.resize((std::size_t{max_row} - min_row + 1) * width);
  // With the rectangle starting at C5 and width 2, D6 goes to (5 - 4) * 2 + (3 - 2) = 3. When two
  // cells name the same position, the later one in the document overwrites the earlier.
  for (auto& c : cells)
    range.cells[(c.row - min_row) * width + (c.col - min_col)] = std::move(c.value);
  return range;
}

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying the unique_ptr needs the complete Impl.
// A moved-from workbook has no Impl, so the accessors must not be called on it.
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

const std::vector<std::string>& XlsxWorkbook::sheet_names() const { return impl_->names; }
const std::string& XlsxWorkbook::bytes() const { return *impl_->bytes; }

// Returns an empty view both for an unknown name and for a sheet without a worksheet part. The
// view points into the workbook's own state and must not outlive it.
std::string_view XlsxWorkbook::sheet_part(std::string_view name) const {
  const auto found = impl_->first_of.find(name);
  if (found == impl_->first_of.end() || !impl_->parts[found->second]) return {};
  return *impl_->parts[found->second];
}

// An unknown name is an error, whereas a known sheet without a worksheet part reads as an empty
// range. For a repeated name this is the first sheet that bears it.
std::expected<SheetRange, SheetReadError> XlsxWorkbook::read_sheet(std::string_view name) const {
  const auto found = impl_->first_of.find(name);
  if (found == impl_->first_of.end())
    return std::unexpected(
        SheetReadError{false, fmt::format("工作簿中没有名为 {} 的 sheet", name), std::nullopt});
  const auto& part = impl_->parts[found->second];
  if (!part) return SheetRange{};  // a chart sheet or another kind of sheet
  return impl_->read(name, *part);
}

// Goes from cheap checks to costly ones: size, first four bytes, archive structure, archive
// limits, and only then the XML parts. Takes the bytes over, since the returned workbook goes on
// reading from them.
std::expected<XlsxWorkbook, AppError> open_excel_workbook(std::string bytes) {
  if (bytes.size() > kMaxWorkbookBytes) return std::unexpected(workbook_size_error(bytes.size()));
  if (auto ok = sniff_ooxml_container(std::string_view(bytes).substr(0, 4), kCode, ".xlsx"); !ok)
    return std::unexpected(ok.error());

  auto impl = std::make_unique<XlsxWorkbook::Impl>();
  // The bytes must be in their final place before the archive is opened on them.
  impl->bytes = std::make_unique<std::string>(std::move(bytes));
  auto archive = ZipArchive::open(*impl->bytes);
  if (!archive)
    return std::unexpected(
        excel_map_error(fmt::format("zip 结构损坏或非 xlsx：{}", archive.error())));
  // Has to pass before the first read of a part, because each read below unpacks that part into
  // memory.
  if (auto ok = guard_zip_archive(*archive, kOfficeZipLimits); !ok)
    return std::unexpected(excel_map_error(guard_failure_detail(ok.error())));
  impl->archive = std::move(*archive);
  const ZipArchive& zip = *impl->archive;

  auto cannot_open = [](std::string_view why) {
    return std::unexpected(
        excel_map_error(fmt::format("打开 Excel 失败（文件损坏或格式不支持）：{}", why)));
  };

  // The usual location serves when the root relationships are absent or name no office document;
  // if several do, the last one counts.
  std::string workbook_part = "xl/workbook.xml";
  if (auto root_rels = zip.read("_rels/.rels")) {
    for (const auto& rel : parse_relationships(*root_rels))
      if (type_is(rel.type, "officeDocument")) workbook_part = resolve_target("", rel.target);
  }
  auto workbook = zip.read(workbook_part);
  if (!workbook) return cannot_open(fmt::format("缺少工作簿部件 {}", workbook_part));

  std::vector<Relationship> rels;
  if (auto text = zip.read(rels_of(workbook_part))) rels = parse_relationships(*text);
  // Targets in the workbook's relationships are relative to this folder, not to the package root.
  const std::string base = folder_of(workbook_part);

  std::string shared_part = base + "sharedStrings.xml";
  for (const auto& rel : rels)
    if (type_is(rel.type, "sharedStrings")) shared_part = resolve_target(base, rel.target);
  // Shared strings are optional: without the part the table stays empty, and cells of type `s`
  // read as having no value.
  if (auto shared = zip.read(shared_part)) impl->shared_strings = parse_shared_strings(*shared);

  // The worksheet target of each relationship id (the last one when an id repeats), so that
  // resolving a sheet costs a lookup however many sheets and relationships the workbook has.
  std::map<std::string, const Relationship*, std::less<>> worksheet_rels;
  // The map points into `rels`, which must stay unchanged while sheets are being resolved.
  for (const auto& rel : rels)
    if (type_is(rel.type, "worksheet")) worksheet_rels[rel.id] = &rel;

  xml::Reader r(*workbook);
  for (auto ev = r.next(); ev.kind != EventKind::eof; ev = r.next()) {
    if ((ev.kind != EventKind::start && ev.kind != EventKind::empty) ||
        xml::local_xml_name(ev.name) != "sheet")
      continue;
    auto name = attribute(ev, "name");
    if (!name) return cannot_open("工作表缺少名称");
    std::optional<std::string> part;
    // A sheet whose id is missing or leads to no worksheet is still listed, with no part. Only a
    // missing name fails the whole workbook.
    if (auto id = relationship_id(ev)) {
      if (auto rel = worksheet_rels.find(*id); rel != worksheet_rels.end())
        part = resolve_target(base, rel->second->target);
    }
    // Runs before the pushes: the current size is the index this sheet is about to get, and the
    // name has not been moved away yet.
    impl->first_of.emplace(*name, impl->names.size());  // a repeated name keeps its first sheet
    impl->names.push_back(std::move(*name));
    impl->parts.push_back(std::move(part));
  }
  return XlsxWorkbook(std::move(impl));
}

// Refuses by metadata size and by the first bytes before loading the file, then hands the bytes to
// open_excel_workbook, which repeats both checks on what was really read.
std::expected<XlsxWorkbook, AppError> open_excel_workbook_file(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return std::unexpected(
        excel_map_error(fmt::format("读 {} 元数据失败：{}", p, errno_text(errno))));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxWorkbookBytes) return std::unexpected(workbook_size_error(size));

  // A file the teacher picked: a link is followed to it, a database is never read (and said
  // to be one).
  auto opened = open_file(p, O_RDONLY, {.links = Links::follow});
  if (!opened) {
    const FileOpenError& e = opened.error();
    // A failure without an errno value is shown as EINVAL, since the text for 0 would read like
    // success.
    const std::string why = e.kind == FileOpenError::Kind::database
                                ? e.message
                                : errno_text(e.err != 0 ? e.err : EINVAL);
    return std::unexpected(excel_map_error(fmt::format("打开 {} 失败：{}", p, why)));
  }
  const UniqueFd file = std::move(*opened);
  const int fd = file.get();

  char head[4];
  const ssize_t got = ::read(fd, head, sizeof head);
  if (got < 0)
    return std::unexpected(
        excel_map_error(fmt::format("读 {} 首部失败：{}", p, errno_text(errno))));
  // Back to the start, or the loop below would miss the bytes just read and the archive would lack
  // its beginning.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected(excel_map_error(fmt::format("回卷 {} 失败：{}", p, errno_text(errno))));
  if (auto ok = sniff_ooxml_container(std::string_view(head, static_cast<std::size_t>(got)), kCode,
                                      ".xlsx");
      !ok)
    return std::unexpected(ok.error());

  // Read through the open file up to one byte past the limit, so that a file that grew after
  // its metadata was read is still refused by size.
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(excel_map_error(fmt::format("读 {} 失败：{}", p, errno_text(errno))));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Stops after the chunk that crosses the limit, which bounds the memory used for a growing
    // file; the size check in open_excel_workbook then refuses it.
    if (bytes.size() > kMaxWorkbookBytes) break;
  }
  return open_excel_workbook(std::move(bytes));
}

}  // namespace kovrin::app
