// The actions of the commands that drive the service program.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cmd {

// What a command action receives.
struct Invocation {
  std::vector<std::string> args;             // positional arguments, in order
  std::map<std::string, std::string> flags;  // flags given on the command line: long name -> text
};

void runCommand(const Invocation& inv);
void installCommand(const Invocation& inv);
void removeCommand(const Invocation& inv);
void startCommand(const Invocation& inv);
void stopCommand(const Invocation& inv);
void restartCommand(const Invocation& inv);

// Lists the readers found now, one line each: port, identity, USB vendor:product, role.
void readersCommand(const Invocation& inv);

// Switches one mapped output on for a second, or prints a mapped input's level.
void pinsTestCommand(const Invocation& inv);

}  // namespace cmd
