/*
 * Holds one process-wide atomic flag; a reader that sees a stored value also sees what the writer
 * wrote before it.
 */
#include "app/login_session/login_session.hpp"

#include <atomic>

namespace kovrin::app {
namespace {

std::atomic<bool> g_logged_out{false};

}  // namespace

bool session_logged_out() noexcept { return g_logged_out.load(std::memory_order_acquire); }

void set_session_logged_out(bool logged_out) noexcept {
  g_logged_out.store(logged_out, std::memory_order_release);
}

}  // namespace kovrin::app
