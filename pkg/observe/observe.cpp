#include "pkg/observe/observe.h"

namespace observe {

std::string_view Name(Decision d) {
  switch (d) {
    case Decision::Granted:
      return "granted";
    case Decision::Refused:
      return "refused";
    case Decision::Release:
      return "release";
    case Decision::Error:
      return "error";
  }
  return "error";
}

std::string_view Name(Request r) { return r == Request::Status ? "status" : "access"; }

// Until the observation listener's state is built, the reports go nowhere.
void ReaderState(const std::string&, const std::string&, std::string_view, bool,
                 const std::string&) {}
void ReaderGone(const std::string&) {}
void CodeRead(std::string_view) {}
void ScanDecided(std::string_view, Decision) {}
void OfflineGrant(std::string_view) {}
void ExchangeDone(Request, const std::string&, bool, std::chrono::nanoseconds, const std::string&) {
}
void HeartbeatDone(bool, const std::string&) {}

}  // namespace observe
