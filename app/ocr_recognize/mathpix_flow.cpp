/*
 * Recognises a document through Mathpix, which is sent one image per request. A PDF is first
 * rendered to page images by pdftoppm in a private temporary folder, while any other file is sent
 * as a single page. The pages then go out one after another in page order, and their texts are
 * gathered into one result. The entry point at the end wraps this work so that each error leaves
 * through the key scrubber.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/ocr_recognize/error_scrub.hpp"
#include "app/ocr_recognize/ocr_recognize.hpp"
#include "app/ocr_recognize/service_base.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Provider errors cover missing or malformed credentials and errors Mathpix reports in its reply;
// the other helper is for local files, the rendering tool and replies that cannot be read.
OcrError provider(std::string m) { return {OcrErrorKind::Provider, std::move(m)}; }
OcrError failed(std::string m) { return {OcrErrorKind::Failed, std::move(m)}; }

// Lowercases ASCII letters only: "/a/scan.PDF" gives "pdf". A name whose only dot comes first,
// such as ".pdf", has no extension, while "scan." has an empty one. The name ".." needs its own
// check because its last dot is not at position 0.
std::optional<std::string> extension_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = last.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return ext;
}

// The temporary folder of one call's page images, removed with its content on every way out.
class PageFolder {
 public:
  PageFolder() = default;
  // A copy would remove the folder while the other object still uses it.
  PageFolder(const PageFolder&) = delete;
  PageFolder& operator=(const PageFolder&) = delete;
  ~PageFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Created by this call alone and readable by the user alone: a folder of the same name that
  // someone else planted in the shared temporary folder is never used.
  std::expected<void, std::string> create(const fs::path& path) {
    // mkdir fails if the name exists already, even as a symbolic link. The path is stored only
    // after success, so the destructor never deletes a folder this object did not create.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(std::strerror(errno));
    path_ = path;
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct PageImage {
  std::uint64_t page = 0;
  fs::path path;
};

// The page number of a rasteriser file name "page-<digits>.png" ("+" and leading zeros allowed).
std::optional<std::uint64_t> page_number(const std::string& name) {
  if (!name.starts_with("page-") || !name.ends_with(".png")) return std::nullopt;
  std::string_view digits(name);
  // Drops the 5 characters of "page-" and the 4 of ".png": "page-03.png" has 11, which leaves 2,
  // "03", read as 3. The two checks above guarantee at least 9 characters, so the subtraction
  // cannot wrap.
  digits = digits.substr(5, digits.size() - 9);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be digits and fit 64 bits; "page-3a.png" is turned down.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string base64(std::string_view bytes) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte. For 5 bytes the buffer holds 9, the call returns 8, and the resize
  // cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Goes by the file name alone; an unknown or absent extension is declared as PNG, which is also
// what the rendered pages are.
std::string media_type(const fs::path& path) {
  const auto ext = extension_of(path.string());
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

// The two formats asked for are the members the reply is searched for, so a change here needs one
// there too.
std::string latex_request_body(const std::string& src) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("formats");
  w.begin_array();
  w.string("text");
  w.string("latex_simplified");
  w.end_array();
  w.key("ocr");
  w.begin_array();
  w.string("math");
  w.string("text");
  w.end_array();
  w.key("src");
  w.string(src);
  w.end_object();
  return out;
}

// Builds its errors without regard to the key they may quote, so it should be called only through
// the wrapper below. The first failing page ends the call, and the texts of earlier pages are
// dropped with it.
std::expected<OcrDocumentResult, OcrError> recognize_unscrubbed(
    const OcrProviderConfig& config, const OcrDocumentInput& input,
    const std::optional<std::string>& api_key, const OcrRecognizeHooks& hooks) {
  const std::string base = config.base_url ? *config.base_url : mathpix_base_url();
  if (!api_key)
    return std::unexpected(provider("Mathpix 需要 API key（app_id:app_key），请在设置中配置"));
  const auto colon = api_key->find(':');
  // Both halves must be non-empty. Only the first colon separates them, so a further colon belongs
  // to the app key.
  if (colon == std::string::npos || colon == 0 || colon + 1 == api_key->size())
    return std::unexpected(provider("Mathpix 需要 <ID>:<KEY> 格式的凭证，请检查设置"));
  const std::string app_id = api_key->substr(0, colon);
  const std::string app_key = api_key->substr(colon + 1);
  std::error_code ec;
  if (const auto st = fs::status(input.path, ec); ec || !fs::exists(st))
    return std::unexpected(failed(fmt::format("读文件失败：{}", input.path)));

  // Declared outside the PDF branch because the sending loop still reads the images from it. For a
  // plain image it stays empty and removes nothing.
  PageFolder folder;
  std::vector<PageImage> images;
  if (extension_of(input.path) == "pdf") {
    const fs::path program = find_executable_on_path({"pdftoppm"});
    if (!program.has_parent_path() || !fs::exists(program, ec))
      return std::unexpected(
          failed("图片型 OCR provider 处理 PDF 需要 poppler（pdftoppm），未检测到，请先安装"));
    const std::string id = hooks.temp_id ? *hooks.temp_id : new_question_id(false);
    const fs::path dir = fs::temp_directory_path(ec) / fmt::format("kv-ocr-{}-{}", ::getpid(), id);
    if (auto made = folder.create(dir); !made)
      return std::unexpected(failed(fmt::format("创建临时目录失败：{}", made.error())));
    ToolRunOptions options;
    options.args = {"-png", "-r", "150"};
    options.working_dir = dir;
    // pdftoppm counts pages from 1, includes both ends and names files by the document's own page
    // numbers, so a range of 3 to 5 still yields pages 3, 4 and 5.
    if (input.page_range) {
      options.args.insert(options.args.end(), {"-f", std::to_string(input.page_range->first), "-l",
                                               std::to_string(input.page_range->second)});
    }
    // Absolute, so a document name beginning with "-" is never read as an option.
    options.args.push_back(fs::absolute(input.path, ec).string());
    // The prefix from which pdftoppm forms names such as "page-1.png"; page_number() relies on
    // this word, so the two must change together.
    options.args.push_back((dir / "page").string());
    auto run = run_external_tool(program, options);
    if (!run) return std::unexpected(failed(fmt::format("pdftoppm 执行失败：{}", run.error())));
    if (run->exit_code != 0)
      return std::unexpected(
          failed(fmt::format("pdftoppm 失败：{}", trim(lossy_utf8(run->stderr_bytes)))));
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(failed(fmt::format("读临时目录失败：{}", ec.message())));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (auto n = page_number(lossy_utf8(it->path().filename().string())))
        images.push_back({*n, it->path()});
    }
    // Directory order is unspecified. Sorting by number, not by name, puts page 2 before page 10
    // even without leading zeros.
    std::sort(images.begin(), images.end(),
              [](const PageImage& a, const PageImage& b) { return a.page < b.page; });
    // A successful exit without a single page file is still a failure, so the loop below has at
    // least one image.
    if (images.empty()) return std::unexpected(failed("pdftoppm 未产出任何页面"));
  } else {
    // The file itself serves as page 1; a page range has no effect on it.
    images.push_back({1, input.path});
  }

  const OcrHttpAgent agent(hooks.agent);
  OcrDocumentResult result{.provider_name = config.name};
  for (const auto& image : images) {
    auto bytes = read_file_bytes(image.path, Links::follow);
    if (!bytes)
      return std::unexpected(failed(fmt::format("读图片失败：{}", bytes.error().message())));
    // The image travels inside the JSON body as a data URI, so no separate upload is needed.
    const std::string src = "data:" + media_type(image.path) + ";base64," + base64(*bytes);
    auto reply = agent.send({.method = "POST",
                             .url = base + "/v3/latex",
                             .headers = {{"app_id", app_id},
                                         {"app_key", app_key},
                                         {"Content-Type", "application/json"}},
                             .body = latex_request_body(src)},
                            kOcrJsonBodyLimit);
    if (!reply) {
      // A reply whose body could not be read is reported like one that does not parse; other
      // transport errors get their kind from the shared classifier.
      if (reply.error().kind == OcrHttpError::Kind::BodyRead)
        return std::unexpected(
            failed(fmt::format("解析 Mathpix 响应失败：{}", reply.error().text)));
      return std::unexpected(classify_ocr_http_error(reply.error()));
    }
    auto value = json::parse(reply->body);
    if (!value)
      return std::unexpected(
          failed(fmt::format("解析 Mathpix 响应失败：{}", value.error().text())));
    const json::Value* error = value->is_object() ? value->find("error") : nullptr;
    // An absent, empty or non-string error member does not stop the page.
    if (error && error->is_string() && !error->as_string().empty())
      return std::unexpected(provider(fmt::format("Mathpix 返回错误：{}", error->as_string())));
    std::string text;
    const json::Value* t = value->is_object() ? value->find("text") : nullptr;
    const json::Value* l = value->is_object() ? value->find("latex_simplified") : nullptr;
    // The plain text is preferred, and the simplified LaTeX steps in when that is missing, empty
    // or not a string. With neither, the page counts as blank.
    if (t && t->is_string() && !t->as_string().empty())
      text = t->as_string();
    else if (l && l->is_string())
      text = l->as_string();
    text = std::string(trim(text));
    // A blank page adds no line to the joined text but still gets its entries below, so both lists
    // keep one entry per image.
    if (!text.empty()) result.text += text + "\n";
    result.pages.push_back({text, image.page});
    // Turns the page number into an index from 0: page 3 becomes 2. Page 0 stays 0, since
    // subtracting from an unsigned zero would wrap to a huge number.
    result.content_page_indices.push_back(image.page == 0 ? 0 : image.page - 1);
  }
  // Counts the images sent, so a range of 3 to 5 rendered in full gives 3, however long the
  // document is.
  result.source_page_count = images.size();
  return result;
}

}  // namespace

// The single way out for errors: Mathpix's own words are copied into some messages and may quote
// the key. A new failure belongs in the inner function, where its message passes through the
// scrubber as well.
std::expected<OcrDocumentResult, OcrError> recognize_with_mathpix(
    const OcrProviderConfig& config, const OcrDocumentInput& input,
    const std::optional<std::string>& api_key, const OcrRecognizeHooks& hooks) {
  auto result = recognize_unscrubbed(config, input, api_key, hooks);
  if (!result) return std::unexpected(scrub_ocr_error(std::move(result.error()), api_key));
  return result;
}

}  // namespace kovrin::app
