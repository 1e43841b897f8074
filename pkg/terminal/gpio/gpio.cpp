#include "pkg/terminal/gpio/gpio.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pkg/terminal/gpio/numbers.h"
#include "platform/log/log.h"

namespace terminal::gpio {

namespace context = platform::context;
namespace errors = platform::errors;

namespace log = platform::log;

// A mapped input's level as the driver last reported it, and who waits for it.
struct Manager::input {
  std::mutex mu;
  std::condition_variable cv;
  int level = 0;
  bool seen = false;        // a change has been reported since Open
  std::uint64_t rises = 0;  // changes to active, for Listen
  std::vector<std::function<void(int)>> subscribers;
};

namespace {

// A failed switch-off is tried again after these pauses, growing, until it goes through or the
// pins are released: an output must never stay on for want of one answer.
constexpr std::chrono::milliseconds kFirstRetry{50}, kLastRetry{2000};

}  // namespace

class Manager::pin : public Pin, public std::enable_shared_from_this<Manager::pin> {
 public:
  pin(int offset, std::shared_ptr<std::atomic<bool>> released, std::shared_ptr<Driver> driver,
      std::optional<Line> line, std::shared_ptr<input> in)
      : offset_(offset),
        released_(std::move(released)),
        driver_(std::move(driver)),
        line_(line),
        input_(std::move(in)) {}

  errors::Error Blink(const context::Context& ctx) override {
    if (auto err = Write(1)) return err;
    try {
      // The task holds the pin, so a pulse always ends even if the pin is dropped meanwhile.
      std::thread([self = shared_from_this(), ctx] {
        ctx.Wait();
        self->switchOff();
      }).detach();
    } catch (const std::system_error& e) {
      // Nobody would ever switch it off: do it now rather than leave the output on.
      (void)Write(0);
      return errors::Wrap("could not start pulse", errors::New(e.what()));
    }
    return {};
  }

  errors::Result<int> Listen(const context::Context& ctx) override {
    if (!input_) return ctx.Done() ? 0 : 1;
    // A passage is a change to active after the listening began; a sensor already active is
    // someone still in the beam from before.
    std::unique_lock lk(input_->mu);
    const std::uint64_t from = input_->rises;
    while (input_->rises == from) {
      if (ctx.Done()) return 0;
      // The context cannot wake us: look at it every few milliseconds.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      if (ctx.HasDeadline() && ctx.Deadline() < until) until = ctx.Deadline();
      input_->cv.wait_until(lk, until);
    }
    return 1;
  }

  errors::Result<int> Read() override {
    if (input_) {
      std::lock_guard lk(input_->mu);
      return input_->level;
    }
    if (line_) {
      std::lock_guard lk(mu_);
      return level_;
    }
    return 0;
  }

  errors::Error TurnOff() override { return Write(0); }

  errors::Error TurnOn() override { return Write(1); }

  errors::Error Write(int level) override {
    std::lock_guard lk(mu_);
    return write(level);
  }

  // Switches the pin off if it is on; true when it was.
  bool release() {
    std::lock_guard lk(mu_);
    if (level_ == 0) return false;
    log::Trace().Msgf("Set pin %d %s\n", offset_, LevelName(0));
    // The manager drives every mapped output off after this, whatever this write gives.
    (void)drive(0);
    level_ = 0;
    log::Info().Int("pin", offset_).Msg("output switched off at stop");
    return true;
  }

 private:
  // Under mu_, so that Release either sees this pin on or this write sees the release.
  errors::Error write(int level) {
    ++writes_;
    if (level != 0 && released_->load()) {
      return errors::New(
          fmt::format("pin {}: outputs are released, the program is stopping", offset_));
    }
    log::Trace().Msgf("Set pin %d %s\n", offset_, LevelName(level));
    if (auto err = drive(level)) return err;
    level_ = level;
    return {};
  }

  // The line under a mapped output; nothing for a log-only pin.
  errors::Error drive(int level) {
    if (!driver_ || !line_ || !line_->output) return {};
    if (level != 0 && level != 1) {
      return errors::New(fmt::format("pin {}: level {} is neither 0 nor 1", offset_, level));
    }
    if (auto err = driver_->Set(offset_, (level == 1) != line_->activeLow)) {
      auto failed = errors::Wrap(fmt::format("pin {}", offset_), err);
      log::Error().Err(failed).Int("pin", offset_).Msg("can't switch pin");
      return failed;
    }
    return {};
  }

  // The end of a pulse: it has nobody to report to, so it insists until the output is off, or
  // until a later write has had its say (a new pulse must not be cut short by an old one's end).
  void switchOff() {
    std::uint64_t mine;
    {
      std::lock_guard lk(mu_);
      mine = writes_;
    }
    auto pause = kFirstRetry;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (writes_ != mine || !write(0)) return;
        mine = writes_;
      }
      if (released_->load()) return;  // the manager switches every output off itself
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLastRetry);
    }
  }

  const int offset_;
  const std::shared_ptr<std::atomic<bool>> released_;
  const std::shared_ptr<Driver> driver_;
  const std::optional<Line> line_;
  const std::shared_ptr<input> input_;
  std::mutex mu_;
  int level_ = 0;
  std::uint64_t writes_ = 0;  // every write, for a pulse's end to see whether it was overtaken
};

const char* LevelName(int level) {
  switch (level) {
    case 0:
      return "inactive";
    case 1:
      return "active";
    default:
      return "";
  }
}

Manager::Manager() = default;

Manager::Manager(std::unique_ptr<Driver> driver, std::vector<Line> lines)
    : driver_(std::move(driver)) {
  for (const Line& l : lines) {
    lines_[l.number] = l;
    if (!l.output) inputs_[l.number] = std::make_shared<input>();
  }
}

Manager::~Manager() {
  if (driver_) driver_->Close();
}

errors::Error Manager::Open() {
  if (!driver_) return {};
  auto warnUnmapped = [&](int number) {
    if (lines_.count(number) == 0) {
      log::Warn()
          .Int("pin", number)
          .Str("driver", driver_->Describe())
          .Msg("pin not mapped: it moves nothing");
    }
  };
  for (int n : kOutputs) warnUnmapped(n);
  for (int n : kLoopInputs) warnUnmapped(n);
  std::vector<Line> lines;
  for (const auto& [number, l] : lines_) lines.push_back(l);
  if (auto err = driver_->Open(lines, [this](int number, bool high) { changed(number, high); })) {
    return err;
  }
  // Where the driver has not reported an input yet, start from what it reads.
  for (auto& [number, in] : inputs_) {
    auto high = driver_->Get(number);
    if (!high) continue;
    std::lock_guard lk(in->mu);
    if (!in->seen) in->level = (*high != lines_[number].activeLow) ? 1 : 0;
  }
  log::Info()
      .Str("driver", driver_->Describe())
      .Int("mapped", static_cast<std::int64_t>(lines_.size()))
      .Msg("pins on hardware");
  return {};
}

void Manager::changed(int number, bool high) {
  auto it = inputs_.find(number);
  if (it == inputs_.end()) return;
  input& in = *it->second;
  const int level = (high != lines_.at(number).activeLow) ? 1 : 0;
  std::vector<std::function<void(int)>> tell;
  {
    std::lock_guard lk(in.mu);
    in.seen = true;
    if (in.level == level) return;
    in.level = level;
    if (level == 1) ++in.rises;
    tell = in.subscribers;
  }
  in.cv.notify_all();
  for (auto& f : tell) f(level);
}

bool Manager::Mapped(int number) const { return lines_.count(number) != 0; }

bool Manager::Subscribe(int number, std::function<void(int level)> changed) {
  auto it = inputs_.find(number);
  if (it == inputs_.end()) return false;
  std::lock_guard lk(it->second->mu);
  it->second->subscribers.push_back(std::move(changed));
  return true;
}

std::shared_ptr<Pin> Manager::AddInput(int number) { return add(number); }

std::shared_ptr<Pin> Manager::AddOutput(int number) { return add(number); }

std::shared_ptr<Manager::pin> Manager::add(int number) {
  std::lock_guard lk(mu_);
  auto& slot = pins_[number];
  if (!slot) {
    std::optional<Line> line;
    std::shared_ptr<input> in;
    if (auto l = lines_.find(number); driver_ && l != lines_.end()) {
      line = l->second;
      if (auto i = inputs_.find(number); i != inputs_.end()) in = i->second;
    }
    slot = std::make_shared<pin>(number, released_, driver_, line, in);
  }
  return slot;
}

std::size_t Manager::Release() {
  released_->store(true);
  std::lock_guard lk(mu_);
  std::size_t off = 0;
  for (auto& [number, p] : pins_) off += p->release() ? 1 : 0;
  if (driver_) {
    // Every mapped output, registered or not: a pulse may have been cut off by a crash before.
    for (const auto& [number, l] : lines_) {
      if (!l.output) continue;
      errors::Error err;
      auto pause = kFirstRetry;
      for (int attempt = 0; attempt < 4; ++attempt) {
        if (!(err = driver_->Set(number, l.InactiveLevel()))) break;
        std::this_thread::sleep_for(pause);
        pause *= 2;
      }
      if (err) log::Error().Err(err).Int("pin", number).Msg("can't switch pin off at stop");
    }
    driver_->Close();
  }
  return off;
}

std::size_t Manager::Count() const {
  std::lock_guard lk(mu_);
  return pins_.size();
}

namespace {

std::mutex gProcessMu;
Manager* gProcess = nullptr;  // lives as long as the process: pulses may outlast main
errors::Error gOpenError;

}  // namespace

errors::Error Configure(const PinSettings& settings) {
  std::lock_guard lk(gProcessMu);
  if (gProcess || gOpenError) return gOpenError;
  auto driver = NewDriver(settings);
  if (!driver) {
    gOpenError = driver.error();
    return gOpenError;
  }
  if (!*driver) {
    gProcess = new Manager();
    return {};
  }
  auto* m = new Manager(std::move(*driver), settings.lines);
  if (auto err = m->Open()) {
    gOpenError = err;
    delete m;  // closes the driver; nothing else has seen it
    return err;
  }
  gProcess = m;
  return {};
}

errors::Result<Manager*> New() {
  std::lock_guard lk(gProcessMu);
  if (gOpenError) return errors::Fail(gOpenError);
  if (!gProcess) gProcess = new Manager();
  return gProcess;
}

}  // namespace terminal::gpio
