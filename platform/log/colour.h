// How a console shows the level colours. On Windows the answer depends on the system's age: escape
// sequences only from build 16257 on, and only when the console accepts them; older consoles get
// the same colours through text attributes. A console that is no console gets none.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace platform::log {

enum class ConsoleColour { None, EscapeSequences, TextAttributes };

// The first Windows build whose console takes escape sequences reliably.
inline constexpr std::uint32_t kFirstEscapeBuild = 16257;

// isConsole: standard error is a console. build: the Windows build number (0 when unknown).
// enableEscapes switches escape-sequence processing on and tells whether the console took it;
// it is only called where escapes may be used, so older consoles keep their mode untouched.
ConsoleColour DecideConsoleColour(bool isConsole, std::uint32_t build,
                                  const std::function<bool()>& enableEscapes);

// A console's text attribute bits for the foreground (the values of the Windows console API).
inline constexpr std::uint16_t kAttrBlue = 0x1, kAttrGreen = 0x2, kAttrRed = 0x4,
                               kAttrIntense = 0x8, kAttrForeground = 0xF;

// A stretch of a console line shown in one set of text attributes.
struct ColourStretch {
  std::string_view text;
  std::uint16_t attributes;
  bool operator==(const ColourStretch&) const = default;
};

// Splits a line coloured with the escape sequences of the console format into the same text
// without them, stretch by stretch, each with the attributes that show its colour. plain: the
// attributes outside any colour (the console's own), whose background every stretch keeps. A
// sequence that is not one of those colours is kept as text.
std::vector<ColourStretch> AttributeStretches(std::string_view line, std::uint16_t plain);

}  // namespace platform::log
