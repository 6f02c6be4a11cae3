// What the rest of the program may know of the login session: the process-wide mark that the
// session was ended, and where the user's access token is kept (the credential store's entry
// "access" under the application identifier). The login flow sets and clears the mark; readers
// only look at it.
//
//   if (!kovrin::app::session_logged_out()) send_with(read_access_token());
#pragma once

#include <string_view>

namespace kovrin::app {

// The credential-store account of the access token, under the service kAppIdentifier.
inline constexpr std::string_view kAccessTokenAccount = "access";

// True once the session was ended or invalidated, until a login stores new credentials.
// False at start. Thread-safe.
bool session_logged_out() noexcept;
void set_session_logged_out(bool logged_out) noexcept;

}  // namespace kovrin::app
