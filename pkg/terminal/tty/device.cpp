#include "pkg/terminal/tty/device.h"

#include <charconv>

#include <fmt/printf.h>

#include "pkg/terminal/tty/identity.h"
#include "pkg/terminal/tty/lines.h"
#include "platform/serial/errors.h"

namespace terminal::tty {

namespace devices = Quorix::devices;
namespace errors = platform::errors;
namespace serial = platform::serial;
namespace model = Quorix::model;

namespace {

// A USB number text read as hexadecimal, all of it; fails on an empty or non-hexadecimal text.
errors::Result<std::uint32_t> parseHex(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec == std::errc::result_out_of_range)
    return errors::Fail(errors::Newf("parsing \"%s\": value out of range", text));
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return errors::Fail(errors::Newf("parsing \"%s\": invalid syntax", text));
  return value;
}

}  // namespace

const char* ModelMessage(const std::string& vid, const std::string& pid) {
  if (vid == "0483" && pid == "5740") return "found serial device QR USB COM";
  if (vid == "067b" && pid == "2303") return "found serial device QR COM";
  return "found serial device QR Unknown";
}

// The device as the line reader sees it.
class device::lineSource : public LineSource {
 public:
  explicit lineSource(device& d) : d_(d) {}

  errors::Error ResetInputBuffer() override {
    auto port = d_.currentPort();
    if (!port) return serial::NewPortError(serial::ErrorCode::PortClosed);
    return port->ResetInputBuffer();
  }
  bool Connected() override { return d_.connected_.load(); }
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto port = d_.currentPort();
    if (!port) return errors::Fail(serial::NewPortError(serial::ErrorCode::PortClosed));
    return port->Read(buf);
  }
  void ReadFailed(const errors::Error& err) override {
    if (d_.reportReadFailures_.load()) d_.logCtx_.Error().Err(err).Msg("");
  }
  void Close() override { (void)d_.Close(); }
  void LineDropped(std::size_t cap) override {
    d_.logCtx_.Error()
        .Err(errors::Newf("line longer than %d bytes", static_cast<long long>(cap)))
        .Msg("line dropped");
  }

 private:
  device& d_;
};

namespace {

PortNames withDevice(PortNames names, const std::string& name) {
  if (names.device.empty()) names.device = name;
  return names;
}

}  // namespace

device::device(serial::PortDetails port, serial::Mode mode, PortNames names)
    : id_(ReaderID(port.name)),
      portDetail_(std::move(port)),
      names_(withDevice(std::move(names), portDetail_.name)),
      mode_(mode),
      logCtx_(id_, portDetail_.name, portDetail_.serialNumber) {}

std::shared_ptr<serial::Port> device::currentPort() {
  std::lock_guard lk(portMu_);
  return port_;
}

std::string device::ID() {
  logCtx_.Debug().Str("operation", "ID").Msg("");
  return id_;
}

errors::Error device::Open() {
  logCtx_.Debug().Str("operation", "Open").Msg("");
  std::lock_guard lk(portMu_);
  if (connected_.load()) return {};
  auto port = serial::Open(portDetail_.name, mode_);
  if (!port) return errors::Wrap("could not open port", port.error());
  port_ = std::move(*port);
  connected_.store(true);
  return {};
}

errors::Error device::Close() {
  logCtx_.Debug().Str("operation", "Close").Msg("");
  std::lock_guard lk(portMu_);
  if (!connected_.load()) return {};
  if (auto err = port_->Close()) return errors::Wrap("could not close port", err);
  connected_.store(false);
  return {};
}

errors::Result<model::State> device::State() {
  logCtx_.Debug().Str("operation", "State").Msg("");
  return isCapturing_.load() ? model::STATE_BUSY : model::STATE_READY;
}

errors::Result<model::Description> device::Description() {
  logCtx_.Debug().Str("operation", "Description").Msg("");
  auto vid = parseHex(portDetail_.vid);
  if (!vid) return errors::Fail(errors::Wrap("could not convert vendor id", vid.error()));
  auto pid = parseHex(portDetail_.pid);
  if (!pid) return errors::Fail(errors::Wrap("could not convert vendor id", pid.error()));

  model::Description d;
  d.set_name(portDetail_.name);
  d.set_vendor_name("Custom");
  d.set_product_name(portDetail_.product);
  d.set_serial_number(portDetail_.serialNumber);
  d.set_vendor_id(*vid);
  d.set_product_id(*pid);
  d.set_hardware_version(fmt::sprintf("%d.%d.%d", 0, 0, 0));
  d.set_firmware_version(fmt::sprintf("%d.%d.%d", 0, 0, 0));
  return d;
}

errors::Result<model::Capabilities> device::Capabilities() {
  logCtx_.Debug().Str("operation", "Capabilities").Msg("");
  model::Capabilities c;
  c.set_can_capture(true);
  return c;
}

errors::Result<std::vector<model::Image>> device::Capture() {
  logCtx_.Debug().Str("operation", "Capture").Msg("");
  std::lock_guard lk(mu_);
  if (!connected_.load()) {
    if (auto err = Open()) return errors::Fail(errors::Wrap("could not capture", err));
    // Lines kept from before the port went away belong to another scan session.
    lines_.Discard();
  }
  lineSource source(*this);
  auto line = lines_.Next(source);
  if (!line) return errors::Fail(errors::Wrap("could not read", line.error()));
  std::vector<model::Image> images(1);
  images[0].set_data(std::move(*line));
  return images;
}

errors::Error device::Cancel() {
  logCtx_.Debug().Str("operation", "Cancel").Msg("");
  return {};
}

errors::Result<model::Fingerprint> device::GetTemplate() {
  logCtx_.Debug().Str("operation", "GetTemplate").Msg("");
  return errors::Fail(devices::ErrNotSupported);
}

errors::Error device::StartStream() {
  logCtx_.Debug().Str("operation", "StartStream").Msg("");
  return devices::ErrNotImplemented;
}

errors::Error device::StreamImage() {
  logCtx_.Debug().Str("operation", "StreamImage").Msg("");
  return devices::ErrNotImplemented;
}

errors::Error device::StopStream() {
  logCtx_.Debug().Str("operation", "StopStream").Msg("");
  return devices::ErrNotImplemented;
}

errors::Error device::Reset() {
  logCtx_.Debug().Str("operation", "Reset").Msg("");
  return devices::ErrNotImplemented;
}

errors::Error device::LedConfig() {
  logCtx_.Debug().Str("operation", "LedConfig").Msg("");
  return devices::ErrNotImplemented;
}

errors::Error device::LedControl() {
  logCtx_.Debug().Str("operation", "LedControl").Msg("");
  return devices::ErrNotImplemented;
}

}  // namespace terminal::tty
