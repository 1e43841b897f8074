/*
 * Chooses how console output is coloured, and splits a line carrying SGR escape codes into
 * stretches of text, each with the console attribute word to draw it with.
 */
#include "platform/log/colour.h"

namespace platform::log {

ConsoleColour DecideConsoleColour(bool isConsole, std::uint32_t build,
                                  const std::function<bool()>& enableEscapes) {
  if (!isConsole) return ConsoleColour::None;
  // The callback runs only when the build is new enough and the function is non-empty; if it
  // returns false, text attributes are used.
  if (build >= kFirstEscapeBuild && enableEscapes && enableEscapes()) {
    return ConsoleColour::EscapeSequences;
  }
  return ConsoleColour::TextAttributes;
}

}  // namespace platform::log

namespace platform::log {

namespace {

// The foreground bits for an SGR code of the console format; false for any other code.
bool foregroundOf(std::string_view code, std::uint16_t plain, std::uint16_t& out) {
  // Only the foreground bits change, so plain's background survives; code 0 restores plain whole.
  const std::uint16_t back = plain & static_cast<std::uint16_t>(~kAttrForeground);
  std::uint16_t fg;
  if (code == "0") {
    out = plain;
    return true;
  } else if (code == "31") {
    fg = kAttrRed;
  } else if (code == "32") {
    fg = kAttrGreen;
  } else if (code == "33") {
    fg = kAttrRed | kAttrGreen;
  } else if (code == "35") {
    fg = kAttrRed | kAttrBlue;
  } else if (code == "36") {
    fg = kAttrGreen | kAttrBlue;
  } else if (code == "90") {
    fg = kAttrIntense;  // dark grey
  } else {
    return false;
  }
  out = back | fg;
  return true;
}

}  // namespace

std::vector<ColourStretch> AttributeStretches(std::string_view line, std::uint16_t plain) {
  std::vector<ColourStretch> out;
  std::uint16_t current = plain;
  size_t start = 0;  // of the text not yet in a stretch
  auto flush = [&](size_t end) {
    if (end > start) out.push_back({line.substr(start, end - start), current});
  };
  for (size_t i = 0; i < line.size(); ++i) {
    // Only ESC [ ... m is taken and an unknown code stays in the text. For ESC[31mERR ESC[0m ok
    // the stretches are ERR in red and " ok" in plain; empty stretches are dropped.
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') continue;
    size_t m = line.find('m', i + 2);
    if (m == std::string_view::npos) break;
    std::uint16_t next;
    if (!foregroundOf(line.substr(i + 2, m - i - 2), plain, next)) continue;
    flush(i);
    current = next;
    start = m + 1;
    i = m;
  }
  flush(line.size());
  return out;
}

}  // namespace platform::log
