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

Naming ReaderNaming(const ReaderSettings& s, config::Fallbacks& fallbacks) {
  if (auto n = ParseNaming(s.Naming)) return *n;
  fallbacks.push_back({"readers.naming", config::QuotedText(s.Naming),
                       errors::Newf("unknown naming \"%s\"", s.Naming),
                       "\"device\", \"by-path\" or \"by-id\"", "\"device\""});
  return Naming::Device;
}

Naming ReaderNaming(const ReaderSettings& s) {
  config::Fallbacks fallbacks;
  const Naming n = ReaderNaming(s, fallbacks);
  for (const auto& f : fallbacks) {
    platform::log::Error()
        .Str("key", f.key)
        .Str("value", s.Naming)
        .Msg("readers.naming must be \"device\", \"by-path\" or \"by-id\"; \"device\" is used");
  }
  return n;
}

errors::Error SameReader(const std::string& entry, const std::string& exit) {
  if (entry != exit) return {};
  return errors::Newf("entry and exit are the same reader %s", entry);
}

}  // namespace terminal::tty
