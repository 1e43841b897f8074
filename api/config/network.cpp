#include "api/config/network.h"

#include <fmt/format.h>

#include <utility>

#include "Quorix/model/network.pb.h"
#include "Quorix/model/records.h"
#include "api/decode.h"
#include "pkg/config/address.h"
#include "pkg/config/network.h"
#include "platform/log/log.h"

namespace api::config {

namespace {
namespace http = platform::http;
namespace log = platform::log;
namespace errors = platform::errors;
}  // namespace

void Network(http::ResponseWriter& w, http::Request& r) {
  Quorix::model::Network network;
  if (errors::Error err = DecodeJSONBody(w, r, network)) {
    if (auto* bad = errors::As<MalformedRequest>(err)) {
      http::WriteError(w, bad->Msg, bad->Status);
      return;
    }
    log::Error().Msg(err.Text());
    http::WriteError(w, "Internal Server Error", 500);
    return;
  }
  // An address no request could reach is the client's mistake, answered as a bad body: stored, it
  // would pass every later start and make every request fail.
  for (auto [field, usable] : {std::pair{"ip", ::config::UsableHost(network.ip())},
                               std::pair{"port", ::config::UsablePort(network.port())}}) {
    if (usable) continue;
    http::WriteError(
        w, fmt::format("Request body contains an invalid value for the \"{}\" field", field), 400);
    return;
  }
  if (errors::Error err = ::config::SetServer(&network)) {
    log::Error().Msg(err.Text());
    http::WriteError(w, err.Text(), 400);
    return;
  }
  w.Headers().Set("Access-Control-Allow-Origin", "*");
  w.Headers().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  // The record's text is only worth building when debug entries are kept.
  if (auto e = log::Debug(); e.Enabled()) e.Msgf("Request: %s", records::DebugText(network));
  w.Write("{}\n");
}

}  // namespace api::config
