// The figures of /proc/<pid>/stat that the metrics take, apart from reading the file.
#pragma once

#include <optional>
#include <string_view>

namespace platform::process {

struct StatFigures {
  unsigned long long userTicks = 0;    // clock ticks in user mode
  unsigned long long systemTicks = 0;  // clock ticks in kernel mode
  unsigned long long startTicks = 0;   // clock ticks after boot at the start
  unsigned long long virtualBytes = 0;
};

// The figures of one stat line; none when a field is missing or not a number.
std::optional<StatFigures> ParseStat(std::string_view stat);

}  // namespace platform::process
