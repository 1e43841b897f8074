// The scanner in front of CLI11: sorts a command line's words into the command they name, its
// flags and its positional arguments, with the flag syntax and error texts of Go's pflag.
//
//   constexpr cli::Flag kFlags[] = {{'c', "config", true}, {'t', "terminal", false}};
//   cli::Scan s = cli::ScanArgs(root, kFlags, {"service", "-tc", "app.toml", "install"});
//   // s.command: "service install"; s.flagTokens: --terminal=true --config app.toml
//   if (!s.flagError.empty()) /* print it with the command's usage */;
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cmd/Ostrel/cmd/cli/node.h"

namespace cmd::cli {

// -h and --help, which every command takes besides the program's own flags.
inline constexpr Flag kHelpFlag{'h', "help", false};

// The command line after the words were sorted out: the command, its flags as CLI11 is to see
// them, and its positional arguments.
struct Scan {
  Node* command = nullptr;
  // --name value for a flag with a value, --name=true or --name=false for a boolean one.
  std::vector<std::string> flagTokens;
  std::vector<std::string> positionals;
  bool help = false;
  // The first word that names no command under the root, when the root has sub-commands.
  std::string unknownCommand;
  // The first malformed or unknown flag, as pflag words it.
  std::string flagError;
};

// Which command a word names is decided here, before CLI11, because CLI11 lets a word reach the
// parent's sub-commands (a positional "run" after "service" would start the top-level run). Words
// name commands from the root down until the first that does not; every later word is a
// positional. "--" ends the flags. The flags of the command named (Node::flags) count wherever
// they stand, before its words too, as the program's own do; they take no value.
Scan ScanArgs(Node& root, std::span<const Flag> flags, const std::vector<std::string>& args);

}  // namespace cmd::cli
