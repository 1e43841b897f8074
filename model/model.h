// The bodies exchanged with the events server: the access request and its answer, and the status
// heartbeat. Plain values; the optional parts may be absent (written as null).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quorix/model/identification.pb.h"
#include "Quorix/model/user.pb.h"
#include "Vantor/model/device.pb.h"
#include "model/time.h"
#include "platform/errors/errors.h"
#include "platform/errors/result.h"
#include "platform/json/writer.h"

namespace model {

// One access attempt: who was presented at which side.
struct AccessRequest {
  std::string SerialNumber;
  Quorix::model::Identification Identification;
  std::int32_t Workcode = 0;
  Vantor::model::InOut InOut = Vantor::model::INOUT_UNDEFINED;
  Time Timestamp;
};

struct Action {
  std::string Output;  // "1" or "2" releases that side
  std::string Input;
  std::chrono::nanoseconds Timeout{0};
};

struct Confirmation {
  std::string Code;
  bool Confirmed = false;
};

// The server's answer to an AccessRequest. No action means no passage.
struct AccessResponse {
  std::optional<Quorix::model::User> User;
  std::string Message;
  std::optional<model::Action> Action;
  std::optional<model::Confirmation> Confirmation;
};

struct IOAssociation {
  std::string Name;  // logical name, such as "enterOut"
  std::string IO;    // the output or input it stands for, such as "1"
};

struct IOActions {
  std::optional<std::vector<IOAssociation>> Inputs;
  std::optional<std::vector<IOAssociation>> Outputs;
};

// The heartbeat.
struct StatusRequest {
  std::string SerialNumber;
  std::string Model;
  std::string Version;
  std::chrono::nanoseconds Uptime{0};
  float Temperature = 0;
  std::string Ip;
  Time Timestamp;
  std::optional<model::IOActions> IOActions;
};

// ---- JSON ----------------------------------------------------------------------------------
// Compact, every field written in declaration order under its wire key; absent records and lists
// are null, times RFC 3339 in the local zone (see FormatTime), durations nanoseconds, enumerations
// numbers; the embedded shared records in the record codec's form. A time that cannot be written
// (ErrYearOutOfRange, ErrZoneOutOfRange) or a non-finite float fails; the writer's text is then
// unusable.
platform::errors::Error Write(platform::json::Writer& w, const AccessRequest& v);
platform::errors::Error Write(platform::json::Writer& w, const AccessResponse& v);
platform::errors::Error Write(platform::json::Writer& w, const Action& v);
platform::errors::Error Write(platform::json::Writer& w, const Confirmation& v);
platform::errors::Error Write(platform::json::Writer& w, const StatusRequest& v);
platform::errors::Error Write(platform::json::Writer& w, const IOActions& v);
platform::errors::Error Write(platform::json::Writer& w, const IOAssociation& v);

template <typename T>
platform::errors::Result<std::string> Marshal(const T& v) {
  platform::json::Writer w;
  if (auto err = Write(w, v)) return platform::errors::Fail(err);
  return w.Take();
}

// Decodes the first JSON value of data into out (replaced only on success), strictly: a key that
// names no field, at any depth (the shared User included), fails with json::UnknownFieldError; keys
// match exactly, then regardless of letter case; null leaves a text as it is and makes a record
// absent; "timeout" must be an integer. Whatever follows the first value is not looked at. An empty
// body fails with json::ErrEndOfInput ("EOF").
platform::errors::Error Unmarshal(std::string_view data, AccessResponse& out);

// ---- Debug texts -----------------------------------------------------------------------------
// One line with each field's name before its value, for log entries and the console:
// {SerialNumber:"1234567890" ... IOActions:{Inputs:<nil> Outputs:[{Name:"enterOut" IO:"1"}]}}.
// Texts are quoted and escaped, absent parts <nil>, shared records in records::DebugText's form.
std::string DebugText(const AccessRequest& v);
std::string DebugText(const AccessResponse& v);
std::string DebugText(const Action& v);
std::string DebugText(const Confirmation& v);
std::string DebugText(const StatusRequest& v);
std::string DebugText(const IOActions& v);
std::string DebugText(const IOAssociation& v);

}  // namespace model
