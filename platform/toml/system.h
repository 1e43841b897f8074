// What the loader needs of the system, one implementation per system.
#pragma once

#include <cstddef>

namespace platform::toml {

// Files larger than this are refused rather than read whole into memory (a --config naming a
// device such as /dev/zero would otherwise never end).
inline constexpr std::size_t kMaxFile = 64u << 20;

// The lower case of a character by the system's Unicode tables; false when they are missing.
bool LowerRune(char32_t cp, char32_t& lower);

}  // namespace platform::toml
