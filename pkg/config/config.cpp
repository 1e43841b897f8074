#include "pkg/config/config.h"
#include "pkg/config/network.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "configs/configs.h"
#include "pkg/config/check.h"
#include "pkg/config/log.h"
#include "pkg/config/system.h"
#include "platform/file/file.h"
#include "platform/file/path.h"
#include "platform/log/log.h"

namespace config {

namespace errors = platform::errors;

namespace {

namespace log = platform::log;
namespace file = platform::file;

PathSettings gPaths;
VendorSettings gVendor;
std::vector<Layer> gLayers;

errors::Error wrapf(std::string text, const errors::Error& cause) {
  return errors::WrapText(text + ": " + cause.Text(), cause);
}

std::string slashes(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// Temporary files of address updates that were killed half-way. They are never read, so a failure
// to remove them is only worth a warning.
void removeLeftovers() {
  auto removed = file::RemoveStaleTemporaries(gPaths.Config, "app.toml");
  for (const auto& p : removed.paths) {
    log::Info().Str("file", p).Msg("removed the temporary file of an unfinished update");
  }
  if (removed.err) log::Warn().Err(removed.err).Msg("can't remove temporary files");
}

// Merges the file at path over the settings and notes how that went in the layer list.
errors::Error mergeLayer(const std::string& name, const std::string& path) {
  std::error_code ec;
  auto shown = std::filesystem::absolute(file::PathOf(path), ec);
  Layer l;
  l.name = name;
  l.file = ec ? path : file::TextOf(shown.lexically_normal());
  auto data = platform::toml::ReadWholeFile(path);
  errors::Error err;
  if (!data) {
    err = data.error();
    bool missing = !std::filesystem::exists(file::PathOf(path), ec) && !ec;
    l.state = missing ? Layer::State::Missing : Layer::State::Unreadable;
  } else if ((err = Settings().Merge(*data, path))) {
    l.state = Layer::State::Broken;
  } else {
    l.text = std::move(*data);
  }
  l.err = err;
  gLayers.push_back(std::move(l));
  return err;
}

// A custom file that is missing or broken is passed over with a warning.
void mergeOptional(const std::string& name, const std::string& path) {
  if (auto err = mergeLayer(name, path)) {
    log::Warn().Err(wrapf("cannot load config", err)).Send();
  }
}

errors::Error loadEmbedded(const configs::SettingsLayer& embedded, bool replace) {
  const std::string folder(embedded.folder);
  if (embedded.err) {
    return wrapf("could not open " + folder + (embedded.noFolder ? " dir" : " config"),
                 embedded.err);
  }
  auto& s = Settings();
  Layer l;
  l.name = replace ? "defaults" : "edition";
  l.file = "embedded:" + folder + "/conf/app.toml";
  auto err = replace ? s.Read(embedded.data) : s.Merge(embedded.data);
  l.state = err ? Layer::State::Broken : Layer::State::Read;
  l.err = err;
  if (!err) l.text = std::string(embedded.data);
  gLayers.push_back(std::move(l));
  if (err) return wrapf("cannot load config", err);
  return {};
}

}  // namespace

void Describe(platform::toml::Fields& f, PathSettings& p) {
  f("Config", p.Config)("SSLCert", p.SSLCert)("SSLKey", p.SSLKey)("Log", p.Log)("Data", p.Data);
}

void Describe(platform::toml::Fields& f, VendorSettings& v) {
  f("Vendor", v.Vendor)("VendorMainFolder", v.VendorMainFolder);
  f("VendorInstallDir", v.VendorInstallDir)("ProductName", v.ProductName);
  f("ProductDisplayName", v.ProductDisplayName)("ProductDescription", v.ProductDescription);
  f("ProductLink", v.ProductLink);
}

const PathSettings& Paths() { return gPaths; }
const VendorSettings& Vendor() { return gVendor; }
const std::vector<Layer>& Layers() { return gLayers; }

platform::toml::Loader& Settings() {
  static platform::toml::Loader loader;
  return loader;
}

errors::Error NewContext(const std::string& configFile) {
  if (auto err = loadConfig(configFile)) return wrapf("loadConfig error", err);
  if (auto err = setLogger()) return wrapf("setLogger error", err);
  // Once per start, into the log just set up: a misspelt key otherwise leaves its setting
  // silently at the default.
  warnUnknownKeys();
  removeLeftovers();
  // Whoever may write there can plant files and links the program reads and writes at start-up
  // and on address updates.
  if (file::WritableByOthers(gPaths.Config)) {
    log::Warn().Str("folder", gPaths.Config).Msg("configuration folder is writable by others");
  }
  if (auto err = Settings().Decode("vendor", gVendor)) return wrapf("cannot unmarshal vendor", err);
  if (auto err = getServer()) return wrapf("getServer error", err);
  return {};
}

errors::Error loadConfig(const std::string& configFile) {
  return loadLayers(configs::Config, configFile);
}

namespace {

// This platform's path table of the merged tree, over p; nothing is created.
errors::Error decodePaths(PathSettings& p) {
  auto exe = executableDir();
  if (!exe) return wrapf("can't find Executable", exe.error());

  if (!Settings().IsSet(PathTableKey())) {
    return errors::New("config has no " + std::string(PathTableKey()) + " table");
  }
  if (auto err = Settings().Decode(PathTableKey(), p)) return wrapf("cannot unmarshal", err);
  p.Executable = slashes(*exe);
  return {};
}

// The folders and the bits they get when the program makes them: logs, data and keys are nobody
// else's business, whatever the umask.
struct folder {
  std::string* path;
  unsigned mode;
};
const folder kFolders[] = {{&gPaths.Config, file::kUmaskFolderMode},
                           {&gPaths.SSLCert, file::kUmaskFolderMode},
                           {&gPaths.SSLKey, 0700},
                           {&gPaths.Log, 0750},
                           {&gPaths.Data, 0750}};

// A folder named for several uses (the Windows tables keep certificates and keys in one) gets the
// strictest of their bits: the keys must not become readable because certificates share them a
// folder, whichever entry comes first.
unsigned strictestMode(const std::string& path) {
  unsigned mode = file::kUmaskFolderMode;
  for (const auto& f : kFolders) {
    if (slashes(*f.path) == slashes(path)) mode &= f.mode;
  }
  return mode;
}

}  // namespace

namespace {

// The layers, with folderFile as the configuration folder's file (empty: the file of the folder the
// embedded tables name, which is put in internal). quiet: the files that were warned about already.
struct quiet {
  bool folderFile = false, workingFile = false;
};
errors::Error stackLayers(std::string_view edition, const std::string& configFile,
                          const std::string& folderFile, quiet q, std::string* internal) {
  gLayers.clear();
  const auto embedded = configs::SettingsLayers(edition);
  if (auto err = loadEmbedded(embedded[0], true)) return err;
  if (auto err = loadEmbedded(embedded[1], false)) return err;
  // The folders the embedded tables name. One that cannot be made (/etc for a user without root
  // rights) only matters if the custom files leave it in use; they are read first.
  PathSettings first = gPaths;
  if (auto err = decodePaths(first)) return wrapf("cannot config internal paths", err);
  gPaths = first;
  std::vector<std::pair<std::string, errors::Error>> unmade;
  for (const auto& f : kFolders) {
    std::string* field = f.path;
    auto made = createPath(*field, strictestMode(*field));
    if (made) {
      *field = *made;
    } else {
      unmade.emplace_back(slashes(*field), made.error());
    }
  }
  if (internal) *internal = gPaths.Config;

  const std::tuple<std::string, std::string, bool> files[] = {
      {"config folder", folderFile.empty() ? gPaths.Config + "/app.toml" : folderFile,
       q.folderFile},
      {"working folder", "app.toml", q.workingFile}};
  for (const auto& [name, file, silent] : files) {
    if (silent) {
      (void)mergeLayer(name, file);
    } else {
      mergeOptional(name, file);
    }
  }
  if (!configFile.empty()) {
    if (auto err = mergeLayer("--config", configFile)) return wrapf("cannot load config", err);
  }
  PathSettings last = gPaths;
  if (auto err = decodePaths(last)) return wrapf("cannot config custom paths", err);
  for (const auto& [path, err] : unmade) {
    for (const std::string* folder :
         {&last.Config, &last.SSLCert, &last.SSLKey, &last.Log, &last.Data}) {
      if (slashes(*folder) == path) return wrapf("cannot config internal paths", err);
    }
  }
  // Again, so that the custom files can move the folders.
  if (auto err = configPaths()) return wrapf("cannot config custom paths", err);
  return {};
}

}  // namespace

errors::Error loadLayers(std::string_view edition, const std::string& configFile) {
  std::string internal;
  if (auto err = stackLayers(edition, configFile, "", {}, &internal)) return err;
  const std::string moved = gPaths.Config;
  if (moved == internal) return {};
  // The address set through the API is stored in the final configuration folder: when the working
  // folder's file or the --config file moved that folder, its file is the one to read, in the
  // place of the default folder's. A folder moved by the default folder's own file stays as is.
  if (auto err = stackLayers(edition, configFile, moved + "/app.toml", {false, true}, nullptr))
    return err;
  if (gPaths.Config == moved) return {};
  return stackLayers(edition, configFile, "", {true, true}, nullptr);
}

errors::Error configPaths() {
  PathSettings p = gPaths;
  if (auto err = decodePaths(p)) return err;
  gPaths = p;
  for (const auto& f : kFolders) {
    std::string* field = f.path;
    auto made = createPath(*field, strictestMode(*field));
    if (!made) return made.error();
    *field = *made;
  }
  return {};
}

errors::Result<std::string> createPath(const std::string& path, unsigned mode) {
  // Backslashes are no separators here: turn them into slashes before creating anything, or a
  // folder literally named "a\b" would be made while "a/b" is returned.
  std::string p = slashes(path);
  if (auto err = file::CreateFolders(p, mode)) return errors::Fail(wrapf("can't create path", err));
  return p;
}

}  // namespace config
