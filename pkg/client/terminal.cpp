#include "pkg/client/terminal.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "platform/http/asio.h"
#include "platform/log/log.h"
#include "platform/process/started.h"

namespace client {

namespace {

namespace log = platform::log;
namespace toml = platform::toml;
namespace asio = boost::asio;
namespace errors = platform::errors;

constexpr const char* kSerialAllowed = "a non-empty text";
constexpr const char* kReportAllowed = "true or false";

// The entry each unusable value has always been logged with.
std::string entryText(const config::Fallback& f) {
  if (f.key == "terminal") {
    return "terminal must be a table: it takes serial_number and report_details; the defaults "
           "are used";
  }
  if (f.key == "terminal.serial_number" && f.value == "\"\"") {
    return fmt::format("terminal.serial_number is empty: it takes {}; {} is used", kSerialAllowed,
                       f.used);
  }
  return fmt::format("{}: {} takes {}; {} is used", f.err.Text(), f.key, f.allowed, f.used);
}

}  // namespace

void Describe(toml::Fields& f, TerminalSettings& s) {
  f("serial_number", s.SerialNumber)("report_details", s.ReportDetails);
}

TerminalSettings LoadTerminalSettings(const toml::Loader& settings, config::Fallbacks& fallbacks) {
  TerminalSettings s;
  const toml::Value* table = settings.Get("terminal");
  if (!table) return s;
  if (!table->IsTable()) {
    fallbacks.push_back({"terminal", config::ValueText(*table), errors::New("not a table"),
                         "a table of serial_number and report_details", "the defaults"});
    return s;
  }
  const toml::Table& t = table->table;

  if (auto it = t.find("serial_number"); it != t.end()) {
    std::string serial;
    const std::string shown = fmt::format("\"{}\"", kSerialNumber);
    if (auto err = toml::DecodeValue(it->second, "terminal.serial_number", serial)) {
      fallbacks.push_back(
          {"terminal.serial_number", config::ValueText(it->second), err, kSerialAllowed, shown});
    } else if (serial.empty()) {
      fallbacks.push_back({"terminal.serial_number", config::ValueText(it->second),
                           errors::New("empty"), kSerialAllowed, shown});
    } else {
      s.SerialNumber = std::move(serial);
    }
  }

  if (auto it = t.find("report_details"); it != t.end()) {
    bool report = false;
    if (auto err = toml::DecodeValue(it->second, "terminal.report_details", report)) {
      fallbacks.push_back(
          {"terminal.report_details", config::ValueText(it->second), err, kReportAllowed, "false"});
    } else {
      s.ReportDetails = report;
    }
  }
  return s;
}

TerminalSettings LoadTerminalSettings(const toml::Loader& settings) {
  config::Fallbacks fallbacks;
  TerminalSettings s = LoadTerminalSettings(settings, fallbacks);
  for (const auto& f : fallbacks) log::Error().Str("key", f.key).Msg(entryText(f));
  return s;
}

const TerminalSettings& Terminal() {
  static const TerminalSettings settings = LoadTerminalSettings(config::Settings());
  return settings;
}

std::chrono::seconds Uptime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          platform::process::Started());
}

std::string LocalAddressTowards(const std::string& host, std::uint32_t port) {
  if (host.empty()) return "";
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  // The port does not steer the route, but some systems refuse to connect to port 0.
  auto found = resolver.resolve(host, std::to_string(port == 0 ? 9 : port), ec);
  if (ec) return "";
  for (const auto& entry : found) {
    // A connected datagram socket only asks the routing table; no packet leaves.
    asio::ip::udp::socket socket(io);
    if (socket.open(entry.endpoint().protocol(), ec)) continue;
    if (socket.connect(entry.endpoint(), ec)) continue;
    auto local = socket.local_endpoint(ec);
    if (ec || local.address().is_unspecified()) continue;
    return local.address().to_string();
  }
  return "";
}

}  // namespace client
