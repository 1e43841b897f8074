#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/Ostrel/cmd/service.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/settings.h"

namespace cmd {

namespace tty = terminal::tty;

// For the installer: which identity to put under [readers] entry or exit for a given port.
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
  if (list->empty()) std::fprintf(stderr, "no readers found\n");
  for (const auto& d : *list) {
    const std::string id = d->ID();
    std::string port, usb = "-";
    if (auto r = std::dynamic_pointer_cast<tty::device>(d)) {
      const auto& p = r->PortDetail();
      port = p.name;
      if (p.isUSB) usb = p.vid + ":" + p.pid;
    }
    std::string role;
    if (id == settings->Entry) role = "entry";
    if (id == settings->Exit) role += role.empty() ? "exit" : ",exit";
    if (role.empty()) role = "none";
    std::printf("%s\t%s\t%s\t%s\n", port.c_str(), id.c_str(), usb.c_str(), role.c_str());
  }
}

}  // namespace cmd
