// The running process's own figures, read when metrics are asked for. A figure the system does
// not give is left out.
#pragma once

#include <optional>

namespace observe {

struct ProcessFigures {
  std::optional<double> residentBytes;
  std::optional<double> openFiles;
  std::optional<double> startTime;  // seconds since the Unix epoch
};

ProcessFigures ReadProcess();

}  // namespace observe
