#include "pkg/controller/door.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/observe/observe.h"
#include "platform/log/log.h"
#include "platform/thread/name.h"

namespace controller {

namespace context = platform::context;
namespace errors = platform::errors;
namespace gpio = terminal::gpio;

namespace {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;

}  // namespace

// Everything the driver's task, the pulses' ends, the held-open timer and the releaser share.
// The callbacks hold it weakly: the pin manager keeps its subscribers for good, and a pulse may
// end after the supervisor is gone.
struct DoorSupervisor::core : std::enable_shared_from_this<core> {
  core(context::Context l, observe::Role r, DoorTimes t)
      : life(std::move(l)), side(observe::RoleName(r)), times(t) {}

  const context::Context life;
  const std::string_view side;
  const DoorTimes times;

  std::mutex mu;
  std::condition_variable wake;
  bool stopped = false;

  // The enter output's pulses on now, by number, with what tells of their end; and when the last
  // one ended.
  std::uint64_t pulseCount = 0;
  std::map<std::uint64_t, context::Context::Registration> pulses;
  std::optional<Clock::time_point> lastOff;

  // The door, when its contact is watched.
  bool supervised = false;
  bool seen = false;  // the contact has reported a change
  observe::Door state = observe::Door::Closed;
  std::uint64_t opening = 0;  // counts openings and closings: a held-open timer belongs to one
  // The held-open timer: the context holds the deadline, which ends with its last holder.
  context::Context held;
  context::CancelFunc cancelHeld;
  context::Context::Registration heldTimer;

  // The button: a press waiting for the releaser, and a release under way.
  bool pending = false;
  bool releasing = false;

  // Under mu.
  bool authorised(Clock::time_point now) const {
    return !pulses.empty() || (lastOff && now - *lastOff <= times.grace);
  }

  // Under mu.
  void report(observe::Door d) {
    state = d;
    observe::DoorState(side, d);
  }

  // Counted before the output goes on: a door that opens the moment it does is authorised.
  std::uint64_t pulseBegan(const context::Context& pulse) {
    std::uint64_t n = 0;
    {
      std::lock_guard lk(mu);
      n = ++pulseCount;
      pulses.emplace(n, context::Context::Registration());
    }
    // Not under mu: a pulse that has already ended calls back at once.
    auto end = pulse.OnDone([w = weak_from_this(), n] {
      if (auto c = w.lock()) c->pulseEnded(n, true);
    });
    std::lock_guard lk(mu);
    if (auto it = pulses.find(n); it != pulses.end()) it->second = std::move(end);
    return n;
  }

  // wentOff: the output was on, and the grace begins; otherwise it never went on.
  void pulseEnded(std::uint64_t n, bool wentOff) {
    std::lock_guard lk(mu);
    if (pulses.erase(n) == 0) return;
    if (wentOff) lastOff = Clock::now();
  }

  void contact(int level) {
    context::CancelFunc cancel;
    std::uint64_t armed = 0;
    {
      std::lock_guard lk(mu);
      if (stopped || life.Done()) return;
      seen = true;
      if (level == 1) {
        if (state != observe::Door::Closed) return;
        if (authorised(Clock::now())) {
          armed = ++opening;
          report(observe::Door::Open);
        } else {
          log::Error().Str("side", side).Msg("door forced");
          observe::DoorEvent(side, observe::DoorEventKind::Forced);
          report(observe::Door::Forced);
        }
      } else {
        if (state == observe::Door::Closed) return;
        if (state == observe::Door::HeldOpen || state == observe::Door::Forced) {
          log::Warn().Str("side", side).Msg("door closed");
          observe::DoorEvent(side, observe::DoorEventKind::Closed);
        }
        ++opening;
        cancel = std::move(cancelHeld);
        report(observe::Door::Closed);
      }
    }
    // Not under mu: cancelling calls the timer's callback, which takes it.
    if (cancel) cancel();
    if (armed) armHeld(armed);
  }

  // Starts the held-open timer of the opening numbered n.
  void armHeld(std::uint64_t n) {
    auto [timer, cancel] = context::WithTimeout(life, times.heldOpen);
    {
      std::lock_guard lk(mu);
      if (opening != n) {
        // Closed again meanwhile.
        cancel();
        return;
      }
      held = timer;
      cancelHeld = cancel;
    }
    auto expired = timer.OnDone([w = weak_from_this(), n] {
      if (auto c = w.lock()) c->heldExpired(n);
    });
    std::lock_guard lk(mu);
    heldTimer = std::move(expired);
  }

  void heldExpired(std::uint64_t n) {
    std::lock_guard lk(mu);
    // A closing, or the end of supervision, also ends the timer.
    if (stopped || life.Done() || opening != n || state != observe::Door::Open) return;
    log::Warn().Str("side", side).Dur("allowed", times.heldOpen).Msg("door held open");
    observe::DoorEvent(side, observe::DoorEventKind::HeldOpen);
    report(observe::Door::HeldOpen);
  }

  void pressed(int level) {
    if (level != 1) return;
    std::lock_guard lk(mu);
    if (stopped || life.Done()) return;
    log::Info().Str("side", side).Msg("request to exit");
    observe::DoorEvent(side, observe::DoorEventKind::RequestToExit);
    // One grant sequence at a time on a side: the door is open to this press already, and a second
    // sequence would listen for the same passage.
    if (pending || releasing || !pulses.empty()) {
      log::Debug().Str("side", side).Msg("door released already");
      return;
    }
    pending = true;
    wake.notify_all();
  }
};

// The side's enter output, telling the supervisor of each pulse that went out.
class DoorSupervisor::watchedOutput : public gpio::Pin {
 public:
  watchedOutput(std::shared_ptr<gpio::Pin> out, std::weak_ptr<core> c)
      : out_(std::move(out)), core_(std::move(c)) {}

  errors::Error Blink(const context::Context& ctx) override {
    auto c = core_.lock();
    const std::uint64_t n = c ? c->pulseBegan(ctx) : 0;
    if (auto err = out_->Blink(ctx)) {
      if (c) c->pulseEnded(n, false);
      return err;
    }
    return {};
  }
  errors::Result<int> Listen(const context::Context& ctx) override { return out_->Listen(ctx); }
  errors::Result<int> Read() override { return out_->Read(); }
  errors::Error TurnOff() override { return out_->TurnOff(); }
  errors::Error TurnOn() override { return out_->TurnOn(); }
  errors::Error Write(int level) override { return out_->Write(level); }

 private:
  const std::shared_ptr<gpio::Pin> out_;
  const std::weak_ptr<core> core_;
};

bool DoorSupervisor::Wanted(const gpio::Manager& pins, const DoorPins& p) {
  return pins.Mapped(p.contact) || pins.Mapped(p.exitRequest);
}

DoorSupervisor::DoorSupervisor(const context::Context& life, gpio::Manager* pins, DoorPins p,
                               DoorTimes t, Release release) {
  auto [own, end] = context::WithCancel(life);
  end_ = std::move(end);
  core_ = std::make_shared<core>(own, p.side, t);
  enter_ = std::make_shared<watchedOutput>(pins->AddOutput(p.enter), core_);
  std::weak_ptr<core> weak = core_;

  if (pins->Subscribe(p.contact, [weak](int level) {
        if (auto c = weak.lock()) c->contact(level);
      })) {
    auto contact = pins->AddInput(p.contact);
    std::uint64_t openAtStart = 0;
    {
      std::lock_guard lk(core_->mu);
      core_->supervised = true;
      // Unless the driver has reported since the subscription, the contact's level is the door's.
      auto level = contact->Read();
      if (!core_->seen) {
        const bool open = level && *level == 1;
        core_->report(open ? observe::Door::Open : observe::Door::Closed);
        if (open) openAtStart = ++core_->opening;
      }
    }
    // Nobody saw it open: not forced, but held open if it stays so.
    if (openAtStart) core_->armHeld(openAtStart);
  }

  const bool button = pins->Subscribe(p.exitRequest, [weak](int level) {
    if (auto c = weak.lock()) c->pressed(level);
  });
  if (button) {
    releaser_ = std::thread([c = core_, enter = enter_, release = std::move(release)] {
      platform::thread::SetName(std::string("door-") + std::string(c->side));
      std::unique_lock lk(c->mu);
      for (;;) {
        c->wake.wait(lk, [&] { return c->stopped || c->pending; });
        if (c->stopped) return;
        c->pending = false;
        c->releasing = true;
        lk.unlock();
        release(c->life, *enter);
        lk.lock();
        c->releasing = false;
      }
    });
  }
  log::Info()
      .Str("side", core_->side)
      .Bool("contact", core_->supervised)
      .Bool("request_to_exit", button)
      .Dur("held_open", t.heldOpen)
      .Msg("door supervised");
}

DoorSupervisor::~DoorSupervisor() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopped = true;
  }
  core_->wake.notify_all();
  // Ends a release under way and the held-open timer.
  end_();
  if (releaser_.joinable()) releaser_.join();
}

}  // namespace controller
