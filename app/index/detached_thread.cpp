#include "app/index/detached_thread.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace kovrin::app {

std::expected<void, std::string> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace kovrin::app
