// UTF-8, the program's text everywhere, to and from the UTF-16 of the Windows W calls.
#pragma once

#include <string>
#include <string_view>

namespace platform::windows {

// Invalid sequences become U+FFFD in both directions, so a name never silently changes length
// into something else and never fails to convert.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::windows
