// A bound on how deeply a settings document nests. The parser and everything that walks the tree
// recurse once per level, so a small file holding one dotted key of thousands of parts would
// otherwise exhaust the stack; real settings nest a handful of levels.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/toml/loader.h"

namespace platform::toml {

inline constexpr std::size_t kMaxDepth = 64;

// Where the text first goes beyond limit, read without parsing: more brackets and braces open at
// once than limit, or a dotted key (or table header) of more than limit parts. Strings and comments
// are skipped. nullopt when it stays within. The parser's own tree is checked again exactly, as
// these two counts add up.
std::optional<Position> FirstTooDeep(std::string_view text, std::size_t limit = kMaxDepth);

}  // namespace platform::toml
