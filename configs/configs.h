// The configuration tree compiled into the program: default/ with the default settings, and one
// folder per edition. Only the two conf/app.toml files are read; the rest is carried along.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace configs {

// The edition folder whose conf/app.toml is merged over the defaults, chosen when building.
extern const std::string_view Config;

struct File {
  std::string_view path;  // slash-separated, relative to the tree's top
  std::string_view data;
};

// Every embedded file.
std::span<const File> Files();

// A folder of the tree.
class Dir {
 public:
  std::string_view Name() const { return name_; }
  // The bytes of a file below this folder; name is slash-separated and relative.
  platform::errors::Result<std::string_view> ReadFile(std::string_view name) const;

 private:
  friend platform::errors::Result<Dir> Open(std::string_view name);
  explicit Dir(std::string_view name) : name_(name) {}
  std::string_view name_;
};

// A folder at the top of the tree ("default", "belmora", ...); fails when there is none such.
platform::errors::Result<Dir> Open(std::string_view name);

// One settings layer carried in the tree: conf/app.toml of a top folder.
struct SettingsLayer {
  std::string_view folder;  // "default", then the edition's
  std::string_view data;    // the file's bytes; empty when err is set
  // Why the bytes could not be had: the folder's own error when the tree has no such folder
  // (noFolder), else the file's.
  platform::errors::Error err;
  bool noFolder = false;
};

// The compiled-in settings layers, lowest first: default/conf/app.toml, then the edition's
// (this build's unless named). Every reader of the embedded settings starts here.
std::array<SettingsLayer, 2> SettingsLayers(std::string_view edition = Config);

// The error every failed lookup wraps, as the tree's own "does not exist".
extern const platform::errors::Error ErrNotExist;

namespace detail {
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

}  // namespace configs
