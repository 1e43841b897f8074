#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/Ostrel/cmd/service.h"
#include "pkg/observe/role.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/naming.h"
#include "pkg/terminal/tty/settings.h"

namespace cmd {

namespace tty = terminal::tty;

// For the installer: which identity or name to put under [readers] entry or exit for a given
// port. The other two namings' names follow, so that the installer can choose among them.
void readersCommand(const Invocation&) {
  auto settings = tty::LoadReaderSettings();
  if (!settings) {
    std::fprintf(stderr, "Error: %s\n", settings.error().Text().c_str());
    std::exit(1);
  }
  auto list = tty::New()->Devices();
  if (!list) {
    std::fprintf(stderr, "Error: %s\n", list.error().Text().c_str());
    std::exit(1);
  }
  const auto naming = tty::ParseNaming(settings->Naming).value_or(tty::Naming::Device);
  if (list->empty()) std::fprintf(stderr, "no readers found\n");
  for (const auto& d : *list) {
    const std::string id = d->ID();
    std::string port, usb = "-", others;
    tty::PortNames names;
    if (auto r = std::dynamic_pointer_cast<tty::device>(d)) {
      const auto& p = r->PortDetail();
      port = p.name;
      if (p.isUSB) usb = p.vid + ":" + p.pid;
      names = r->Names();
      for (auto other : {tty::Naming::Device, tty::Naming::ByPath, tty::Naming::ByID}) {
        if (other == naming) continue;
        const std::string& n = other == tty::Naming::Device   ? names.device
                               : other == tty::Naming::ByPath ? names.byPath
                                                              : names.byID;
        others += "\t" + std::string(tty::Name(other)) + "=" + (n.empty() ? "-" : n);
      }
    }
    std::string role;
    if (tty::HasRole(settings->Entry, id, names)) role = observe::RoleName(observe::Role::Entry);
    if (tty::HasRole(settings->Exit, id, names)) {
      role += role.empty() ? "" : ",";
      role += observe::RoleName(observe::Role::Exit);
    }
    if (role.empty()) role = "none";
    std::printf("%s\t%s\t%s\t%s%s\n", port.c_str(), id.c_str(), usb.c_str(), role.c_str(),
                others.c_str());
  }
}

}  // namespace cmd
