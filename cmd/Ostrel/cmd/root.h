#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace cmd {

// Parses the command line, runs the chosen command and returns the process's exit status:
// 0 for help or a command that ended normally, 1 for a command-line error.
int Execute(int argc, char** argv);

// The persistent flags as given on the command line.
struct GlobalFlags {
  std::string config;                // empty when not given
  std::optional<bool> terminal;      // set only when given
  std::optional<std::string> level;  // set only when given
};

// The hook run before every command action: applies the logging flags and loads the
// configuration. A failure is a fatal entry; when the level lets no fatal entry through, it waits
// failureWait and returns so that the action runs on what was loaded.
void initConfig(const GlobalFlags& flags,
                std::chrono::milliseconds failureWait = std::chrono::seconds(5));

}  // namespace cmd
