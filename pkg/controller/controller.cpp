#include "pkg/controller/controller.h"

#include <utility>

#include "pkg/client/requests.h"
#include "pkg/config/config.h"
#include "pkg/controller/door.h"
#include "pkg/controller/grant.h"
#include "pkg/controller/offline.h"
#include "pkg/observe/observe.h"
#include "pkg/observe/role.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/log/log.h"
#include "platform/thread/name.h"

namespace controller {

namespace context = platform::context;
namespace errors = platform::errors;
namespace devices = Quorix::devices;
namespace gpio = terminal::gpio;

namespace {

namespace log = platform::log;

}  // namespace

std::string portOf(const devices::DevicePtr& reader) {
  if (auto r = std::dynamic_pointer_cast<terminal::tty::device>(reader))
    return r->PortDetail().name;
  return reader->ID();
}

controler::controler(Options options)
    : options_(std::move(options)),
      access_(std::make_shared<pkg::access::access>()),
      lastBeat_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  std::tie(life_, end_) = context::WithCancel(context::Background());
  heartbeat_ = std::thread([this, life = life_] {
    platform::thread::SetName("heartbeat");
    heartbeats(life);
  });
}

controler::~controler() { Stop(); }

void controler::Stop(std::optional<std::chrono::milliseconds> patience) {
  const auto giveUp = std::chrono::steady_clock::now() +
                      patience.value_or(std::chrono::milliseconds::zero());
  end_();
  // The watcher starts loops: it ends first, so that every loop is known below.
  if (watcher_.joinable()) watcher_.join();
  bool busy = false;
  {
    // A loop waits in Capture until its reader sends a line; closing the reader ends the wait.
    // A loop that was between its check of the context and its next Capture reopens the reader
    // there, so close again until every loop has seen the end.
    std::unique_lock lk(loopsMu_);
    while (running_ > 0) {
      for (auto& l : loops_) (void)l.reader->Close();
      loopEnded_.wait_for(lk, std::chrono::milliseconds(10), [this] { return running_ == 0; });
      if (patience && running_ > 0 && std::chrono::steady_clock::now() >= giveUp) {
        busy = true;  // its next look at the context ends it before any Capture
        break;
      }
    }
    // A loop may have reopened its reader after the last close above and then seen the end.
    for (auto& l : loops_) (void)l.reader->Close();
  }
  {
    // No press may release a door once the controller has stopped.
    std::map<int, std::unique_ptr<DoorSupervisor>> doors;
    std::lock_guard lk(doorsMu_);
    doors.swap(doors_);
  }
  if (busy) return;
  for (auto& l : loops_) {
    if (l.task.joinable()) l.task.join();
  }
  // A heartbeat under way takes its request's time-out to end; a process about to end need not
  // wait for it.
  if (!patience && heartbeat_.joinable()) heartbeat_.join();
}

void controler::heartbeats(const context::Context& ctx) {
  // One warning when heartbeats start failing and one entry when they work again: a server that
  // stays away for a day must not fill the log, and the next heartbeat follows on time anyway.
  bool failing = false;
  do {
    lastBeat_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    observe::HeartbeatBegan(beatAllowance());
    auto beat = client::RequestStatus(options_.loop.client);
    observe::HeartbeatDone(beat.has_value(), beat ? std::string() : beat.error().Text());
    if (!beat && !failing) {
      log::Warn().Err(beat.error()).Msg("heartbeats failing");
    } else if (beat && failing) {
      log::Info().Msg("heartbeats succeed again");
    }
    failing = !beat;
  } while (!ctx.WaitFor(options_.loop.durations.heartbeat));
}

void controler::Status() { heartbeats(context::Background()); }

std::chrono::nanoseconds controler::beatAllowance() const {
  const auto& o = options_.loop;
  return 2 * o.durations.heartbeat + o.client.totalTimeout;
}

bool controler::HeartbeatAlive(std::chrono::steady_clock::time_point now) const {
  const auto last =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastBeat_.load()));
  return now - last <= beatAllowance();
}

errors::Error controler::Start() { return Start(context::Background()); }

errors::Error controler::Start(const context::Context& stop) {
  const Durations& d = options_.loop.durations;

  std::string entryID = options_.entryID, exitID = options_.exitID;
  bool hotplug = options_.hotplug.value_or(false);
  std::vector<std::string> listed;
  if (entryID.empty() || exitID.empty() || !options_.hotplug || (hotplug && !options_.arrivals)) {
    auto settings = terminal::tty::LoadReaderSettings();
    if (settings) {
      if (entryID.empty()) entryID = settings->Entry;
      if (exitID.empty()) exitID = settings->Exit;
      if (!options_.hotplug) hotplug = settings->Hotplug;
      listed = settings->Ports;
    } else if (entryID.empty() || exitID.empty()) {
      log::Error().Err(settings.error()).Msg("can't read reader settings");
      return settings.error();
    }
  }
  if (auto err = terminal::tty::SameReader(entryID, exitID)) {
    log::Error().Err(err).Msg("can't assign reader roles");
    return err;
  }

  devices::Manager* readers = options_.readers ? options_.readers() : terminal::tty::New();
  auto pins = options_.pins ? options_.pins() : gpio::New();
  if (!pins) {
    log::Error().Err(pins.error()).Msg("can't open gpio");
    return pins.error();
  }
  // Before the wait for readers: a door is watched, and opens from inside, without them.
  superviseDoors(*pins);

  auto list = readers->Devices();
  if (!list) return list.error();
  if (readers->Count() == 0) {
    // The first look again follows at once; every later one after a message and a pause.
    for (;;) {
      if (stop.Done()) return stop.Err();
      list = readers->Devices();
      if (!list) return list.error();
      if (readers->Count() > 0) break;
      log::Info().Msg("Waiting for devices...");
      if (stop.WaitFor(d.deviceWait)) return stop.Err();
    }
  }

  pins_ = *pins;
  sensor_ = pins_->AddInput(kSensor);
  signal_ = pins_->AddOutput(kSignal);
  roles_ = {role{entryID, observe::RoleName(observe::Role::Entry), kEntryInput, 1, kEntryEnter,
                 kEntryConfirm},
            role{exitID, observe::RoleName(observe::Role::Exit), kExitInput, 2, kExitEnter,
                 kExitConfirm}};
  hotplug_ = hotplug;

  {
    auto [ready, cancel] = context::WithTimeout(life_, d.readyPulse);
    log::Trace().Msg("Device Ready");
    (void)signal_->Blink(ready);
    ready.Wait();
    cancel();
  }

  std::map<std::string, std::string> present;
  for (const auto& reader : *list) {
    log::Info().Msgf("Found device: %s", reader->ID());
    present[reader->ID()] = portOf(reader);
    if (auto err = serve(reader, false)) return err;
  }

  if (hotplug_) {
    auto arrivals = options_.arrivals ? options_.arrivals() : NewSystemArrivals(listed);
    watcher_ =
        std::thread([this, readers, a = std::move(arrivals), p = std::move(present)]() mutable {
          platform::thread::SetName("reader-watch");
          watch(readers, std::move(a), std::move(p));
        });
  }
  return {};
}

void controler::superviseDoors(gpio::Manager* pins) {
  std::lock_guard lk(doorsMu_);
  if (!doors_.empty() || life_.Done()) return;
  const Durations d = options_.loop.durations;
  auto sensor = pins->AddInput(kSensor);
  for (const DoorPins& p : {kEntryDoorPins, kExitDoorPins}) {
    if (!DoorSupervisor::Wanted(*pins, p)) continue;
    auto confirm = pins->AddOutput(p.side == observe::Role::Exit ? kExitConfirm : kEntryConfirm);
    doors_[p.enter] = std::make_unique<DoorSupervisor>(
        life_, pins, p, DoorTimes{d.heldOpen, d.doorGrace},
        [d, confirm, sensor](const context::Context& ctx, gpio::Pin& enter) {
          Grant(ctx, d, enter, *confirm, *sensor);
        });
  }
}

std::shared_ptr<gpio::Pin> controler::enterOutput(int number) {
  {
    std::lock_guard lk(doorsMu_);
    if (auto it = doors_.find(number); it != doors_.end()) return it->second->Enter();
  }
  return pins_->AddOutput(number);
}

namespace {
std::atomic<controler*> gMade{nullptr};
}  // namespace

controler* Made() { return gMade.load(); }

controler* New() {
  // Never destroyed: its tasks run until the process ends.
  static controler* const instance = [] {
    Options o;
    o.loop.offline = NewOfflineGrants(LoadOfflineSettings(config::Settings()));
    // The run's pin set-up has logged any bad [pins] value already.
    config::Fallbacks logged;
    o.loop.durations.heldOpen = gpio::LoadPinSettings(config::Settings(), logged).heldOpen;
    return new controler(std::move(o));
  }();
  gMade.store(instance);
  return instance;
}

}  // namespace controller
