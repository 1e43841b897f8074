#include "pkg/terminal/tty/ports.h"

#include <filesystem>
#include <optional>

#include "platform/log/log.h"

namespace terminal::tty {

namespace errors = platform::errors;
namespace serial = platform::serial;

namespace {

namespace log = platform::log;

// The enumerated name as a real path; the name itself when it cannot be resolved (gone meanwhile).
std::string realName(const std::string& name) {
  auto r = serial::ResolvePortName(name);
  return r ? *r : name;
}

}  // namespace

errors::Result<std::vector<serial::PortDetails>> ListReaderPorts(
    serial::TtySource& source, const std::vector<std::string>& listed,
    std::set<std::string>* missing) {
  auto all = serial::ListPorts(source);
  if (!all) return errors::Fail(all.error());

  std::vector<serial::PortDetails> ports;
  std::vector<std::string> reals;  // real path of each entry of ports
  std::vector<bool> taken;         // the entry already carries a listed name
  for (const auto& p : *all) {
    if (!p.isUSB) continue;
    ports.push_back(p);
    reals.push_back(realName(p.name));
    taken.push_back(false);
  }

  for (const std::string& path : listed) {
    if (path.empty()) continue;
    auto real = serial::ResolvePortName(path);
    if (!real) {
      if (!missing || missing->insert(path).second)
        log::Warn().Str("port", path).Err(real.error()).Msg("listed serial port not found");
      continue;
    }
    if (missing) missing->erase(path);
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < ports.size(); ++i)
      if (reals[i] == *real) at = i;
    if (at && taken[*at]) {
      // Two readers on one line would fight over it; the first listing wins.
      log::Warn().Str("port", path).Str("listed", ports[*at].name).Msg("serial port listed twice");
      continue;
    }
    if (at) {
      ports[*at].name = path;
      taken[*at] = true;
      continue;
    }

    serial::PortDetails p;
    p.product = std::filesystem::path(*real).filename().string();
    for (const auto& e : *all)
      if (!e.isUSB && realName(e.name) == *real) p = e;
    p.name = path;
    ports.push_back(std::move(p));
    reals.push_back(*real);
    taken.push_back(true);
  }
  return ports;
}

}  // namespace terminal::tty
