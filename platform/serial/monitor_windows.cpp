#include "platform/serial/monitor.h"

namespace platform::serial {

// The watcher enumerates the COM ports on its own schedule.
std::unique_ptr<TtyMonitor> NewTtyMonitor(std::string*) { return nullptr; }

}  // namespace platform::serial
