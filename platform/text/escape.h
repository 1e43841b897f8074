// Escaping of outside text (scanned codes, request targets, record fields) for each place it is
// written: JSON for peers and for the log file, TOML basic strings, and quoted text for people.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// A quoted JSON string as the events server and the API's clients receive it: safe to embed in
// HTML and JavaScript (<, >, &, U+2028 and U+2029 as \u escapes) and always valid UTF-8 (each byte
// that is not valid UTF-8 becomes \ufffd).
void AppendJSONString(std::string& out, std::string_view s);

// A quoted JSON string as the log file holds it: ' and < as \u escapes, U+2028 and U+2029 as they
// are, each byte that is not valid UTF-8 as \ufffd, so that every line reads as JSON.
void AppendJSONLogString(std::string& out, std::string_view s);

// A TOML basic string, quotes included. s must be valid UTF-8 (TOML has no way to write other
// bytes): callers check with Valid first.
void AppendTOMLBasicString(std::string& out, std::string_view s);

// Quoted text for people (consoles, error texts, debug texts): printable text as it is, everything
// else as a backslash escape, bytes that are not UTF-8 as \xNN.
struct QuoteStyle {
  // \a \b \f \v by name; otherwise as \xNN like other control bytes (\n \r \t are always named).
  bool namedControls = true;
  // Soft hyphens and byte order marks (U+00AD, U+FEFF) escaped too: invisible in an error text.
  bool formatChars = false;
  // Every byte above 0x7F as \xNN: the text is binary, not UTF-8.
  bool binary = false;
};
void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style = {});

}  // namespace platform::text
