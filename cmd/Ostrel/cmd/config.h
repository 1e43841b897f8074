// The actions of the config commands: checking the settings files before a restart, and showing
// the settings they merge into.
#pragma once

#include "cmd/Ostrel/cmd/service.h"

namespace cmd {

// The statuses of `config check` besides 0 (nothing found, or warnings only).
inline constexpr int kCheckWontStart = 1;  // run would not start on these settings
inline constexpr int kCheckReplaces = 2;   // run starts, but skips a file, ignores a key, replaces
                                           // a value or logs nothing

// Loads the configuration as run does, without the fatal end of a failed load, and prints one line
// per layer, per finding and per group of settings in force (nothing with the flag quiet). Ends
// the process with 0, kCheckWontStart or kCheckReplaces.
void configCheckCommand(const Invocation& inv);

// The merged settings as TOML on standard output.
void configShowCommand(const Invocation& inv);

}  // namespace cmd
