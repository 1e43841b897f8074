#include "api/status/ping.h"

namespace api::status {

namespace {
// The encoding of {"data": nothing, "message": nothing, "status": "success"}: keys in byte order,
// nothing as null. It never changes, so it is kept ready.
constexpr std::string_view kAlive = R"({"data":null,"message":null,"status":"success"})";
}  // namespace

void Ping(platform::http::ResponseWriter& w, platform::http::Request&) {
  w.Headers().Set("Access-Control-Allow-Origin", "*");
  w.Headers().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  w.Write(kAlive);
  w.Write("\n");
}

}  // namespace api::status
