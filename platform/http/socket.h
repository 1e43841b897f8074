// The few socket calls that differ between systems, for the listener and the server.
#pragma once

#include <cstddef>
#include <string>

#include "platform/http/server.h"

namespace platform::http::sys {

// Readies the system's socket layer for sockets made outside Asio; once per process, any thread.
// Empty error when ready.
errors::Error StartSockets();

// A socket that child processes do not inherit; kNoSocket on failure (LastError tells why).
NativeSocket OpenSocket(int family, int type, int protocol);
void CloseSocket(NativeSocket s);

// Lets a restarted program bind while old connections linger, without ever letting two live
// listeners share the port.
void AllowRebind(NativeSocket s);

// The error code of the last failed socket call on this thread.
int LastError();
bool AddressInUse(int err);
std::string ErrorText(int err);

// From any thread: ends the traffic of a socket that the server's thread owns, so that its pending
// operations finish and that thread closes it.
void Interrupt(NativeSocket s);

// Accept failures that say nothing about the listener itself: running out of descriptors or
// memory, or a client that went away before it was accepted.
bool TemporaryAcceptError(int err);
bool OutOfDescriptors(int err);

// Half the descriptors the process may open, so that accepting clients can never take the ones
// the rest of the program needs; at most 512, which is far more than a local API's clients and
// bounds what idle connections can pin in memory.
std::size_t DefaultMaxConnections();

}  // namespace platform::http::sys
