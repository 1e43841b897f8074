#include "pkg/client/requests.h"

#include <stdio.h>

#include <utility>

#include <fmt/format.h>

#include "pkg/client/server_transport.h"
#include "platform/log/log.h"

namespace client {

namespace errors = platform::errors;
namespace log = platform::log;

namespace {

std::string accessAddress() {
  return fmt::format("{}/access", eventsBase(config::GetServerAddress()));
}

std::string statusAddress() {
  return fmt::format("{}/status", eventsBase(config::GetServerAddress()));
}

// The console lines are a courtesy: a service has no console, and a reader that went away must
// not fail the heartbeat. SIGPIPE is ignored for the whole process, so a closed pipe only loses the
// line.
void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

// "[123 34 125]": every byte's decimal value.
std::string byteList(const std::string& body) {
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

}  // namespace

std::string eventsBase(const config::ServerAddress& address) {
  return fmt::format("{}://{}:{}/api/v1/events", address.Scheme.empty() ? "http" : address.Scheme,
                     address.Ip, address.Port);
}

errors::Result<model::AccessResponse> RequestAccess(Vantor::model::InOut direction,
                                                    Quorix::model::Identification identification) {
  return RequestAccess(NewClient(), direction, std::move(identification));
}

errors::Result<model::AccessResponse> RequestAccess(const Client& client,
                                                    Vantor::model::InOut direction,
                                                    Quorix::model::Identification identification) {
  model::AccessRequest req;
  req.SerialNumber = kSerialNumber;
  req.Identification = std::move(identification);
  req.Workcode = 0;
  req.InOut = direction;
  req.Timestamp = model::Time::Now();

  auto body = model::Marshal(req);
  if (!body) return errors::Fail(errors::Wrap("can't marshal request", body.error()));

  auto answer = sendRequest(withServerSettings(client), accessAddress(), "POST", *body);
  if (!answer) return errors::Fail(errors::Wrap("can't send request", answer.error()));

  model::AccessResponse resp;
  if (auto err = model::Unmarshal(*answer, resp)) {
    return errors::Fail(errors::Wrap("can't decode response", err));
  }
  if (auto ev = log::Debug(); ev.Enabled()) ev.Msgf("Response: %s", model::DebugText(resp));
  return resp;
}

errors::Result<model::AccessResponse> RequestStatus() { return RequestStatus(NewClient()); }

errors::Result<model::AccessResponse> RequestStatus(const Client& client) {
  model::StatusRequest req;
  req.SerialNumber = kSerialNumber;
  req.Timestamp = model::Time::Now();
  req.IOActions = model::IOActions{
      std::nullopt, std::vector<model::IOAssociation>{{"enterOut", "1"}, {"exitOut", "2"}}};

  writeLine(model::DebugText(req));
  auto body = model::Marshal(req);
  if (!body) return errors::Fail(errors::Wrap("can't marshal request", body.error()));
  writeLine(*body);

  auto answer = sendRequest(withServerSettings(client), statusAddress(), "POST", *body);
  if (!answer) return errors::Fail(errors::Wrap("can't send request", answer.error()));

  model::AccessResponse empty;
  if (auto ev = log::Debug(); ev.Enabled()) ev.Msgf("Response: %s", byteList(*answer));
  if (auto ev = log::Debug(); ev.Enabled()) ev.Msgf("Response: %s", model::DebugText(empty));
  return empty;
}

}  // namespace client
