#include "pkg/controller/grant.h"

#include "platform/log/log.h"

namespace controller {

namespace context = platform::context;
namespace gpio = terminal::gpio;

namespace {

namespace log = platform::log;

}  // namespace

// On, off when the window ends or a passage cuts it short; the confirmation pulse follows a
// passage. Every context comes from the loop's own, so one pulse never shortens another.
void Grant(const context::Context& ctx, const Durations& d, gpio::Pin& enterOut,
           gpio::Pin& confirmOut, gpio::Pin& sensor) {
  auto [enter, cancelEnter] = context::WithTimeout(ctx, d.enterWindow);
  log::Trace().Msg("Enter");
  if (auto err = enterOut.Blink(enter)) {
    // Only a real output can fail: the door stayed shut, so nothing after this may say it opened.
    cancelEnter();
    log::Error().Err(err).Msg("can't open the door");
    return;
  }
  log::Trace().Msg("Enter Activated");

  int level = 0;
  {
    auto [listen, cancelListen] = context::WithTimeout(ctx, d.sensorWindow);
    log::Trace().Msg("Sensor Read");
    if (auto r = sensor.Listen(listen)) level = *r;
    cancelListen();
  }
  log::Trace().Msgf("Sensor Readed: %d", level);

  if (level == 1) {
    cancelEnter();
    log::Trace().Msg("Enter Confirm");
    auto [confirm, cancelConfirm] = context::WithTimeout(ctx, d.confirmPulse);
    (void)confirmOut.Blink(confirm);
    confirm.Wait();
    cancelConfirm();
    log::Trace().Msg("Enter Confirm Done");
  }
  enter.Wait();
  cancelEnter();
}

}  // namespace controller
