#include <chrono>
#include <utility>

#include "Quorix/model/credentials.pb.h"
#include "Quorix/model/identification.pb.h"
#include "Quorix/model/tag.pb.h"
#include "Vantor/model/device.pb.h"
#include "model/model.h"
#include "pkg/client/requests.h"
#include "pkg/controller/audit.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/offline.h"
#include "pkg/observe/observe.h"
#include "pkg/observe/role.h"
#include "platform/log/log.h"

namespace controller {

namespace context = platform::context;
namespace errors = platform::errors;
namespace devices = Quorix::devices;
namespace gpio = terminal::gpio;

namespace {

namespace log = platform::log;

Quorix::model::Identification barcode(const std::string& code) {
  Quorix::model::Identification id;
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
  tag->set_number(code);
  return id;
}

// On, off when the window ends or a passage cuts it short; the confirmation pulse follows a
// passage. Every context comes from the loop's own, so one pulse never shortens another.
void grant(const context::Context& ctx, const Durations& d, gpio::Pin& enterOut,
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

}  // namespace

void EnableReaderOnline(const context::Context& ctx, std::shared_ptr<pkg::access::access> access,
                        devices::DevicePtr reader, std::shared_ptr<gpio::Pin> roleInput,
                        int direction, std::shared_ptr<gpio::Pin> enterOut,
                        std::shared_ptr<gpio::Pin> confirmOut, std::shared_ptr<gpio::Pin> sensor,
                        std::shared_ptr<gpio::Pin> signalOut, const LoopOptions& options) {
  (void)access;
  (void)roleInput;
  const Durations& d = options.durations;
  const auto inOut = direction == 2 ? Vantor::model::INOUT_OUT : Vantor::model::INOUT_IN;

  while (!ctx.Done()) {
    auto images = reader->Capture();
    // Only a controller being torn down ends its loops; whatever the capture gave is moot then.
    if (ctx.Done()) return;
    // Readers give one image per capture; none at all is a failed capture, not an empty code.
    if (images && images->empty()) images = errors::Fail(errors::New("no image captured"));
    if (!images) {
      if (options.readerGone) {
        // Whatever part of a code came before the failure went with it (see tty::device).
        options.readerGone(images.error());
        return;
      }
      log::Error().Err(images.error()).Msg("can't capture");
      ctx.WaitFor(d.capturePause);
      continue;
    }
    const std::string& code = images->front().data();
    observe::CodeRead(observe::RoleName(observe::RoleOf(direction)));

    if (code == kReleaseCode) {
      Audit(direction, observe::Decision::Release, code);
      auto [pulse, cancel] = context::WithTimeout(ctx, d.releasePulse);
      log::Trace().Msg("Antipassback");
      (void)signalOut->Blink(pulse);
      log::Trace().Msg("Antipassback Activated");
      pulse.Wait();
      cancel();
      continue;
    }

    log::Debug().Msgf("QR: %s", code);
    const auto asked = std::chrono::steady_clock::now();
    auto answer = client::RequestAccess(options.client, inOut, barcode(code));
    const auto latency = std::chrono::steady_clock::now() - asked;
    if (!answer) {
      if (GrantOffline(options.offline.get(), inOut, code, answer.error())) {
        Audit(direction, observe::Decision::Granted, code, nullptr, latency);
        grant(ctx, d, *enterOut, *confirmOut, *sensor);
        continue;
      }
      log::Error().Err(answer.error()).Msg("can't request access");
      Audit(direction, observe::Decision::Error, code, nullptr, latency);
      continue;
    }
    log::Debug().Msgf("Access: %s", model::DebugText(*answer));
    if (!answer->Action) {
      if (options.offline) options.offline->Refused(code);
      log::Error().Msg("no action");
      Audit(direction, observe::Decision::Refused, code, &*answer, latency);
      continue;
    }
    const std::string& output = answer->Action->Output;
    if (output != "1" && output != "2") {
      log::Error().Msg("invalid inOut");
      Audit(direction, observe::Decision::Error, code, &*answer, latency);
      continue;
    }
    Audit(direction, observe::Decision::Granted, code, &*answer, latency);
    if (options.offline) options.offline->Granted(inOut, code);
    grant(ctx, d, *enterOut, *confirmOut, *sensor);
  }
}

}  // namespace controller
