// The console's part in running the program on Windows: the control handler that turns Ctrl+C,
// Ctrl+Break and the console's close, logoff and shutdown events into a stop request for Run, and
// the logger that writes to standard error.
//
//   BlockStopSignals();               // installs the handler, before any thread starts
//   program.Start(...);
//   detail::TakeConsoleStop();        // until the console asks for the stop
//   program.Stop(...);
//   detail::ConsoleProgramStopped();  // lets a close, logoff or shutdown event return
#pragma once

#include <memory>

#include "platform/service/service.h"

namespace platform::service {

// The console control handler's work, for event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT): true when
// it was taken as a stop request for Run. The system ends the process as soon as the handler
// returns from a close, logoff or shutdown event, so for those it returns only once a Run has
// stopped the program.
bool OnConsoleEvent(unsigned long event);

namespace detail {

// Waits for a stop request from the console and takes it. Requests are kept from the moment the
// handler is installed, so that a Ctrl+C during the start-up still stops the program in order.
void TakeConsoleStop();

// A Run has stopped its program (or failed to start it).
void ConsoleProgramStopped();

// Messages for the operator on standard error: UTF-16 to a console, the bytes as they are to a
// file or pipe.
std::shared_ptr<Logger> NewConsoleLogger();

}  // namespace detail
}  // namespace platform::service
