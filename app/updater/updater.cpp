/*
 * Finds, downloads and installs a newer release of the program, then starts it. A manifest fetched
 * over https becomes an offer only when the signed trusted comment names the same version and
 * package file; the download then repeats that check together with the signature over the package
 * bytes. Only after that is the archive unpacked into a staging folder and its top-level entries
 * swapped into the install folder, with the swaps undone if one fails. Errors come back as text
 * for the user, and no state is kept between calls.
 */
#include "app/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "app/http/secret_scrub.hpp"
#include "app/updater/minisign.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/random.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxManifest = 1 << 20;       // 1 MiB
constexpr std::size_t kMaxPackage = 1024ull << 20;  // 1 GiB

// Trims spaces around items and drops empty ones: " a, ,b" gives "a" and "b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

struct Body {
  std::string bytes;
  std::size_t limit;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  // Checked before appending, so the buffer never grows past the limit; a body of exactly `limit`
  // bytes passes. Returning fewer bytes than were handed over makes curl stop with a write error,
  // which https_get reports as a failed transfer.
  if (body->bytes.size() + size * n > body->limit) return 0;  // ends the transfer
  body->bytes.append(data, size * n);
  return size * n;
}

// One GET over TLS (redirects only to https), the body when the status is 200.
std::expected<std::string, std::string> https_get(const std::string& url,
                                                  const UpdaterConfig& settings, std::size_t limit,
                                                  long timeout_seconds) {
  if (!is_https(url)) return std::unexpected("只接受 https 地址：" + url);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("无法创建 HTTP 客户端"));
  Body body{{}, limit};
  // curl writes its message here during the transfer. It may stay empty, in which case the generic
  // text for the code is used below.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Without a configured file, curl's default certificate store applies.
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Must be read before the cleanup, which frees the handle. It stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    return std::unexpected(url + "：" + (error[0] ? std::string(error) : curl_easy_strerror(code)));
  if (status != 200) return std::unexpected(url + "：HTTP " + std::to_string(status));
  return std::move(body.bytes);
}

// The three numbers and the dot-separated pre-release identifiers; an empty `pre` means a full
// release.
struct Version {
  unsigned long long core[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

// Takes an optional "v", exactly three numbers, then an optional pre-release: "v1.2.3-rc.1+b5"
// gives {1,2,3} and {"rc","1"}. Anything else gives no version.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // The "+" part goes first, since build metadata may itself hold a "-" that would be mistaken for
  // the start of a pre-release.
  s = s.substr(0, s.find('+'));  // build metadata takes no part
  Version v;
  std::string_view core = s.substr(0, s.find('-'));
  for (int i = 0; i < 3; ++i) {
    std::string_view part = core.substr(0, core.find('.'));
    // Refuses empty parts and leading zeros: "1..2" and "1.02.0" are no versions, while a single
    // "0" is fine.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    // Refuses numbers too large for the type as well as trailing letters, as in "1.2x.3".
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) {
      if (core.find('.') == std::string_view::npos) return std::nullopt;
      core.remove_prefix(core.find('.') + 1);
    } else if (part.size() != core.size()) {
      return std::nullopt;
    }
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Orders two pre-release identifiers: numbers by value, a number before a word, words by their
// bytes. Numbers are compared as digit strings, the shorter being the smaller ("9" before "10"),
// so a long one cannot overflow.
int compare_pre(const std::string& a, const std::string& b) {
  if (numeric(a) && numeric(b)) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (numeric(a) != numeric(b)) return numeric(a) ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Turns the manifest text into an offer for this platform. Nothing in it is verified yet;
// check_for_update does that before it hands the offer on.
std::expected<UpdateOffer, std::string> read_manifest(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("更新清单不是有效的 JSON：" + doc.error().text());
  // A missing field and one that is not a string look the same to the callers below.
  auto text_of = [](const json::Value* v) -> std::optional<std::string> {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  UpdateOffer offer;
  auto version = text_of(doc->find("version"));
  if (!version) return std::unexpected(std::string("更新清单缺少 version"));
  offer.version = *version;
  offer.notes = text_of(doc->find("notes")).value_or("");
  const json::Value* platforms = doc->find("platforms");
  const json::Value* mine = platforms ? platforms->find(kUpdatePlatform) : nullptr;
  auto url = text_of(mine ? mine->find("url") : nullptr);
  auto signature = text_of(mine ? mine->find("signature") : nullptr);
  if (!url || !signature)
    return std::unexpected("更新清单没有 " + std::string(kUpdatePlatform) + " 的 url 和 signature");
  // The manifest holds the whole signature file in base64; the offer carries it decoded, ready for
  // the minisign functions.
  auto sig = decode_base64_text(*signature);
  if (!sig) return std::unexpected("更新清单的 signature 无效：" + sig.error());
  offer.url = *url;
  offer.signature = std::move(*sig);
  return offer;
}

// A relative entry name without ".." components.
bool inside_name(const char* name) {
  if (name == nullptr || *name == '\0' || *name == '/') return false;
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

// Unpacks the tar.gz in `bytes` into `dir` (created), refusing entries that leave it.
std::expected<void, std::string> unpack(const std::string& bytes, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("无法创建 " + dir.string() + "：" + ec.message());
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::string failure;
  if (archive_read_open_memory(in, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    failure = std::string("更新包不是 tar.gz：") + archive_error_string(in);
  }
  archive_entry* entry = nullptr;
  int entries = 0;
  while (failure.empty()) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as failures too: any result but ARCHIVE_OK ends the unpacking.
    if (r != ARCHIVE_OK) {
      failure = std::string("更新包读取失败：") + archive_error_string(in);
      break;
    }
    // Names are checked here, then placed under `dir` (libarchive refuses ".." and links on
    // the way as well).
    const char* name = archive_entry_pathname(entry);
    const char* link = archive_entry_hardlink(entry);
    if (!inside_name(name) || (link != nullptr && !inside_name(link))) {
      failure = std::string("更新包含有目录之外的路径：") + (name ? name : "");
      break;
    }
    const fs::path target = dir / name;
    archive_entry_set_pathname(entry, target.c_str());
    // A hard link names another entry of the archive, so it needs the same move under `dir`; left
    // relative, it would be looked up from the process's working directory.
    if (link != nullptr) {
      const fs::path linked = dir / link;
      archive_entry_set_hardlink(entry, linked.c_str());
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      failure = std::string("更新包解包失败：") + archive_error_string(out);
      break;
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
      // Leaves `r` at ARCHIVE_OK, so the test after the loop, which wants ARCHIVE_EOF, sees the
      // failed write.
      if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) break;
    }
    if (r != ARCHIVE_EOF || archive_write_finish_entry(out) != ARCHIVE_OK) {
      failure = std::string("更新包解包失败：") + archive_error_string(out);
      break;
    }
    ++entries;
  }
  archive_read_free(in);
  // Freeing the writer also closes it, and that is when libarchive sets the postponed times and
  // permissions of folders. It must happen before the caller moves anything.
  archive_write_free(out);
  if (failure.empty() && entries == 0) failure = "更新包是空的";
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

// The last segment of an address's path, without its query and fragment.
std::string file_name_of_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(slash + 1));
}

// The setting is the whole public-key file in base64, so it is decoded twice: here to the file's
// text, then its key line by the parser.
std::expected<MinisignPublicKey, std::string> update_key(const UpdaterConfig& settings) {
  auto key_text = decode_base64_text(settings.pubkey);
  if (!key_text) return std::unexpected("更新公钥无效：" + key_text.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::unexpected("更新公钥无效：" + key.error());
  return *key;
}

// The offer is the release its signer named: the same version, the same package file.
std::expected<void, std::string> matches_signed_release(const UpdateOffer& offer,
                                                        std::string_view trusted_comment) {
  const SignedRelease release = signed_release_of(trusted_comment);
  // Both fields are required. An empty file name would otherwise match an address that ends in a
  // slash.
  if (release.version.empty() || release.file.empty())
    return std::unexpected(std::string("更新签名的可信注释没有写明版本号和文件名"));
  // Compared as text, not as versions: "v1.2.0" and "1.2.0" differ here although compare_versions
  // calls them equal.
  if (release.version != offer.version)
    return std::unexpected("更新清单的版本号 " + offer.version + " 与签名的版本号 " +
                           release.version + " 不符");
  if (const std::string file = file_name_of_url(offer.url); release.file != file)
    return std::unexpected("更新包的文件名 " + file + " 与签名的文件名 " + release.file + " 不符");
  return {};
}

// A server's texts may quote what a request carried; the updater sends no key, so only what
// is shaped like a secret goes.
std::string scrubbed(std::string text) { return scrub_provider_text(text); }

}  // namespace

// Reads tab-separated fields: "timestamp:1\tfile:app.tar.gz\tversion:1.2.0" gives version "1.2.0"
// and file "app.tar.gz". The first non-empty value of each field wins, and unknown fields are
// skipped. It checks no signature, so pass it only a comment that minisign has already verified if
// the result is to be relied on.
SignedRelease signed_release_of(std::string_view trusted_comment) {
  SignedRelease release;
  while (!trusted_comment.empty()) {
    const auto tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with("version:") && release.version.empty())
      release.version = field.substr(8);
    else if (field.starts_with("file:") && release.file.empty())
      release.file = field.substr(5);
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return release;
}

// The file is read first and the environment then overrides it field by field. An unreadable or
// malformed file is no error here; its fields simply stay at their defaults.
UpdaterConfig load_updater_settings(const std::optional<fs::path>& config_dir,
                                    const EnvLookup& env) {
  UpdaterConfig s;
  if (config_dir) {
    if (auto text = read_file_bytes(*config_dir / kUpdaterConfigFile, Links::follow)) {
      if (auto doc = json::parse(*text); doc && doc->is_object()) {
        if (const json::Value* list = doc->find("endpoints"); list && list->is_array())
          for (const auto& e : list->as_array())
            if (e.is_string()) s.endpoints.push_back(e.as_string());
        if (const json::Value* k = doc->find("pubkey"); k && k->is_string())
          s.pubkey = k->as_string();
        if (const json::Value* c = doc->find("ca_file"); c && c->is_string())
          s.ca_file = c->as_string();
      }
    }
  }
  // A variable that is set but empty counts as unset and leaves the file's value alone.
  auto set = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  // Replaces the file's list rather than adding to it; a value such as "," leaves no endpoint at
  // all.
  if (auto v = set("KOVRIN_UPDATER_ENDPOINTS")) s.endpoints = split_list(*v);
  if (auto v = set("KOVRIN_UPDATER_PUBKEY")) s.pubkey = *v;
  if (auto v = set("KOVRIN_UPDATER_CA_FILE")) s.ca_file = *v;
  return s;
}

// Gives -1, 0 or 1, or nothing when either text is no version. For example 1.0.0-rc.1 <
// 1.0.0-rc.1.2 < 1.0.0-rc.2 < 1.0.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  // A pre-release orders before its release.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i)
    if (int c = compare_pre(x->pre[i], y->pre[i]); c != 0) return c;
  // All shared identifiers are equal, so the one with more of them is the newer.
  if (x->pre.size() != y->pre.size()) return x->pre.size() < y->pre.size() ? -1 : 1;
  return 0;
}

// Asks the endpoints in order, and the first with a properly signed manifest decides. An empty
// optional means there is nothing newer, which is a success and not an error.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const UpdaterConfig& settings, std::string_view current) {
  if (!settings.configured()) return std::unexpected(std::string("未配置更新地址和公钥"));
  auto key = update_key(settings);
  if (!key) return std::unexpected(key.error());
  std::string failures;
  for (const std::string& endpoint : settings.endpoints) {
    auto text = https_get(endpoint, settings, kMaxManifest, 30);
    std::expected<UpdateOffer, std::string> offer =
        text ? read_manifest(*text) : std::unexpected(text.error());
    // A refusal below is put back into `offer`, so a failed fetch, a malformed manifest and a bad
    // signature all end in the same step that notes the reason and tries the next endpoint.
    if (offer) {
      // Only what the maker signed is offered: the package itself is checked once downloaded.
      auto comment = minisign_trusted_comment(*key, offer->signature);
      if (!comment) {
        offer = std::unexpected("更新清单的签名无效：" + comment.error());
      } else if (auto same = matches_signed_release(*offer, *comment); !same) {
        offer = std::unexpected(same.error());
      }
    }
    if (!offer) {
      failures += (failures.empty() ? "" : "；") + offer.error();
      continue;
    }
    auto order = compare_versions(offer->version, current);
    // A version that cannot be ordered ends the check; later endpoints are not asked.
    if (!order) return std::unexpected(scrubbed("更新清单的版本号无效：" + offer->version));
    if (*order <= 0) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(std::move(*offer));
  }
  return std::unexpected(scrubbed("检查更新失败：" + failures));
}

// Returns the package bytes, held wholly in memory, once every check has passed. It does not rely
// on check_for_update having seen this offer: key, signature, file name and version are all
// checked again.
std::expected<std::string, std::string> download_update(const UpdaterConfig& settings,
                                                        const UpdateOffer& offer,
                                                        std::string_view current) {
  auto key = update_key(settings);
  if (!key) return std::unexpected(key.error());
  auto package = https_get(offer.url, settings, kMaxPackage, 600);
  if (!package) return std::unexpected(scrubbed("下载更新包失败：" + package.error()));
  // Nothing is unpacked before the package is known to be the maker's, and the release the
  // maker meant it to be.
  auto comment = verify_minisign(*key, offer.signature, *package);
  if (!comment) return std::unexpected("更新包签名校验失败：" + comment.error());
  if (auto same = matches_signed_release(offer, *comment); !same)
    return std::unexpected(scrubbed("更新包签名校验失败：" + same.error()));
  const std::string signed_version = signed_release_of(*comment).version;
  // An older release keeps its valid signature for good, so the signature alone would allow a
  // downgrade. The signed version must be strictly newer; an equal or unreadable one is refused.
  const auto order = compare_versions(signed_version, current);
  if (!order || *order <= 0)
    return std::unexpected(scrubbed("更新包签名的版本 " + signed_version + " 不比当前版本 " +
                                    std::string(current) + " 新，已拒绝安装"));
  return package;
}

// Swaps the package's top-level entries into `install_dir`. Entries the package does not name stay
// untouched, but a folder is replaced whole, so files found only in the old folder go with it. The
// signature is not checked here: callers must pass bytes that download_update has returned.
std::expected<void, std::string> install_package(const std::string& package,
                                                 const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec))
    return std::unexpected("安装目录不存在：" + install_dir.string());
  // Inside the folder, so that every entry moves within one file system.
  const fs::path staging = install_dir / (".kovrin-update-" + std::to_string(random_u64()));
  if (auto unpacked = unpack(package, staging); !unpacked) {
    fs::remove_all(staging, ec);
    return std::unexpected(unpacked.error());
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(staging, ec))
    names.push_back(entry.path().filename().string());
  // Folder listings come in no fixed order; sorting makes the swaps run in the same order each
  // time.
  std::sort(names.begin(), names.end());
  if (ec || names.empty()) {
    fs::remove_all(staging, ec);
    return std::unexpected(std::string("更新包是空的"));
  }

  // Each entry is the old one or the new one, never a mix; the entries already put in place
  // go back when a later one cannot.
  struct Placed {
    std::string name;
    bool exchanged;  // else added
  };
  std::vector<Placed> placed;
  std::string failure;
  for (const std::string& name : names) {
    const fs::path from = staging / name;
    const fs::path to = install_dir / name;
    // Does not follow links, so a symlink, even a dangling one, counts as present and is itself
    // swapped, not its target.
    const bool present = fs::symlink_status(to, ec).type() != fs::file_type::not_found;
    // An exchange swaps both names in one atomic step and leaves the old entry in staging, where
    // the undo can find it. For a new name, NOREPLACE makes the call fail if something has
    // appeared there since the look above.
    const unsigned flags = present ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
      failure =
          "替换 " + name + " 失败：" + std::error_code(errno, std::generic_category()).message();
      break;
    }
    placed.push_back({name, present});
  }
  if (!failure.empty()) {
    // Undoes the swaps, last one first: if "share" fails after "bin" and "lib", then "lib" and
    // "bin" are turned back. Exchanged entries swap again, and added ones return to their empty
    // place in staging.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      const fs::path from = staging / it->name;
      const fs::path to = install_dir / it->name;
      (void)::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(),
                        it->exchanged ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    }
    fs::remove_all(staging, ec);
    return std::unexpected("替换安装目录失败：" + failure);
  }
  fs::remove_all(staging, ec);  // the replaced entries; a leftover costs only space
  return {};
}

std::expected<void, std::string> install_update(const UpdaterConfig& settings,
                                                const UpdateOffer& offer,
                                                const fs::path& install_dir,
                                                std::string_view current) {
  std::error_code ec;
  // install_package checks this as well; asking first avoids a download of up to 1 GiB for a
  // folder that is not there.
  if (!fs::is_directory(install_dir, ec))
    return std::unexpected("安装目录不存在：" + install_dir.string());
  auto package = download_update(settings, offer, current);
  if (!package) return std::unexpected(package.error());
  return install_package(*package, install_dir);
}

// Replaces the running process with `program`, keeping the process id, and returns only when that
// fails. `arguments` includes the program name as its first element; an empty list gets the path
// instead.
std::string relaunch(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  // execv wants mutable, null-terminated strings, so the pointers go into the local copies; `args`
  // must not change after this.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return "无法启动新版本 " + program.string() + "：" +
         std::error_code(errno, std::generic_category()).message();
}

}  // namespace kovrin::app
