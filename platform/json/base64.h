// Standard Base64 (RFC 4648 alphabet, with padding), the form of bytes fields in JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

std::string Base64Encode(std::string_view data);
// Line ends (CR, LF) are skipped; padding is required; anything else that is not in the alphabet
// fails.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace platform::json
