#include "configs/configs.h"

#include <algorithm>
#include <string>

namespace configs {

namespace errors = platform::errors;

const std::string_view Config = OSTREL_EDITION;

const errors::Error ErrNotExist = errors::New("file does not exist");

std::span<const File> Files() { return {detail::kFiles, detail::kFileCount}; }

namespace {

// Lookups stay inside the tree: no empty, "." or ".." component is a valid name.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

errors::Error notExist(std::string_view name) {
  return errors::WrapText("open " + std::string(name) + ": " + ErrNotExist.Text(), ErrNotExist);
}

}  // namespace

errors::Result<Dir> Open(std::string_view name) {
  if (validName(name)) {
    auto files = Files();
    auto it = std::find_if(files.begin(), files.end(), [&](const File& f) {
      return f.path.size() > name.size() && f.path.starts_with(name) && f.path[name.size()] == '/';
    });
    if (it != files.end()) return Dir(it->path.substr(0, name.size()));
  }
  return errors::Fail(notExist(name));
}

errors::Result<std::string_view> Dir::ReadFile(std::string_view name) const {
  if (validName(name)) {
    std::string full(name_);
    full += '/';
    full += name;
    for (const File& f : Files()) {
      if (f.path == full) return f.data;
    }
  }
  return errors::Fail(notExist(name));
}

namespace {

SettingsLayer settingsLayer(std::string_view folder) {
  SettingsLayer l;
  l.folder = folder;
  auto dir = Open(folder);
  if (!dir) {
    l.err = dir.error();
    l.noFolder = true;
    return l;
  }
  auto data = dir->ReadFile("conf/app.toml");
  if (!data) {
    l.err = data.error();
    return l;
  }
  l.data = *data;
  return l;
}

}  // namespace

std::array<SettingsLayer, 2> SettingsLayers(std::string_view edition) {
  return {settingsLayer("default"), settingsLayer(edition)};
}

}  // namespace configs
