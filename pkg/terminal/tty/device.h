// A code reader on a serial port. Capture gives the next line the reader sends; the other
// operations describe the port or answer with the fixed errors of devices the reader is not.
//
//   auto reader = std::make_shared<tty::device>(port);   // port: enumerated details
//   auto images = reader->Capture();                      // opens the port on first use
//   // another task: reader->Close() ends a waiting Capture at once
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quorix/pkg/devices/devices.h"
#include "pkg/terminal/tty/lines.h"
#include "pkg/terminal/tty/logger.h"
#include "pkg/terminal/tty/naming.h"
#include "platform/serial/enumerate.h"
#include "platform/serial/port.h"

namespace terminal::tty {

// The model message written when a reader is enumerated; vendor and product texts are compared
// exactly, letter case included.
const char* ModelMessage(const std::string& vid, const std::string& pid);

class device : public Quorix::devices::Device {
 public:
  // An unconnected reader of this port, identified by ReaderID(port.name). names: every name of
  // the port (see naming.h); the device name defaults to port.name.
  explicit device(platform::serial::PortDetails port, platform::serial::Mode mode = {},
                  PortNames names = {});

  platform::errors::Error Cancel() override;
  platform::errors::Result<Quorix::model::Capabilities> Capabilities() override;
  // One image holding the next code: a non-empty line without its line end. A chunk that held
  // several lines gives them to this and the following captures; otherwise input that arrived
  // before the call is dropped. A failing read is logged and fails the capture, throwing away an
  // unfinished line; a port closed under the read (by Close, or the reader unplugged) also closes
  // the device, and the next Capture reopens it. Errors: "could not capture: %w" (opening),
  // "could not read: %w".
  platform::errors::Result<std::vector<Quorix::model::Image>> Capture() override;
  platform::errors::Error Close() override;
  platform::errors::Result<Quorix::model::Description> Description() override;
  platform::errors::Result<Quorix::model::Fingerprint> GetTemplate() override;
  std::string ID() override;
  platform::errors::Error LedConfig() override;
  platform::errors::Error LedControl() override;
  platform::errors::Error Open() override;
  platform::errors::Error Reset() override;
  platform::errors::Error StartStream() override;
  platform::errors::Result<Quorix::model::State> State() override;
  platform::errors::Error StopStream() override;
  platform::errors::Error StreamImage() override;

  // The lock Capture holds while it waits for a line.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // Whether the port is open; true from a successful Open until a Close.
  bool Connected() const { return connected_.load(); }
  const platform::serial::PortDetails& PortDetail() const { return portDetail_; }
  const PortNames& Names() const { return names_; }
  // Whether a failing read writes an entry of its own (it does unless the caller reports the
  // failure itself, as the hot-plug watcher does once per unplug).
  void ReportReadFailures(bool on) { reportReadFailures_.store(on); }
  const readerLogger& Log() const { return logCtx_; }

 private:
  class lineSource;

  std::shared_ptr<platform::serial::Port> currentPort();

  std::mutex mu_;
  // Lines that came with the last code; used under mu_ only.
  LineReader lines_;
  const std::string id_;
  // Replaced by Open only; portMu_ keeps Open and Close of one device from crossing and lets a
  // waiting read keep its port alive while another task closes it. Never held during a read.
  std::mutex portMu_;
  std::shared_ptr<platform::serial::Port> port_;
  const platform::serial::PortDetails portDetail_;
  const PortNames names_;
  // Shared with the task that captures: Close may run while a capture waits.
  std::atomic<bool> connected_{false};
  const platform::serial::Mode mode_;
  // Nothing sets it: a reader waiting for a code is still ready for one.
  std::atomic<bool> isCapturing_{false};
  std::atomic<bool> reportReadFailures_{true};
  const readerLogger logCtx_;
};

}  // namespace terminal::tty
