/*
 * Builds the two messages sent to the events server, posts them, and reports each exchange to
 * observe. The shorter overloads only fill in a new client and the configured terminal, then
 * delegate to the full overload. That overload stamps the message with the current time, marshals
 * it, and posts it to the base formed from the server address read at that call. An access answer
 * is decoded into the result. A heartbeat's answer is only logged, and the heartbeat itself is
 * written to standard output before and after marshalling.
 */
#include "pkg/client/requests.h"

#include <stdio.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "ostrel_version.h"
#include "pkg/client/server_transport.h"
#include "pkg/observe/observe.h"
#include "platform/log/log.h"

namespace client {

namespace errors = platform::errors;
namespace log = platform::log;

namespace {

using Clock = std::chrono::steady_clock;

// Reports one exchange that was sent (or tried): its time runs from just before the send.
void exchanged(observe::Request kind, const std::string& base, Clock::time_point sent,
               const errors::Error& err = {}) {
  // Success means there is no error, and the error text is passed only on failure.
  observe::ExchangeDone(kind, base, !err, Clock::now() - sent, err ? err.Text() : std::string());
}

// The console lines are a courtesy: a service has no console, and a reader that went away must
// not fail the heartbeat. SIGPIPE is ignored for the whole process, so a closed pipe only loses the
// line.
void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // Clears the stream's error flag so that one failed write does not stay recorded on stdout.
  std::clearerr(stdout);
}

// "[123 34 125]": every byte's decimal value.
std::string byteList(const std::string& body) {
  // For example, the body "no" becomes "[110 111]".
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

}  // namespace

errors::Result<model::AccessResponse> RequestAccess(Vantor::model::InOut direction,
                                                    Quorix::model::Identification identification) {
  return RequestAccess(NewClient(), direction, std::move(identification));
}

errors::Result<model::AccessResponse> RequestAccess(const Client& client,
                                                    Vantor::model::InOut direction,
                                                    Quorix::model::Identification identification) {
  return RequestAccess(client, Terminal(), direction, std::move(identification));
}

errors::Result<model::AccessResponse> RequestAccess(const Client& client,
                                                    const TerminalSettings& terminal,
                                                    Vantor::model::InOut direction,
                                                    Quorix::model::Identification identification) {
  model::AccessRequest req;
  req.SerialNumber = terminal.SerialNumber;
  req.Identification = std::move(identification);
  // The workcode is always sent as 0.
  req.Workcode = 0;
  req.InOut = direction;
  req.Timestamp = model::Time::Now();

  // Marshalling fails when the time stamp cannot be written; it returns before any send and before
  // any exchange report.
  auto body = model::Marshal(req);
  if (!body) return errors::Fail(errors::Wrap("can't marshal request", body.error()));

  // The address is read on every call, so a change applies to the next request.
  const std::string base = config::EventsBase(config::GetServerAddress());
  // Taken before sendRequest, so the reported time includes connecting as well as the answer.
  const auto sent = Clock::now();
  auto answer = sendRequest(withServerSettings(client), base + "/access", "POST", *body);
  if (!answer) {
    auto err = errors::Wrap("can't send request", answer.error());
    exchanged(observe::Request::Access, base, sent, err);
    return errors::Fail(err);
  }

  model::AccessResponse resp;
  // The status code is never looked at: any answer that decodes is returned.
  if (auto err = model::Unmarshal(*answer, resp)) {
    err = errors::Wrap("can't decode response", err);
    exchanged(observe::Request::Access, base, sent, err);
    return errors::Fail(err);
  }
  exchanged(observe::Request::Access, base, sent);
  // The debug text is built only when debug logging is on.
  if (auto ev = log::Debug(); ev.Enabled()) ev.Msgf("Response: %s", model::DebugText(resp));
  return resp;
}

errors::Result<model::AccessResponse> RequestStatus() { return RequestStatus(NewClient()); }

errors::Result<model::AccessResponse> RequestStatus(const Client& client) {
  return RequestStatus(client, Terminal());
}

errors::Result<model::AccessResponse> RequestStatus(const Client& client,
                                                    const TerminalSettings& terminal) {
  // Read once so that the URL and the local-address lookup use the same server.
  const config::ServerAddress server = config::GetServerAddress();
  const std::string base = config::EventsBase(server);

  model::StatusRequest req;
  req.SerialNumber = terminal.SerialNumber;
  // Without ReportDetails, version, uptime and ip keep their empty and zero defaults.
  if (terminal.ReportDetails) {
    req.Version = OSTREL_VERSION;
    req.Uptime = Uptime();
    req.Ip = LocalAddressTowards(server.Ip, server.Port);
  }
  req.Timestamp = model::Time::Now();
  req.IOActions = model::IOActions{
      std::nullopt, std::vector<model::IOAssociation>{{"enterOut", "1"}, {"exitOut", "2"}}};

  // Written before marshalling, so a heartbeat whose stamp cannot be written still prints this
  // first line.
  writeLine(model::DebugText(req));
  auto body = model::Marshal(req);
  if (!body) return errors::Fail(errors::Wrap("can't marshal request", body.error()));
  writeLine(*body);

  const auto sent = Clock::now();
  auto answer = sendRequest(withServerSettings(client), base + "/status", "POST", *body);
  if (!answer) {
    auto err = errors::Wrap("can't send request", answer.error());
    exchanged(observe::Request::Status, base, sent, err);
    return errors::Fail(err);
  }
  exchanged(observe::Request::Status, base, sent);

  // The answer's body is not decoded; the default response is returned whatever the server sent,
  // and only the raw bytes are logged.
  model::AccessResponse empty;
  if (auto ev = log::Debug(); ev.Enabled()) ev.Msgf("Response: %s", byteList(*answer));
  if (auto ev = log::Debug(); ev.Enabled()) ev.Msgf("Response: %s", model::DebugText(empty));
  return empty;
}

}  // namespace client
