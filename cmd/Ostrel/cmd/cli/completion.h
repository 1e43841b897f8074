// The bash completion script of a command tree: command words by their place in the tree, flags
// after a dash.
//
//   std::fputs(cli::BashCompletion(root, kFlags, "Ostrel").c_str(), stdout);
//   // source it: "Controller ser<TAB>" and "Ostrel ser<TAB>" complete to "service"
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/Ostrel/cmd/cli/node.h"
#include "cmd/Ostrel/cmd/cli/scan.h"

namespace cmd::cli {

// The script completes the commands named root.name and executable; each command's names and
// aliases lead to its sub-commands, and a word that begins with a dash completes to the flags
// (help last).
std::string BashCompletion(const Node& root, std::span<const Flag> flags,
                           std::string_view executable);

}  // namespace cmd::cli
