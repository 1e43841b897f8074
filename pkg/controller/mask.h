// Codes in entries: enough to tell scans apart, not enough to replay one.
#pragma once

#include <string>
#include <string_view>

namespace controller {

// Every character but the last four becomes '*'; a code of four characters or fewer is wholly '*'.
inline std::string MaskCode(std::string_view code) {
  constexpr std::size_t kShown = 4;
  if (code.size() <= kShown) return std::string(code.size(), '*');
  std::string masked(code.size() - kShown, '*');
  masked.append(code.substr(code.size() - kShown));
  return masked;
}

}  // namespace controller
