#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/process/figures.h"

namespace platform::process {

namespace {

std::optional<double> residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> openFiles() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  double n = 0;
  for (const auto& entry : it) {
    (void)entry;
    n += 1;
  }
  return n;
}

// The boot time from /proc/stat plus the process's start in clock ticks after boot.
std::optional<double> startTime() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields follow its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  const double ticks = std::stod(field);

  std::ifstream system("/proc/stat");
  std::string key;
  while (system >> key) {
    if (key == "btime") {
      long long boot = 0;
      if (!(system >> boot)) return std::nullopt;
      return static_cast<double>(boot) + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    system.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

Figures ReadFigures() { return {residentBytes(), openFiles(), startTime()}; }

}  // namespace platform::process
