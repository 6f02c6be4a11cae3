#include "app/logging/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace kovrin::app::logging {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_digest_key(std::string_view k) {
  static constexpr std::array<std::string_view, 6> keys = {
      "qid", "email", "lib_name", "user_email", "question_id", "library_name"};
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

bool is_path_key(std::string_view k) {
  return k == "path" || k == "lib_path" || k == "file_path" || ends_with(k, "_path");
}

bool is_secret_key(std::string_view k) {
  static constexpr std::array<std::string_view, 6> keys = {"token",   "nonce",   "prompt",
                                                           "api_key", "__nonce", "event_nonce"};
  return std::find(keys.begin(), keys.end(), k) != keys.end() || ends_with(k, "_token") ||
         ends_with(k, "_api_key") || ends_with(k, "_prompt");
}

// Length of the leading part that makes `p` absolute (drive root, UNC server and share,
// device prefix, or a leading "/"), or nothing when `p` is relative.
std::optional<std::size_t> absolute_prefix(std::string_view p) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (p.size() >= 3 && alpha(p[0]) && p[1] == ':' && is_sep(p[2])) return 3;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_sep(p[3])) {
      // Behind a verbatim or device prefix the volume is part of the root too: a drive
      // ("\\?\C:\"), a UNC server and share ("\\?\UNC\server\share") or a volume name
      // ("\\?\Volume{…}\"), so that a bare root never passes for a file name.
      const std::string_view rest = p.substr(4);
      if (rest.size() >= 2 && alpha(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || is_sep(rest[2])))
        return 4 + std::min<std::size_t>(rest.size(), 3);
      auto component_end = [&](std::size_t from) {
        while (from < p.size() && !is_sep(p[from])) ++from;
        return from;
      };
      const std::size_t first_end = component_end(4);
      const std::string_view first = p.substr(4, first_end - 4);
      if (ascii_lower(first) == "unc") {
        const std::size_t server_end = component_end(std::min(first_end + 1, p.size()));
        return component_end(std::min(server_end + 1, p.size()));
      }
      if (first.starts_with("Volume{") && first.ends_with("}")) return first_end;
      return 4;
    }
    // UNC: a server name, a separator and a share name.
    std::size_t server_end = 2;
    while (server_end < p.size() && !is_sep(p[server_end])) ++server_end;
    if (server_end > 2 && server_end < p.size()) {
      std::size_t share_end = server_end + 1;
      while (share_end < p.size() && !is_sep(p[share_end])) ++share_end;
      if (share_end > server_end + 1) return share_end;
    }
  }
  // This platform's own absolute paths.
  if (!p.empty() && p[0] == '/') return 1;
  return std::nullopt;
}

std::string last_component(std::string_view p, std::size_t prefix) {
  std::string_view rest = p.substr(prefix);
  std::string_view last;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return "<path>";
  return std::string(last);
}

}  // namespace

std::string redact_log_text(std::string_view key, std::string_view text) {
  if (is_digest_key(key)) return sha256_hex(text).substr(0, 8);
  if (is_path_key(key)) {
    if (auto prefix = absolute_prefix(text)) return last_component(text, *prefix);
    return std::string(text);
  }
  if (is_secret_key(key)) return std::string(kRedacted);
  return std::string(text);
}

json::Value redact_value(std::string_view key, const json::Value& value) {
  switch (value.kind()) {
    case json::ValueKind::string:
      return redact_log_text(key, value.as_string());
    case json::ValueKind::array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& v : value.as_array()) out.push_back(redact_value(key, v));
      return out;
    }
    case json::ValueKind::object: {
      json::Object out;
      out.reserve(value.as_object().size());
      for (const json::Member& m : value.as_object())
        out.push_back({m.key, redact_value(m.key, m.value)});
      std::stable_sort(out.begin(), out.end(),
                       [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
      return out;
    }
    default:
      return value;
  }
}

std::string redact_user_paths(std::string_view text) {
  static constexpr std::array<std::string_view, 4> markers = {"/Users/", "C:\\Users\\", "/home/",
                                                              "\\home\\"};
  std::string out(text);
  for (std::string_view marker : markers) {
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
      std::size_t end = out.find_first_of(std::string_view("\t\n\f\r ,", 6), at + marker.size());
      if (end == std::string::npos) end = out.size();
      out.replace(at, end - at, kRedacted);
    }
  }
  return out;
}

}  // namespace kovrin::app::logging
