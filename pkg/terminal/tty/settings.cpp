#include "pkg/terminal/tty/settings.h"

#include "pkg/config/config.h"
#include "platform/log/log.h"

namespace terminal::tty {

namespace errors = platform::errors;

void Describe(platform::toml::Fields& f, ReaderSettings& s) {
  f("ports", s.Ports)("entry", s.Entry)("exit", s.Exit)("naming", s.Naming)("hotplug", s.Hotplug)(
      "link_root", s.LinkRoot);
}

errors::Result<ReaderSettings> LoadReaderSettings(const platform::toml::Loader& settings) {
  ReaderSettings s;
  if (auto err = settings.Decode("readers", s))
    return errors::Fail(errors::Wrap("could not read reader settings", err));
  return s;
}

errors::Result<ReaderSettings> LoadReaderSettings() {
  return LoadReaderSettings(config::Settings());
}

Naming ReaderNaming(const ReaderSettings& s) {
  if (auto n = ParseNaming(s.Naming)) return *n;
  platform::log::Error()
      .Str("key", "readers.naming")
      .Str("value", s.Naming)
      .Msg("readers.naming must be \"device\", \"by-path\" or \"by-id\"; \"device\" is used");
  return Naming::Device;
}

}  // namespace terminal::tty
