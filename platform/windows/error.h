// Windows error codes (GetLastError, WSAGetLastError) as the program's errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::windows {

// The system's text for code, in UTF-8, starting lower-case and without the trailing full stop and
// line break; a code the system has no text for gives "error <code>".
std::string ErrorText(unsigned long code);

// "op path: <system text>", the Windows counterpart of errors::SysError.
errors::Error SysError(std::string_view op, std::string_view path, unsigned long code);

// "op: <system text>", for a call on nothing named.
errors::Error CallError(std::string_view op, unsigned long code);

}  // namespace platform::windows
