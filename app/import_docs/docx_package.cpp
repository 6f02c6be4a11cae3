/*
 * Turns the bytes of a Word package into checked parts and small lookups. The calls build on one
 * another: the sniff looks at the first bytes alone, open_docx_guarded opens the archive and has
 * the guard read every entry once to its end, and the part readers then take that archive. A
 * failed opening or guard becomes an application error with kWordParseCode, while a part that
 * can't be read is just an empty optional. read_text_run works on a reader it shares with its
 * caller, who finds it advanced afterwards.
 */
#include "app/import_docs/docx_package.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/xml/reader.hpp"

namespace kovrin::app {

std::expected<void, AppError> sniff_ooxml_container(std::string_view first_bytes,
                                                    std::string_view code,
                                                    std::string_view extension) {
  const bool pdf = first_bytes.starts_with("%PDF-");
  const bool zip = first_bytes.starts_with(std::string_view("PK\x03\x04", 4));
  // The signature has to be that of a local entry header, so an archive without entries, which
  // begins with PK 05 06, is refused too.
  if (zip && !pdf) return {};
  return std::unexpected(known_code_error(
      code,
      fmt::format(
          "{} 文件内容与扩展名不符（按文件头嗅探不是 ZIP/OOXML 容器），文件可能已损坏或被改名；"
          "若是旧版 .doc/.xls，请在 Office 中另存为对应 x 格式后重试",
          extension)));
}

namespace {

// Which fields of f hold something depends on the fault: value is an entry count, a ratio or a
// number of bytes, and error is filled only for entry_record, entry_name, entry_open and
// entry_read.
std::string guard_failure_detail(const ZipGuardFailure& f) {
  const auto& L = kOfficeZipLimits;
  // There is no default label, so a compiler can warn when a new ZipGuardFault has no text here;
  // the return after the switch serves values outside the enumerators.
  switch (f.fault) {
    case ZipGuardFault::too_many_entries:
      return fmt::format("docx 内 zip entry 数 {} 超上限 {}，出于安全考虑拒绝解析（zip bomb 防护）",
                         f.value, L.max_entries);
    case ZipGuardFault::entry_record:
      return fmt::format("读 zip entry #{} 元数据失败：{}", f.index, f.error);
    case ZipGuardFault::entry_declared:
      return fmt::format(
          "docx entry `{}` CD 声明未压缩 {} MiB > 单 entry 上限 {} "
          "MiB，出于安全考虑拒绝解析（zip "
          "bomb 防护）",
          f.name, whole_mib(f.declared), whole_mib(L.max_entry_declared));
    case ZipGuardFault::ratio:
      return fmt::format(
          "docx entry `{}` 压缩比 {}:1 > 上限 {}:1（疑似 zip bomb），出于安全考虑拒绝解析", f.name,
          f.value, L.max_ratio);
    case ZipGuardFault::declared_total:
      return fmt::format(
          "docx 累计 CD 声明未压缩 {} MiB > 上限 {} MiB，出于安全考虑拒绝解析（zip bomb 防护）",
          whole_mib(f.value), whole_mib(L.max_total_declared));
    case ZipGuardFault::entry_name:
      return fmt::format("读 zip entry 名称失败：{}", f.error);
    case ZipGuardFault::entry_open:
      return fmt::format("解压 zip entry `{}` 失败：{}", f.name, f.error);
    case ZipGuardFault::entry_real:
      return fmt::format(
          "docx entry `{}` 实际解压 >{} MiB > 单 entry 上限 {} MiB（CD 声明 {}，疑似 CD "
          "撒谎的 "
          "zip bomb），出于安全考虑拒绝解析",
          f.name, whole_mib(f.value), whole_mib(L.max_entry_real), size_text(f.declared));
    case ZipGuardFault::real_total:
      return fmt::format(
          "docx 累计实际解压 {} MiB > 全 archive 上限 {} MiB（当前 entry "
          "`{}`），出于安全考虑拒绝解析"
          "（zip bomb 防护）",
          whole_mib(f.value), whole_mib(L.max_total_real), f.name);
    case ZipGuardFault::past_declared:
      return fmt::format(
          "docx entry `{}` 实际解压超过 CD 声明 {}（疑似 CD 撒谎的 zip "
          "bomb），出于安全考虑拒绝解析",
          f.name, size_text(f.declared));
    case ZipGuardFault::entry_read:
      return fmt::format("读 zip entry `{}` 解压流失败：{}", f.name, f.error);
  }
  return f.error;
}

}  // namespace

AppError docx_guard_failure_error(const ZipGuardFailure& failure) {
  return known_code_error(kWordParseCode, guard_failure_detail(failure));
}

std::expected<ZipArchive, AppError> open_docx_guarded(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive)
    return std::unexpected(known_code_error(
        kWordParseCode,
        fmt::format("不是有效的 .docx（zip 打开失败）：{}，建议在 Word 中另存为后重试",
                    archive.error())));
  // The limits are applied before a caller can hold the archive, because read_docx_entry_bytes and
  // read_docx_part_text set none of their own.
  if (auto ok = guard_zip_archive(*archive, kOfficeZipLimits); !ok)
    return std::unexpected(docx_guard_failure_error(ok.error()));
  // The archive is an lvalue inside the expected, so without the move this would ask for a copy.
  return std::move(*archive);
}

std::expected<void, AppError> read_docx_entries_guarded(std::string_view bytes) {
  auto archive = open_docx_guarded(bytes);
  if (!archive) return std::unexpected(std::move(archive.error()));
  return {};
}

std::optional<std::string> read_docx_entry_bytes(const ZipArchive& archive, std::string_view name) {
  return archive.read(name);
}

std::optional<std::string> read_docx_part_text(const ZipArchive& archive, std::string_view name) {
  return archive.read_text(name);
}

DocxRelationships parse_docx_relationships(std::string_view rels_xml) {
  DocxRelationships map;
  xml::Reader reader(rels_xml);
  for (;;) {
    const xml::Event ev = reader.next();
    if (ev.kind == xml::EventKind::eof || ev.kind == xml::EventKind::error) break;
    if (ev.kind != xml::EventKind::start && ev.kind != xml::EventKind::empty) continue;
    if (xml::local_xml_name(ev.name) != "Relationship") continue;
    // Declared inside the loop so that an Id or Target can't carry over from the element before.
    std::optional<std::string> id;
    std::optional<std::string> target;
    bool image = false;
    for (const auto& attr : ev.attributes()) {
      if (!attr) continue;
      const std::string_view local = xml::local_xml_name(attr->name);
      if (local == "Id") {
        auto v = attr->value();
        // A repeated attribute replaces the earlier one even when its value can't be decoded; id
        // is then empty and the relationship is dropped.
        id = v ? std::optional(std::move(*v)) : std::nullopt;
      } else if (local == "Target") {
        auto v = attr->value();
        target = v ? std::optional(std::move(*v)) : std::nullopt;
      } else if (local == "Type") {
        auto v = attr->value();
        // The substring test accepts the full relationship URI as well as a bare "image". A value
        // that can't be decoded sets the flag back to false.
        image = v && v->find("image") != std::string::npos;
      }
    }
    if (!image || !id || !target) continue;
    // Either slash separates: media/image1.png gives image1.png, media\a.png gives a.png, and a
    // target with neither is kept whole.
    const auto sep = target->find_last_of("/\\");
    // With a repeated Id the last relationship wins.
    map.insert_or_assign(std::move(*id),
                         sep == std::string::npos ? std::move(*target) : target->substr(sep + 1));
  }
  return map;
}

std::vector<std::string> list_docx_media(const ZipArchive& archive) {
  constexpr std::string_view kPrefix = "word/media/";
  std::vector<std::string> names;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto st = archive.stat(i);
    if (!st || !st->has_name) continue;
    const std::string& name = st->name;
    // The size test drops the entry of the folder itself, whose remaining name would be empty.
    if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) continue;
    std::string rest = name.substr(kPrefix.size());
    if (rest.find('/') != std::string::npos) continue;
    names.push_back(std::move(rest));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Consumes the end tag t as well, so the caller's next event is what follows the element. Error
// events fall into the default branch and reading goes on; only that end tag or the end of input
// leaves the loop.
std::string read_text_run(xml::Reader& reader) {
  std::string text;
  for (;;) {
    const xml::Event ev = reader.next();
    switch (ev.kind) {
      case xml::EventKind::eof:
        return text;
      case xml::EventKind::end:
        if (xml::local_xml_name(ev.name) == "t") return text;
        break;
      case xml::EventKind::text:
        text += ev.content;
        break;
      case xml::EventKind::reference: {
        // A reference that can't be resolved costs only itself: the text on both sides is kept and
        // a warning is logged, worded by whether it was numeric or named.
        auto ch = ev.resolve();
        if (ch) {
          text += *ch;
        } else if (ev.is_char_ref()) {
          log_warn(kWordLogTarget,
                   fmt::format("[import word] 数字字符引用解析失败，已跳过：{}", ch.error()));
        } else {
          log_warn(
              kWordLogTarget,
              "[import word] 未识别的实体引用，已跳过（非 XML 预定义实体，docx 正文不应含内部 DTD "
              "自定义实体）",
              {{"entity", ev.name}});
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace kovrin::app
