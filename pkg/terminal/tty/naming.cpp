/*
 * Gives reader ports their names and matches configured roles against them. NameReaderPorts reads
 * the by-path and by-id folders once per call into maps keyed by the line each link resolves to.
 * It then looks up each port's real line in those maps and sets the port's name from the chosen
 * Naming, falling back to the device name. Warnings go through a caller-held set, so a repeated
 * enumeration does not log the same one again. IsReaderID and HasRole decide whether a role text
 * is a reader identity, compared without letter case, or a port name, compared exactly.
 */
#include "pkg/terminal/tty/naming.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/log/log.h"

namespace terminal::tty {

namespace serial = platform::serial;

namespace {

namespace log = platform::log;
namespace fs = std::filesystem;

std::string realName(const std::string& name) {
  auto r = serial::ResolvePortName(name);
  // A name that cannot be resolved gives an empty text, which callers treat as a port or link with
  // no line behind it.
  return r ? *r : std::string();
}

// The links of one folder by the line they lead to; of several links to one line the first in
// name order, so that the choice does not depend on the order the folder is read in.
std::map<std::string, std::string> linksIn(const fs::path& folder) {
  std::map<std::string, std::string> byReal;
  std::error_code ec;
  // The error_code overloads never throw: a missing or unreadable folder stops the loop and leaves
  // the map empty or partial.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string link = it->path().string();
    std::string real = realName(link);
    if (real.empty()) continue;  // a dangling link: its device is gone
    auto [at, added] = byReal.emplace(real, link);
    if (!added && link < at->second) at->second = link;
  }
  return byReal;
}

std::string find(const std::map<std::string, std::string>& links, const std::string& real) {
  auto it = links.find(real);
  return it == links.end() ? std::string() : it->second;
}

bool warnOnce(std::set<std::string>* warned, const std::string& key) {
  // A null set means warn every time; otherwise only the first insert of key returns true.
  return warned == nullptr || warned->insert(key).second;
}

}  // namespace

std::string_view Name(Naming n) {
  switch (n) {
    case Naming::ByPath:
      return "by-path";
    case Naming::ByID:
      return "by-id";
    default:
      return "device";
  }
}

std::optional<Naming> ParseNaming(std::string_view text) {
  for (Naming n : {Naming::Device, Naming::ByPath, Naming::ByID})
    if (text == Name(n)) return n;
  return std::nullopt;
}

const std::string& PortNames::Under(Naming n) const {
  // Device naming always picks the device name, and an empty link falls back to it too.
  const std::string& link = n == Naming::ByPath ? byPath : n == Naming::ByID ? byID : device;
  return link.empty() ? device : link;
}

std::vector<ReaderPort> NameReaderPorts(const std::vector<serial::PortDetails>& ports,
                                        Naming naming, const LinkFolders& links,
                                        std::set<std::string>* warned) {
  std::map<std::string, std::string> byPath, byID;
  const bool linkFolders = serial::HasLinkFolders();
  if (linkFolders) {
    byPath = linksIn(fs::path(links.root) / "by-path");
    byID = linksIn(fs::path(links.root) / "by-id");
  } else if (naming != Naming::Device && warnOnce(warned, std::string(Name(naming)))) {
    log::Warn()
        .Str("naming", std::string(Name(naming)))
        .Msg("no by-path or by-id links on this system: readers keep their port names");
  }

  std::vector<ReaderPort> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    ReaderPort r{p, {}};
    r.names.device = p.name;
    r.names.real = realName(p.name);
    // An unresolved port keeps empty byPath and byID, so Under gives its device name.
    if (!r.names.real.empty()) {
      r.names.byPath = find(byPath, r.names.real);
      r.names.byID = find(byID, r.names.real);
    }
    r.port.name = r.names.Under(naming);
    // Under ByID, a ttyUSB1 with no by-id link keeps its device name and is warned once, keyed by
    // its port name. The Device naming never warns.
    if (linkFolders && naming != Naming::Device && r.port.name == r.names.device &&
        warnOnce(warned, p.name)) {
      log::Warn()
          .Str("port", p.name)
          .Str("naming", std::string(Name(naming)))
          .Msg("no stable link for serial port, its device name is used");
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool IsReaderID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 groups. The unsigned char cast keeps
    // isxdigit defined for negative chars.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool HasRole(std::string_view role, const std::string& id, const PortNames& names) {
  if (role.empty()) return false;
  // A UUID-shaped role is only ever compared with id and never falls through to the port names.
  if (IsReaderID(role)) {
    if (role.size() != id.size()) return false;
    for (std::size_t i = 0; i < id.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(role[i])) !=
          std::tolower(static_cast<unsigned char>(id[i])))
        return false;
    return true;
  }
  // Names are compared exactly; an empty name is skipped, so it can never match.
  for (const std::string* n : {&names.device, &names.byPath, &names.byID, &names.real})
    if (!n->empty() && role == *n) return true;
  return false;
}

}  // namespace terminal::tty
