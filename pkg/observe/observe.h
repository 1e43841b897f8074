// What the controller reports about its own work, for the health answer, the metrics and anything
// else that watches a door from outside. Every call is cheap, may come from any task, and never
// fails: watching must not slow or stop a scan.
//
//   observe::ScanDecided("entry", observe::Decision::Granted);
//   observe::ExchangeDone(observe::Request::Access, address, true, latency, "");
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace observe {

// What became of one code a reader sent.
enum class Decision { Granted, Refused, Release, Error };
// "granted", "refused", "release", "error".
std::string_view Name(Decision d);

// The two requests made to the events server.
enum class Request { Access, Status };
// "access", "status".
std::string_view Name(Request r);

// A reader port as the controller last saw it. role is "entry", "exit" or empty (no role);
// lastError is empty when its last open or capture went well.
void ReaderState(const std::string& port, const std::string& identity, std::string_view role,
                 bool open, const std::string& lastError);
// The port is no longer there (unplugged); it leaves the health answer.
void ReaderGone(const std::string& port);
// A reader with this role sent a code just now.
void CodeRead(std::string_view role);

// One code's outcome at a reader with this role.
void ScanDecided(std::string_view role, Decision d);
// A code granted from the offline cache while the events server could not be reached.
void OfflineGrant(std::string_view role);

// One exchange with the events server at address: ok is false for a send, read or decode failure
// (error says which); latency is the time the exchange took.
void ExchangeDone(Request r, const std::string& address, bool ok, std::chrono::nanoseconds latency,
                  const std::string& error);
// One heartbeat's outcome.
void HeartbeatDone(bool ok, const std::string& error);
// A heartbeat began just now; the heartbeat task has fallen behind once the next one has not
// begun within allowed (its period, a request's time-out and some to spare).
void HeartbeatBegan(std::chrono::nanoseconds allowed);

// The offline cache holds this many grants now.
void OfflineCacheSize(std::size_t entries);

// Door supervision: what the door of one side ("entry" or "exit") is now. Only sides whose door
// contact is watched report; the health answer shows those.
enum class Door { Closed, Open, HeldOpen, Forced };
// "closed", "open", "held open", "forced".
std::string_view Name(Door d);
void DoorState(std::string_view side, Door d);

// Door supervision's entries, each counted by side: an authorised opening held past its time, an
// opening without authorisation, a closing that ends either, a request-to-exit press.
enum class DoorEventKind { HeldOpen, Forced, Closed, RequestToExit };
// "held_open", "forced", "closed", "request_to_exit".
std::string_view Name(DoorEventKind k);
void DoorEvent(std::string_view side, DoorEventKind kind);

}  // namespace observe
