// Which readers the controller serves, and the hot-plug watcher that keeps it so as readers come
// and go.
#include <set>
#include <utility>

#include "pkg/controller/controller.h"
#include "pkg/observe/observe.h"
#include "pkg/observe/role.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/naming.h"
#include "platform/log/log.h"
#include "platform/thread/name.h"

namespace controller {

namespace errors = platform::errors;
namespace devices = Quorix::devices;

namespace {

namespace log = platform::log;
namespace tty = terminal::tty;

tty::PortNames namesOf(const devices::DevicePtr& reader) {
  if (auto r = std::dynamic_pointer_cast<tty::device>(reader)) return r->Names();
  return {};
}

// Through the reader's own logger where it has one, so that the entry names its port.
platform::log::Event readerEntry(const devices::DevicePtr& reader, bool error) {
  if (auto r = std::dynamic_pointer_cast<tty::device>(reader))
    return error ? r->Log().Error() : r->Log().Info();
  auto e = error ? log::Error() : log::Info();
  if (e.Enabled()) e.Str("uid", reader->ID());
  return e;
}

}  // namespace

errors::Error controler::serve(const devices::DevicePtr& reader, bool again) {
  const std::string id = reader->ID();
  const std::string port = portOf(reader);
  const tty::PortNames names = namesOf(reader);
  const role* match = nullptr;
  int matches = 0;
  for (const role& r : roles_) {
    if (!tty::HasRole(r.id, id, names)) continue;
    match = &r;
    ++matches;
  }
  if (matches > 1) {
    // Two names of one port, one under each role.
    auto err = errors::Newf("entry and exit are the same reader %s", id);
    bool first = false;
    {
      std::lock_guard lk(loopsMu_);
      first = !std::exchange(served_[id].twoRoles, true);
    }
    if (first || !again) log::Error().Err(err).Msg("can't assign reader roles");
    observe::ReaderState(port, id, "", false, err.Text());
    return again ? errors::Error{} : err;
  }
  if (!match) {
    // Once per port: an operator who mistyped a role's identity sees which one this port has.
    bool first = false;
    {
      std::lock_guard lk(loopsMu_);
      first = !std::exchange(served_[id].noRole, true);
    }
    if (first) log::Debug().Str("port", port).Str("identity", id).Msg("reader without a role");
    observe::ReaderState(port, id, "", false, "");
    return {};
  }

  bool wasGone = false;
  {
    std::lock_guard lk(loopsMu_);
    if (served_[id].running) return {};
  }
  if (auto err = reader->Open()) {
    observe::ReaderState(port, id, match->name, false, err.Text());
    bool first = false;
    {
      std::lock_guard lk(loopsMu_);
      first = !std::exchange(served_[id].openFailed, true);
    }
    if (!again) {
      log::Error().Err(err).Msg("can't open");
      return err;
    }
    if (first) readerEntry(reader, true).Err(err).Msg("can't open");
    return {};
  }
  {
    std::lock_guard lk(loopsMu_);
    served& s = served_[id];
    wasGone = std::exchange(s.gone, false);
    s.openFailed = false;
    s.running = true;
  }
  if (wasGone) readerEntry(reader, false).Str("role", match->name).Msg("reader back");
  observe::ReaderState(port, id, match->name, true, "");
  startLoop(reader, *match, port);
  return {};
}

void controler::watch(devices::Manager* readers, std::unique_ptr<Arrivals> arrivals,
                      std::map<std::string, std::string> present) {
  std::set<std::string> known;
  for (const auto& [id, port] : present) known.insert(id);
  while (!life_.Done()) {
    arrivals->Wait(life_, options_.loop.durations.rescan);
    if (life_.Done()) return;
    auto list = readers->Devices();
    if (!list) {
      // The next look tries again; one failed enumeration is no reason to stop serving.
      log::Debug().Err(list.error()).Msg("can't list readers");
      continue;
    }
    std::map<std::string, std::string> now;
    for (const auto& reader : *list) {
      const std::string id = reader->ID();
      now[id] = portOf(reader);
      if (known.insert(id).second) log::Info().Msgf("Found device: %s", id);
      (void)serve(reader, true);
    }
    for (const auto& [id, port] : present)
      if (!now.contains(id)) observe::ReaderGone(port);
    present = std::move(now);
  }
}

void controler::startLoop(devices::DevicePtr reader, const role& r, const std::string& port) {
  auto input = pins_->AddInput(r.input);
  auto enter = enterOutput(r.enter);
  auto confirm = pins_->AddOutput(r.confirm);
  LoopOptions options = options_.loop;
  const std::string id = reader->ID();
  if (hotplug_) {
    // The watcher reports the failure of the read; the device's own entry would be a second one.
    if (auto t = std::dynamic_pointer_cast<tty::device>(reader)) t->ReportReadFailures(false);
    options.readerGone = [this, reader, id, port, name = r.name](const errors::Error& err) {
      readerEntry(reader, true).Err(err).Str("role", name).Msg("reader gone");
      observe::ReaderState(port, id, name, false, err.Text());
      std::lock_guard lk(loopsMu_);
      served_[id].gone = true;
    };
  }
  std::vector<std::thread> ended;
  std::lock_guard lk(loopsMu_);
  std::erase_if(loops_, [&](loopTask& l) {
    if (!l.ended->load()) return false;
    ended.push_back(std::move(l.task));
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++running_;
  std::thread task([=, this, life = life_, direction = r.direction] {
    platform::thread::SetName("reader-" +
                              std::string(observe::RoleName(observe::RoleOf(direction))));
    EnableReaderOnline(life, access_, reader, input, direction, enter, confirm, sensor_, signal_,
                       options);
    std::lock_guard lk(loopsMu_);
    served_[id].running = false;
    --running_;
    done->store(true);
    loopEnded_.notify_all();
  });
  loops_.push_back({std::move(task), reader, done});
  // An ended task has at most its unlock left to do.
  for (auto& t : ended) t.join();
}

}  // namespace controller
