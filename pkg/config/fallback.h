// A setting that run cannot use as written: it writes an error entry and goes on with another
// value. Each settings reader decides this once and hands the result both to its own error entry
// and to `config check`, so that the check never tells a different story from the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/toml/tree.h"

namespace config {

struct Fallback {
  std::string key;              // dotted, lower case, as in the files: "offline.grant_ttl"
  std::string value;            // the value as written, in TOML spelling (see ValueText)
  platform::errors::Error err;  // why it cannot be used, as the error entry gives it
  std::string allowed;          // what the key takes
  std::string used;             // what run uses in its place
};
using Fallbacks = std::vector<Fallback>;

// A value in TOML spelling for messages: texts quoted with control characters escaped, lists in
// brackets, a table as "{...}"; cut after 64 characters.
std::string ValueText(const platform::toml::Value& v);
// A text in TOML spelling, as ValueText gives it.
std::string QuotedText(std::string_view s);

}  // namespace config
