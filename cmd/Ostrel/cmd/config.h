// The actions of the config commands: checking the settings files before a restart, and showing
// the settings they merge into.
#pragma once

#include "cmd/Ostrel/cmd/service.h"

namespace cmd {

// Loads the configuration as run does, without the fatal end of a failed load, and prints one line
// per layer, per finding and per group of settings in force. Ends the process: status 0 when run
// would start on these settings and nothing was found, 1 otherwise.
void configCheckCommand(const Invocation& inv);

// The merged settings as TOML on standard output.
void configShowCommand(const Invocation& inv);

}  // namespace cmd
