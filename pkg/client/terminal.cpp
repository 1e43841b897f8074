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

void useDefault(std::string_view key, const std::string& problem) {
  log::Error().Str("key", key).Msg(problem);
}

}  // namespace

void Describe(toml::Fields& f, TerminalSettings& s) {
  f("serial_number", s.SerialNumber)("report_details", s.ReportDetails);
}

TerminalSettings LoadTerminalSettings(const toml::Loader& settings) {
  TerminalSettings s;
  const toml::Value* table = settings.Get("terminal");
  if (!table) return s;
  if (!table->IsTable()) {
    useDefault("terminal",
               "terminal must be a table: it takes serial_number and report_details; the defaults "
               "are used");
    return s;
  }
  const toml::Table& t = table->table;

  if (auto it = t.find("serial_number"); it != t.end()) {
    std::string serial;
    if (auto err = toml::DecodeValue(it->second, "terminal.serial_number", serial)) {
      useDefault("terminal.serial_number",
                 fmt::format("{}: terminal.serial_number takes a non-empty text; \"{}\" is used",
                             err.Text(), kSerialNumber));
    } else if (serial.empty()) {
      useDefault("terminal.serial_number",
                 fmt::format("terminal.serial_number is empty: it takes a non-empty text; "
                             "\"{}\" is used",
                             kSerialNumber));
    } else {
      s.SerialNumber = std::move(serial);
    }
  }

  if (auto it = t.find("report_details"); it != t.end()) {
    bool report = false;
    if (auto err = toml::DecodeValue(it->second, "terminal.report_details", report)) {
      useDefault("terminal.report_details",
                 fmt::format("{}: terminal.report_details takes true or false; false is used",
                             err.Text()));
    } else {
      s.ReportDetails = report;
    }
  }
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
