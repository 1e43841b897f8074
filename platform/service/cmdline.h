// Windows command lines: a service's image path is one string that the service's own start-up
// splits again (CommandLineToArgvW and the C run-time use the same rules), so every argument must
// be quoted such that it comes back byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::service {

// One argument as the Windows splitting rules read it back unchanged: bare when it holds no blank,
// tab, line end or quote and is not empty; otherwise in quotes, with a quote escaped by a
// backslash and the backslashes before a quote or the closing quote doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The program and its arguments, each quoted, separated by one blank. The program is always in
// quotes, so that a path with blanks (C:/Program Files/...) never starts another program.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::service
