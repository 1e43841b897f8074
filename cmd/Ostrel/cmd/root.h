#pragma once

namespace cmd {

// Parses the command line, runs the chosen command and returns the process's exit status.
int Execute(int argc, char** argv);

}  // namespace cmd
