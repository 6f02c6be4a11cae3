/*
 * Chooses the base address of each OCR service from an environment variable or a built-in default.
 * A value set in the environment has to pass the loopback test; otherwise the default is returned
 * and a warning is logged. The set of variables already warned about is shared by the whole
 * process and guarded by a mutex, while the variable itself is read anew on each call.
 */
#include "app/ocr_recognize/service_base.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "app/ocr_recognize/ocr_recognize.hpp"
#include "base/log.hpp"

namespace kovrin::app {

bool is_loopback_base_url(std::string_view url) {
  // A user part ("http://127.0.0.1:80@host/") would make the real host the one after "@".
  if (url.find('@') != std::string_view::npos) return false;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string host;
  std::string_view after;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
    after = rest.substr(close + 1);
    in6_addr a6{};
    // inet_pton takes literals only, so host names fail here without any lookup.
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) return false;
  } else {
    // The host ends at the first of these characters; with none of them, substr receives npos and
    // takes the whole rest.
    const auto end = rest.find_first_of(":/?#");
    host = std::string(rest.substr(0, end));
    after = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    if ((ntohl(a4.s_addr) >> 24) != 127) return false;
  }
  // Nothing but a port, a path, a query or a fragment may follow the host.
  return after.empty() || after.front() == ':' || after.front() == '/' || after.front() == '?' ||
         after.front() == '#';
}

std::string service_base_url(std::string_view env_name, std::string_view fallback) {
  const std::string name(env_name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::string(fallback);
  const std::string_view v(value);
  // A variable that is set but empty is refused here as well and warns.
  if (is_loopback_base_url(v)) return std::string(v);
  static std::mutex warned_lock;
  static std::set<std::string> warned;
  const std::lock_guard lock(warned_lock);
  // insert reports true only for a name not yet in the set. The log entry names the variable but
  // leaves out the refused value.
  if (warned.insert(name).second)
    log_warn("kovrin_local_lib::ocr::service_base",
             "环境变量只接受本机回环地址（127.0.0.0/8 或 [::1]），已忽略，继续使用默认服务地址",
             {{"variable", name}, {"default_base", fallback}});
  return std::string(fallback);
}

std::string mineru_base_url() { return service_base_url(kMineruBaseEnv, kMineruDefaultBaseUrl); }

std::string mathpix_base_url() { return service_base_url(kMathpixBaseEnv, kMathpixDefaultBaseUrl); }

}  // namespace kovrin::app
