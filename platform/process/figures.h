// The running process's own figures, as a metrics scrape reports them. A figure the system does
// not give is left out.
#pragma once

#include <optional>

namespace platform::process {

struct Figures {
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;  // Linux: the address space; Windows: private commit
  std::optional<double> openFiles;     // descriptors on Linux, handles on Windows
  std::optional<double> maxFiles;      // Linux: the soft limit of descriptors, none if unlimited
  std::optional<double> cpuSeconds;    // user and system time together
  std::optional<double> startTime;     // seconds since the Unix epoch
};

Figures ReadFigures();

}  // namespace platform::process
