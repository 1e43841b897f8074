// The event log's part in the Windows service: the program's name as a source of the Application
// log, registered with the service and removed with it, and the logger that reports to it.
//
//   if (LONG rc = detail::SetupEventLogSource("Ostrel"); rc != ERROR_SUCCESS) /* undo install */;
//   auto logger = detail::NewEventLogger("Ostrel");   // Info and Error as events
//   detail::RemoveEventLogSource("Ostrel");           // on uninstall
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/errors/result.h"
#include "platform/service/service.h"

namespace platform::service::detail {

// Registers name as a source of the Application log. A source that is there already is left as it
// is. Returns the system's error code, ERROR_SUCCESS when done.
LONG SetupEventLogSource(const std::string& name);

// Deletes the source's registration; returns the system's error code.
LONG RemoveEventLogSource(const std::string& name);

// A logger whose Info and Error are information and error events of the source name.
errors::Result<std::shared_ptr<Logger>> NewEventLogger(const std::string& name);

}  // namespace platform::service::detail
