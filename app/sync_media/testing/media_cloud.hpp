// Test fixture of the media code: the fake cloud with a signed-in user and a library, the
// sync client that reaches it, a library folder and its sync state database, and the calls
// that play another device (objects uploaded and references registered in the cloud).
//
//   MediaCloud m;                                   // or MediaCloud m("0.0.0.0") in a namespace
//   const std::string h = m.cloud_media("q1", "a.png", "bytes", "png", "entity");
//   auto out = pull_shared_media(m.client(), kLibrary, m.lib(), {"q1"}, {}, *m.sync_db);
#pragma once

#include <httplib.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/cloud_sync/sync_db.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::test_support {

// The canonical form, lower-case with hyphens and no braces. Request targets and object keys are
// compared with it as text.
inline constexpr const char* kLibrary = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Keeps the first 6 of the digest's 32 bytes as 12 lower-case hex digits, the form of hash a
// shared object's name requires.
inline std::string sha256_12(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

inline std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size is unsigned, and size - 2 would wrap for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended into the higher bits where char
    // is signed.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One byte left gives two digits and two pads: "a" becomes "YQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left give three digits and one pad: "ab" becomes "YWI=".
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A file that cannot be opened gives "<absent>", which sets it apart from an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<absent>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the bytes are written out before the function returns.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives "<absent>" when v is no object, the key is missing or its value is no string, so tests can
// compare without checking first.
inline std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

// Construction seeds a user and a library, trades the refresh token for an access token and opens
// the sync database. A step that fails throws nothing but leaves a member empty, so a test must
// check ready() before using the rest.
class MediaCloud {
 public:
  explicit MediaCloud(const std::string& listen_host = "127.0.0.1") : cloud(listen_host) {
    if (!cloud.running()) return;
    // The user comes first because the library names it as owner, and the token request below
    // spends the refresh token seeded here.
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(kLibrary, "t1");
    // Loopback reaches the cloud on the default address and also when it listens on 0.0.0.0.
    httplib::Client c("127.0.0.1", cloud.port());
    auto t = c.Post("/oidc/token",
                    "grant_type=refresh_token&refresh_token=rt-1&resource=https%3A%2F%2Fsync.test",
                    "application/x-www-form-urlencoded");
    if (t) {
      auto v = json::parse(t->body);
      if (v) access_ = text_member(*v, "access_token");
    }
    // The database goes under data, beside the library folder, so a test can delete lib() without
    // losing the sync state.
    SyncDbHost host{[this]() -> std::expected<std::filesystem::path, std::string> {
                      return dir.path() / "data";
                    },
                    []() -> std::expected<std::string, AppError> { return std::string("dev-1"); }};
    auto db = open_sync_db(host, kLibrary);
    if (db) sync_db.emplace(std::move(*db));
  }
  bool ready() const { return cloud.running() && !access_.empty() && sync_db.has_value(); }

  // The bearer text is captured by value, so the client does not refer back to this object for it;
  // its requests still need the cloud running.
  SyncApiClient client() const {
    const std::string bearer = "Bearer " + access_;
    return {cloud.base(), [bearer]() -> std::expected<std::string, AppError> { return bearer; }};
  }
  std::filesystem::path lib() const { return dir.path() / "lib"; }
  // Question q1 maps to items/q1.q/assets below the library. The path is only built, not created.
  std::filesystem::path assets(std::string_view q) const {
    return lib() / "items" / (std::string(q) + ".q") / "assets";
  }

  // Another device uploaded `bytes` and registered them for question `q`; gives the hash.
  std::string cloud_media(const std::string& q, const std::string& filename,
                          const std::string& bytes, const std::string& ext,
                          const std::string& placement, std::optional<std::uint64_t> size = {},
                          std::optional<std::string> hash = {}) const {
    // A given hash or size replaces the computed one, which lets a test register a reference that
    // disagrees with the stored bytes.
    const std::string h = hash.value_or(sha256_12(bytes));
    // An empty ext leaves out the dot as well, so the key ends with the hash.
    const std::string key =
        std::string("media/") + kLibrary + "/" + h + (ext.empty() ? "" : "." + ext);
    cloud.control("put-object", json::Object{{"key", key},
                                             {"base64", base64(bytes)},
                                             {"contentType", "application/octet-stream"}});
    cloud.control("seed-media-ref",
                  json::Object{{"libraryId", kLibrary},
                               {"ref", json::Object{{"questionId", q},
                                                    {"filename", filename},
                                                    {"hash", h},
                                                    {"ext", ext},
                                                    {"size", size.value_or(bytes.size())},
                                                    {"mime", "image/png"},
                                                    {"placement", placement}}}});
    return h;
  }

  // The recorded requests whose target starts with `prefix`.
  std::vector<json::Value> requests_to(std::string_view prefix) const {
    std::vector<json::Value> out;
    const json::Value all = cloud.requests();
    if (!all.is_array()) return out;
    for (const json::Value& r : all.as_array())
      if (text_member(r, "target").starts_with(prefix)) out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order, so the database closes and the cloud goes before the
  // folder that holds their files is removed.
  kovrin::testing::TempDir dir;
  FakeCloud cloud;
  std::optional<Connection> sync_db;

 private:
  std::string access_;
};

}  // namespace kovrin::app::test_support
