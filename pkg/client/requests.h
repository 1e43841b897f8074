// The controller's two calls to the events server: an access request per scanned code and the
// status heartbeat. Safe from any number of tasks at once; each call builds its own message and
// opens its own connection to the address current at that moment. Each exchange is reported to
// observe::ExchangeDone with its outcome and the time from sending to having the answer.
#pragma once

#include <string>

#include "Quorix/model/identification.pb.h"
#include "Vantor/model/device.pb.h"
#include "model/model.h"
#include "pkg/client/terminal.h"
#include "pkg/client/transport.h"
#include "pkg/config/network.h"
#include "platform/errors/result.h"

namespace client {

// Asks whether identification may pass in direction (INOUT_IN at the entry, INOUT_OUT at the
// exit) and returns the server's answer, whatever its status code. Errors:
//   "can't marshal request: ..."  the time stamp cannot be written; nothing is sent
//   "can't send request: ..."     transport failures (see sendRequest)
//   "can't decode response: ..."  the body is empty ("EOF"), not JSON, of the wrong shape, or has
//                                 a key that names no field, at any depth
platform::errors::Result<model::AccessResponse> RequestAccess(
    Vantor::model::InOut direction, Quorix::model::Identification identification);
// The same with the given transport settings (tests shorten the time-outs), and with the given
// terminal's serial number instead of the configured one.
platform::errors::Result<model::AccessResponse> RequestAccess(
    const Client& client, Vantor::model::InOut direction,
    Quorix::model::Identification identification);
platform::errors::Result<model::AccessResponse> RequestAccess(
    const Client& client, const TerminalSettings& terminal, Vantor::model::InOut direction,
    Quorix::model::Identification identification);

// Posts a heartbeat and ignores the answer's body; writes the heartbeat to standard output as two
// lines (its fields, then its JSON text). Returns an empty AccessResponse, or
// "can't marshal request: ..." / "can't send request: ...". With the terminal's ReportDetails the
// heartbeat carries the program's version, its uptime and the local address that reaches the
// events server (empty when none does); otherwise those stay empty and zero.
platform::errors::Result<model::AccessResponse> RequestStatus();
platform::errors::Result<model::AccessResponse> RequestStatus(const Client& client);
platform::errors::Result<model::AccessResponse> RequestStatus(const Client& client,
                                                              const TerminalSettings& terminal);

}  // namespace client
