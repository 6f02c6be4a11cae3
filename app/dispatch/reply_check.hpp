// A command's answer against the result and the failures its row declares. The interface's
// types are generated from those declarations, so a row that answers something else would let
// the interface read a field that is not there, or miss a code it never learnt of. Tests and the
// window tests run with the check on (the variable KOVRIN_CHECK_REPLIES=1), which turns such a
// drift into a failed call naming its first difference; the program as users run it never checks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Where `value` first departs from `type`, as "<path>: <what>" ("$.items[2].score: 应为整数，
// 实为字符串"), or nothing when it conforms. A null `type` (a result declared as unknown) and
// json values accept anything. Records accept keys they declare only; a key may be absent
// when its field may be absent or its type is optional.
std::optional<std::string> reply_mismatch(const json::Value& value, const json::TypeDesc* type);

// Why the error answer `error` is not one a row declaring `codes` may give, as a text, or
// nothing when it may: an error object's "code" must be among `codes` (a lint finding and a
// panic carry none and pass); a JSON string (a plain-text error) passes only when
// `text_allowed`; any other value is refused.
std::optional<std::string> refusal_mismatch(const json::Value& error,
                                            std::span<const std::string_view> codes,
                                            bool text_allowed);

// True when KOVRIN_CHECK_REPLIES is "1" (read once).
bool reply_checks_enabled();

}  // namespace kovrin::app
