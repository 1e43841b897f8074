#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/figures.h"
#include "platform/process/figures_linux.h"

namespace platform::process {

namespace {

std::string readAll(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

std::optional<double> maxFiles() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<double>(lim.rlim_cur);
}

std::optional<long long> bootTime() {
  std::ifstream system("/proc/stat");
  std::string key;
  while (system >> key) {
    if (key == "btime") {
      long long boot = 0;
      if (!(system >> boot)) return std::nullopt;
      return boot;
    }
    system.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<StatFigures> ParseStat(std::string_view stat) {
  // The command name may hold blanks and parentheses: the fields follow its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3, the state
  for (std::size_t i = close + 1; i < stat.size();) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n') ++i;
    if (i > start) fields.push_back(stat.substr(start, i - start));
  }
  auto number = [&](int field, unsigned long long& out) {
    const std::size_t at = static_cast<std::size_t>(field - 3);
    if (at >= fields.size()) return false;
    const auto f = fields[at];
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && p == f.data() + f.size();
  };
  StatFigures s;
  // utime 14, stime 15 and starttime 22 in clock ticks; vsize 23 in bytes.
  if (!number(14, s.userTicks) || !number(15, s.systemTicks) || !number(22, s.startTicks) ||
      !number(23, s.virtualBytes)) {
    return std::nullopt;
  }
  return s;
}

Figures ReadFigures() {
  Figures f;
  f.residentBytes = residentBytes();
  f.openFiles = openFiles();
  f.maxFiles = maxFiles();
  if (const auto s = ParseStat(readAll("/proc/self/stat"))) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    f.cpuSeconds = static_cast<double>(s->userTicks + s->systemTicks) / tick;
    f.virtualBytes = static_cast<double>(s->virtualBytes);
    if (const auto boot = bootTime()) {
      f.startTime = static_cast<double>(*boot) + static_cast<double>(s->startTicks) / tick;
    }
  }
  return f;
}

}  // namespace platform::process
