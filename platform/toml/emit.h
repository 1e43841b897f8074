// TOML text of a loader tree, in the one form the program writes settings files back in: keys as
// held (lower case), plain keys before sub-tables, both in byte order, a header with the full
// dotted path for each sub-table and one empty line after its whole text, empty tables left out.
#pragma once

#include <string>

#include "platform/errors/result.h"
#include "platform/toml/tree.h"

namespace platform::toml {

// Renders tree. Fails, writing nothing, when a key or text is not valid UTF-8, which no TOML
// reader would take back. Tables inside lists are written as inline tables.
errors::Result<std::string> Emit(const Table& tree);

}  // namespace platform::toml
