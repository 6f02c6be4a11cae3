#include "app/shell/deep_link.hpp"

#include <glib.h>

#include <string>
#include <system_error>

#include "app/login/login_flow.hpp"
#include "app/shell/shell.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace kovrin::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::deep_link";

// A value of a desktop entry's Exec key: quoted, with its specials escaped.
std::string exec_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Escaped once for the quoting, and that backslash once more for the string value.
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') {
      out += "%%";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// A link as the log shows it: whole when short, else its first bytes (never half a character)
// and its length.
std::string logged_link(const std::string& url) {
  if (url.size() <= kLoggedLinkBytes) return url;
  std::size_t end = kLoggedLinkBytes;
  while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
  return url.substr(0, end) + "…（共 " + std::to_string(url.size()) + " 字节）";
}

// A login callback's `code` is a credential until it is redeemed: the log shows that one was
// there, never its value.
std::string without_login_code(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  std::size_t start = query + 1;
  while (start <= url.size()) {
    std::size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string_view piece(url.data() + start, end - start);
    out += piece.starts_with("code=") ? std::string_view("code=[REDACTED]") : piece;
    if (end == url.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string desktop_entry_name() { return std::string(kAppIdentifier) + ".desktop"; }

std::vector<std::string> product_links(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const std::string& a : arguments) {
    GUri* uri = g_uri_parse(a.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) continue;
    const char* scheme = g_uri_get_scheme(uri);  // lower case, as the parser gives it
    for (const std::string& s : schemes) {
      if (scheme != nullptr && s == scheme) {
        out.push_back(a);
        break;
      }
    }
    g_uri_unref(uri);
  }
  return out;
}

std::expected<void, std::string> register_link_handler(const std::vector<std::string>& schemes,
                                                       const fs::path& program,
                                                       const fs::path& data_home) {
  if (schemes.empty()) return std::unexpected(std::string("没有要注册的链接协议"));
  const fs::path dir = data_home / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建 " + dir.string() + " 失败：" + ec.message());
  const fs::path file = dir / desktop_entry_name();
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Kovrin\nExec=" + exec_quoted(program.string()) +
      " %u\nTerminal=false\nNoDisplay=true\nStartupNotify=false\nMimeType=";
  for (const auto& s : schemes) text += "x-scheme-handler/" + s + ";";
  text += "\n";
  if (auto written = write_file_atomic(file, text); !written)
    return std::unexpected("写入 " + file.string() + " 失败：" + written.error().message());
  for (const auto& s : schemes) {
    std::string mime = "x-scheme-handler/" + s;
    std::string name = desktop_entry_name();
    const char* argv[] = {"xdg-mime", "default", name.c_str(), mime.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error)) {
      std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("xdg-mime 无法启动：" + why);
    }
  }
  return {};
}

LinkRoute route_product_link(const std::string& url, app::LoginState& logins) {
  // The sign-in's own reading of the link, so that what is logged as a callback is handled as
  // one and nothing else is.
  if (!app::is_login_callback(url)) return LinkRoute::unknown;
  const std::optional<std::string> state = app::login_callback_params(url).state;
  return state && app::login_state_pending(logins, *state) ? LinkRoute::login_callback
                                                           : LinkRoute::stale_login;
}

void route_deep_links(app::LoginState* logins, const std::vector<std::string>& urls) {
  std::size_t logged = 0;
  for (const std::string& url : urls) {
    LinkRoute route = logins ? route_product_link(url, *logins) : LinkRoute::unknown;
    if (logged == kLoggedLinks) continue;
    ++logged;
    // A code is left out whatever the route: a link the sign-in does not take may still be
    // one the browser meant for it.
    const std::string shown = logged_link(without_login_code(url));
    switch (route) {
      case LinkRoute::login_callback:
        log_info(kTarget, "[deep_link] 收到登录回调链接", {{"url", shown}});
        break;
      case LinkRoute::stale_login:
        // Any local program can open such a link: only a login this program started counts.
        log_warn(kTarget, "[deep_link] 登录回调的 state 不是待完成的登录，已忽略",
                 {{"url", shown}});
        break;
      case LinkRoute::unknown:
        log_warn(kTarget, "[deep_link] 无法识别的链接，已忽略", {{"url", shown}});
        break;
    }
  }
  if (urls.size() > logged) {
    log_warn(kTarget, "[deep_link] 另有 " + std::to_string(urls.size() - logged) +
                          " 个链接未记录（每次最多记录 " + std::to_string(kLoggedLinks) + " 个）");
  }
}

void dispatch_deep_link(Shell& shell, app::LoginState* logins,
                        const std::vector<std::string>& urls) {
  shell.show_window("main");
  route_deep_links(logins, urls);
  // The first login callback of the batch completes the pending sign-in on a thread of its own.
  if (logins != nullptr) app::dispatch_login_links(shell.app_handle(), *logins, urls);
}

}  // namespace kovrin::shell
