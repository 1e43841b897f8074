// The program's command-line arguments as UTF-8, whatever the system hands main.
#pragma once

#include <string>
#include <vector>

namespace platform::process {

// The arguments after the program's name. Linux passes main the bytes as typed; Windows passes
// main the ANSI code page's rendering, which loses every character outside it ("José" becomes
// "Jos?" under some code pages), so there they are read again from the UTF-16 command line.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace platform::process
