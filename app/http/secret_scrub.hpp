// Secrets taken out of what a server sends back, before an error text built from it is shown,
// stored, logged or uploaded. Every HTTP client of the application passes its error texts
// through here with the secrets its request carried (API keys, access tokens), because a
// server may quote them: "Incorrect API key provided: …", a redirect to "…?key=…", a field
// of the wrong type quoted by the JSON reader.
//
//   scrub_provider_text(R"({"message":"bad key Bearer sk-abc123"})", {{"sk-abc123"}})
//   // {"message":"bad key Bearer [REDACTED]"}
//
// Cannot fail; a text without secrets comes back unchanged.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kovrin::app {

inline constexpr std::string_view kScrubbedSecret = "[REDACTED]";

// Keys shorter than this (after trimming) are too short to tell from ordinary text and are
// not searched for; the shape rules still apply.
inline constexpr std::size_t kShortestScrubbedKey = 4;

// `text` with each occurrence of a key of `keys` (as given and trimmed), the token after a
// "Bearer" (any letter case, then blanks), and every run of "sk-" and at least six key
// characters (letters, digits, "-" and "_") that does not continue a word, replaced by
// "[REDACTED]".
std::string scrub_provider_text(std::string_view text, std::span<const std::string_view> keys);
std::string scrub_provider_text(std::string_view text,
                                std::initializer_list<std::string_view> keys = {});

}  // namespace kovrin::app
