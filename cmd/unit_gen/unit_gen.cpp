// Prints the unit of the packaged service: the program at --executable, run as --user (none:
// root), with the folders of the embedded Linux folders table of this build's edition.
//
//   unit_gen --executable /usr/bin/Ostrel --user ostrel > tilo.service
#include <cstdio>
#include <string>
#include <string_view>

#include "configs/configs.h"
#include "pkg/config/config.h"
#include "platform/service/service.h"
#include "platform/toml/loader.h"

namespace {

int usage() {
  std::fputs("usage: unit_gen --executable <path> [--user <name>]\n", stderr);
  return 2;
}

int fail(const std::string& what, const platform::errors::Error& err) {
  std::fprintf(stderr, "unit_gen: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string executable, user;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--executable") {
      executable = argv[++i];
    } else if (a == "--user") {
      user = argv[++i];
    } else {
      return usage();
    }
  }
  if (executable.empty() || executable[0] != '/') return usage();

  // The embedded layers only: what a fresh installation runs with.
  platform::toml::Loader settings;
  for (const auto& layer : configs::SettingsLayers()) {
    const std::string folder(layer.folder);
    if (layer.err) return fail(folder, layer.err);
    auto err = layer.folder == "default" ? settings.Read(layer.data, "default")
                                         : settings.Merge(layer.data, layer.folder);
    if (err) return fail(folder, err);
  }
  config::VendorSettings vendor;
  config::PathSettings paths;
  if (auto err = settings.Decode("vendor", vendor)) return fail("vendor", err);
  if (auto err = settings.Decode("path.linux", paths)) return fail("path.linux", err);

  platform::service::Config c;
  c.name = vendor.ProductName;
  c.displayName = vendor.ProductDisplayName;
  c.description = vendor.ProductDescription;
  c.arguments = {"run"};
  c.runAtLoad = true;
  c.keepAlive = true;
  c.user = user;
  c.writablePaths = {paths.Config, paths.Log, paths.Data};
  // The package's unit is written once, before any app.toml: it lets in the hot-plug monitor's
  // socket, which costs nothing, but not the GPIO chips: a door computer's chips may drive more
  // than doors, and an operator who chooses the gpiod driver lets them in with a drop-in.
  c.netlink = true;
  c.gpio = false;
  std::fputs(platform::service::UnitFile(c, executable).c_str(), stdout);
  return 0;
}
