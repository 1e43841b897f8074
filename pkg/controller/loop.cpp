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
#include "pkg/controller/grant.h"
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
        Grant(ctx, d, *enterOut, *confirmOut, *sensor);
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
    Grant(ctx, d, *enterOut, *confirmOut, *sensor);
  }
}

}  // namespace controller
