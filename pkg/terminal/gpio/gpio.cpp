#include "pkg/terminal/gpio/gpio.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace terminal::gpio {

namespace context = platform::context;
namespace errors = platform::errors;

namespace log = platform::log;

class Manager::pin : public Pin, public std::enable_shared_from_this<Manager::pin> {
 public:
  pin(int offset, std::shared_ptr<std::atomic<bool>> released)
      : offset_(offset), released_(std::move(released)) {}

  errors::Error Blink(const context::Context& ctx) override {
    if (auto err = Write(1)) return err;
    try {
      // The task holds the pin, so a pulse always ends even if the pin is dropped meanwhile.
      std::thread([self = shared_from_this(), ctx] {
        ctx.Wait();
        // The end of a pulse has nobody to report to.
        (void)self->Write(0);
      }).detach();
    } catch (const std::system_error& e) {
      // Nobody would ever switch it off: do it now rather than leave the output on.
      (void)Write(0);
      return errors::Wrap("could not start pulse", errors::New(e.what()));
    }
    return {};
  }

  errors::Result<int> Listen(const context::Context& ctx) override { return ctx.Done() ? 0 : 1; }

  errors::Result<int> Read() override { return 0; }

  errors::Error TurnOff() override { return Write(0); }

  errors::Error TurnOn() override { return Write(1); }

  errors::Error Write(int level) override {
    // Under the lock, so that Release either sees this pin on or this write sees the release.
    std::lock_guard lk(mu_);
    if (level != 0 && released_->load()) {
      return errors::New(
          fmt::format("pin {}: outputs are released, the program is stopping", offset_));
    }
    level_ = level;
    log::Trace().Msgf("Set pin %d %s\n", offset_, LevelName(level));
    return {};
  }

  // Switches the pin off if it is on; true when it was.
  bool release() {
    std::lock_guard lk(mu_);
    if (level_ == 0) return false;
    level_ = 0;
    log::Trace().Msgf("Set pin %d %s\n", offset_, LevelName(0));
    log::Info().Int("pin", offset_).Msg("output switched off at stop");
    return true;
  }

 private:
  const int offset_;
  const std::shared_ptr<std::atomic<bool>> released_;
  std::mutex mu_;
  int level_ = 0;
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

std::shared_ptr<Pin> Manager::AddInput(int number) { return add(number); }

std::shared_ptr<Pin> Manager::AddOutput(int number) { return add(number); }

std::shared_ptr<Manager::pin> Manager::add(int number) {
  std::lock_guard lk(mu_);
  auto& slot = pins_[number];
  if (!slot) slot = std::make_shared<pin>(number, released_);
  return slot;
}

std::size_t Manager::Release() {
  released_->store(true);
  std::lock_guard lk(mu_);
  std::size_t off = 0;
  for (auto& [number, p] : pins_) off += p->release() ? 1 : 0;
  return off;
}

std::size_t Manager::Count() const {
  std::lock_guard lk(mu_);
  return pins_.size();
}

errors::Result<Manager*> New() {
  static Manager* manager = new Manager();  // lives as long as the process: pulses may outlast main
  return manager;
}

}  // namespace terminal::gpio
