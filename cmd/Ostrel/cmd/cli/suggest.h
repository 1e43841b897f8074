// The "Did you mean this?" lines after an unknown command, as cobra words them.
//
//   std::string text = "unknown command \"sevrice\" for \"Controller\"" +
//                      cli::Suggestions(root, "sevrice");   // + "\n\nDid you mean
//                      this?\n\tservice\n"
#pragma once

#include <string>

#include "cmd/Ostrel/cmd/cli/node.h"

namespace cmd::cli {

// The root's sub-commands (but help) within two edits of typed, case aside, or beginning with it,
// one a line after a blank line and the question; empty when none is.
std::string Suggestions(const Node& root, const std::string& typed);

}  // namespace cmd::cli
