// Standard output sent to a temporary file while the capture lives, for tests of what a program
// prints. Everything written through the C library's stdout and to its descriptor is captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and gives the lines written, without their line ends.
  std::vector<std::string> Lines();

 private:
  // Per system: point the standard output's descriptor at the file, and back.
  void redirect();
  void restore();

  std::filesystem::path path_;
  int file_ = -1, saved_ = -1;
};

}  // namespace testsupport
