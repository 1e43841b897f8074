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

// What the console control handler does with an event.
enum class ConsoleAction {
  Pass,         // returns FALSE: the next handler, finally the system's default one, decides
  Stop,         // a stop request for Run; returns TRUE at once
  StopAndWait,  // a stop request for Run; returns TRUE once the program has stopped, as the
                // system ends the process when the handler returns
};

// The decision for event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT) in a program run from a console
// or, underDispatcher, as a service. A service passes every event on: its stop and shutdown come
// through the service control handler, and the default handler the system gives a service ignores
// a logoff, which must never end the door's service when a technician's session ends.
ConsoleAction ConsoleEventAction(bool underDispatcher, unsigned long event);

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

// The process is about to serve the service control dispatcher: the console handler is removed
// and, should an event still reach it, passes it on.
void ConsoleUnderDispatcher();

// Messages for the operator on standard error: UTF-16 to a console, the bytes as they are to a
// file or pipe.
std::shared_ptr<Logger> NewConsoleLogger();

}  // namespace detail
}  // namespace platform::service
