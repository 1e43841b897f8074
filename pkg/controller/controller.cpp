#include "pkg/controller/controller.h"

#include <utility>

#include "pkg/client/requests.h"
#include "pkg/observe/observe.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/log/log.h"
#include "platform/thread/name.h"

namespace controller {

namespace {

namespace log = platform::log;

}  // namespace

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

controler::~controler() {
  end_();
  {
    // A loop waits in Capture until its reader sends a line; closing the reader ends the wait.
    // A loop that was between its check of the context and its next Capture reopens the reader
    // there, so close again until every loop has seen the end.
    std::unique_lock lk(loopsMu_);
    while (running_ > 0) {
      for (auto& r : opened_) (void)r->Close();
      loopEnded_.wait_for(lk, std::chrono::milliseconds(10), [this] { return running_ == 0; });
    }
  }
  if (heartbeat_.joinable()) heartbeat_.join();
  for (auto& t : loops_) t.join();
}

void controler::heartbeats(const context::Context& ctx) {
  // One warning when heartbeats start failing and one entry when they work again: a server that
  // stays away for a day must not fill the log, and the next heartbeat follows on time anyway.
  bool failing = false;
  do {
    lastBeat_.store(std::chrono::steady_clock::now().time_since_epoch().count());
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

bool controler::HeartbeatAlive(std::chrono::steady_clock::time_point now) const {
  const auto last =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastBeat_.load()));
  const auto& o = options_.loop;
  return now - last <= 2 * o.durations.heartbeat + o.client.totalTimeout;
}

errors::Error controler::Start() { return Start(context::Background()); }

errors::Error controler::Start(const context::Context& stop) {
  const Durations& d = options_.loop.durations;

  std::string entryID = options_.entryID, exitID = options_.exitID;
  if (entryID.empty() || exitID.empty()) {
    auto settings = terminal::tty::LoadReaderSettings();
    if (!settings) {
      log::Error().Err(settings.error()).Msg("can't read reader settings");
      return settings.error();
    }
    if (entryID.empty()) entryID = settings->Entry;
    if (exitID.empty()) exitID = settings->Exit;
  }
  if (entryID == exitID) {
    // Two loops on one reader would take turns at its codes, each with its own direction.
    auto err = errors::Newf("entry and exit are the same reader %s", entryID);
    log::Error().Err(err).Msg("can't assign reader roles");
    return err;
  }

  devices::Manager* readers = options_.readers ? options_.readers() : terminal::tty::New();
  auto pins = options_.pins ? options_.pins() : gpio::New();
  if (!pins) {
    log::Error().Err(pins.error()).Msg("can't open gpio");
    return pins.error();
  }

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

  auto sensor = (*pins)->AddInput(kSensor);
  auto signal = (*pins)->AddOutput(kSignal);

  {
    auto [ready, cancel] = context::WithTimeout(life_, d.readyPulse);
    log::Trace().Msg("Device Ready");
    (void)signal->Blink(ready);
    ready.Wait();
    cancel();
  }

  for (const auto& reader : *list) {
    log::Info().Msgf("Found device: %s", reader->ID());
    struct Role {
      const std::string& id;
      int input, direction, enter, confirm;
    };
    for (const Role& role : {Role{entryID, kEntryInput, 1, kEntryEnter, kEntryConfirm},
                             Role{exitID, kExitInput, 2, kExitEnter, kExitConfirm}}) {
      if (reader->ID() != role.id) continue;
      if (auto err = reader->Open()) {
        log::Error().Err(err).Msg("can't open");
        return err;
      }
      auto input = (*pins)->AddInput(role.input);
      auto enter = (*pins)->AddOutput(role.enter);
      auto confirm = (*pins)->AddOutput(role.confirm);
      startLoop(reader, input, role.direction, enter, confirm, sensor, signal);
    }
  }
  return {};
}

void controler::startLoop(devices::DevicePtr reader, std::shared_ptr<gpio::Pin> input,
                          int direction, std::shared_ptr<gpio::Pin> enter,
                          std::shared_ptr<gpio::Pin> confirm, std::shared_ptr<gpio::Pin> sensor,
                          std::shared_ptr<gpio::Pin> signal) {
  std::lock_guard lk(loopsMu_);
  opened_.push_back(reader);
  ++running_;
  loops_.emplace_back([=, this, life = life_] {
    platform::thread::SetName(direction == 2 ? "reader-exit" : "reader-entry");
    EnableReaderOnline(life, access_, reader, input, direction, enter, confirm, sensor, signal,
                       options_.loop);
    std::lock_guard done(loopsMu_);
    --running_;
    loopEnded_.notify_all();
  });
}

controler* New() {
  // Never destroyed: its tasks run until the process ends.
  static controler* const instance = new controler();
  return instance;
}

}  // namespace controller
