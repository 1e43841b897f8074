#include "platform/log/colour.h"

namespace platform::log {

ConsoleColour DecideConsoleColour(bool isConsole, std::uint32_t build,
                                  const std::function<bool()>& enableEscapes) {
  if (!isConsole) return ConsoleColour::None;
  if (build >= kFirstEscapeBuild && enableEscapes && enableEscapes()) {
    return ConsoleColour::EscapeSequences;
  }
  return ConsoleColour::TextAttributes;
}

}  // namespace platform::log
