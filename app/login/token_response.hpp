// The token endpoint's answer, which is also the set of tokens the session store writes.
#pragma once

#include <optional>
#include <string>

namespace kovrin::app {

struct TokenResponse {
  std::string access_token;                  // may be empty
  std::optional<std::string> refresh_token;  // absent: the stored one stays
  std::optional<std::string> id_token;       // absent: the stored one stays
};

}  // namespace kovrin::app
