// The program's settings: the embedded defaults and edition settings, with the custom app.toml
// files on disk merged over them, the folders the program uses, and the vendor table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"
#include "platform/toml/loader.h"

namespace config {

// The program's folders; Executable is the folder of the running program, the others come from
// the configuration and exist once NewContext has succeeded.
struct PathSettings {
  std::string Executable;
  std::string Config;
  std::string SSLCert;
  std::string SSLKey;
  std::string Log;
  std::string Data;
};
void Describe(platform::toml::Fields& f, PathSettings& p);

// The vendor table; ProductName, ProductDisplayName and ProductDescription name the service.
struct VendorSettings {
  std::string Vendor;
  std::string VendorMainFolder;
  std::string VendorInstallDir;
  std::string ProductName;
  std::string ProductDisplayName;
  std::string ProductDescription;
  std::string ProductLink;
};
void Describe(platform::toml::Fields& f, VendorSettings& v);

// Process-wide values, filled once at start-up by NewContext and read-only afterwards.
const PathSettings& Paths();
const VendorSettings& Vendor();
// The merged configuration tree.
platform::toml::Loader& Settings();

// Loads the configuration (configFile is the --config path, empty when not given), creates the
// folders, sets up logging, removes the temporary files that killed address updates left in the
// configuration folder, then reads the vendor table and the events-server address.
platform::errors::Error NewContext(const std::string& configFile);

// The layers, lowest first: embedded defaults, the build's edition, <config folder>/app.toml,
// ./app.toml, configFile. Missing custom files in the two folders are only warned about.
platform::errors::Error loadConfig(const std::string& configFile);
// loadConfig with the edition named; an edition the tree lacks fails like a bad build would.
platform::errors::Error loadLayers(std::string_view edition, const std::string& configFile);

// Decodes this platform's path table into Paths() and creates its folders.
platform::errors::Error configPaths();

// Creates path and its missing parents, those made with mode (see platform::file::CreateFolders);
// returns it with every backslash turned into a slash.
platform::errors::Result<std::string> createPath(const std::string& path, unsigned mode = 0777);

// One layer of the last loadConfig, as it went. Only the last pass over the layers is kept, so the
// list names the files whose settings are in force.
struct Layer {
  enum class State { Read, Missing, Unreadable, Broken };
  std::string name;  // "defaults", "edition", "config folder", "working folder", "--config"
  std::string
      file;  // the path read, made absolute; "embedded:<folder>/conf/app.toml" for compiled-in ones
  State state = State::Read;
  platform::errors::Error err;  // why a file is missing, unreadable or broken
  std::string text;             // the document, when read
};
const std::vector<Layer>& Layers();

// The key of the folders table on this platform.
std::string_view PathTableKey();

}  // namespace config
