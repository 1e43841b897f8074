#include "pkg/terminal/tty/settings.h"

#include "pkg/config/config.h"

namespace terminal::tty {

namespace errors = platform::errors;

void Describe(platform::toml::Fields& f, ReaderSettings& s) {
  f("ports", s.Ports)("entry", s.Entry)("exit", s.Exit);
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

}  // namespace terminal::tty
