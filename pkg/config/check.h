// Checking the settings files: keys the program does not know (most often a typing slip, which
// would otherwise leave a setting silently at its default) and values it cannot decode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/toml/loader.h"
#include "platform/toml/tree.h"

namespace config {

// What a known key holds; decoding is loose (a text "8080" fills a number), so a value is of the
// wrong type only when the program's decoding would refuse it.
enum class KeyType { Table, Text, Integer, Int32, UInt32, Boolean, TextList };

// "table", "text", "integer", "32-bit integer", "unsigned 32-bit integer", "boolean",
// "list of texts".
std::string_view KeyTypeName(KeyType t);

// Known keys by lower-cased dotted path, tables included ("log", "log.file").
using KnownKeys = std::map<std::string, KeyType, std::less<>>;

// The keys of the embedded defaults and edition, and those only custom files carry.
const KnownKeys& ProgramKeys();

// The known key closest to key by edit distance, ignoring case; empty when none is close enough
// to be a likely slip (at most a third of the key's length, and at least 2, edits away).
std::string NearestKey(std::string_view key, const KnownKeys& known);

struct Finding {
  enum class Kind { UnknownKey, WrongType, BadValue };
  Kind kind = Kind::UnknownKey;
  std::string file;
  platform::toml::Position at;
  std::string key;                   // lower-cased dotted path
  std::string suggestion;            // UnknownKey: the nearest known key, or empty
  KeyType expected = KeyType::Text;  // WrongType
  std::string reason;                // WrongType: the decoder's text; BadValue: why it cannot work

  // One line: `unknown key "log.levle" in /x/app.toml:3 (did you mean "log.level"?)` or
  // `wrong type for "log.file.max_size" in /x/app.toml:5: expected integer (...)` or
  // `unusable value for "server.port" in /x/app.toml:3: 70000 is not a port (1 to 65535)`.
  std::string Text() const;
};

// Walks one document's tree: every key not in known (its sub-keys are not reported again), every
// known key whose value does not decode as its type, and an events-server address (server.ip,
// server.port) no request could reach; in order of position in the file.
std::vector<Finding> CheckTree(const platform::toml::Table& tree,
                               const platform::toml::Positions& positions, const std::string& file,
                               const KnownKeys& known);

// The findings of every custom file read by the last loadConfig, layer by layer.
std::vector<Finding> CheckLayers();

// One warning entry per unknown key of the custom files (fields file, line, key, suggestion).
void warnUnknownKeys();

}  // namespace config
