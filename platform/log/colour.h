// How a console shows the level colours. On Windows the answer depends on the system's age: escape
// sequences only from build 16257 on, and only when the console accepts them; older consoles get
// the same colours through text attributes. A console that is no console gets none.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::log {

enum class ConsoleColour { None, EscapeSequences, TextAttributes };

// The first Windows build whose console takes escape sequences reliably.
inline constexpr std::uint32_t kFirstEscapeBuild = 16257;

// isConsole: standard error is a console. build: the Windows build number (0 when unknown).
// enableEscapes switches escape-sequence processing on and tells whether the console took it;
// it is only called where escapes may be used, so older consoles keep their mode untouched.
ConsoleColour DecideConsoleColour(bool isConsole, std::uint32_t build,
                                  const std::function<bool()>& enableEscapes);

}  // namespace platform::log
