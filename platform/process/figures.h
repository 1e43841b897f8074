// The running process's own figures, as a metrics scrape reports them. A figure the system does
// not give is left out.
#pragma once

#include <optional>

namespace platform::process {

struct Figures {
  std::optional<double> residentBytes;
  std::optional<double> openFiles;  // descriptors on Linux, handles on Windows
  std::optional<double> startTime;  // seconds since the Unix epoch
};

Figures ReadFigures();

}  // namespace platform::process
