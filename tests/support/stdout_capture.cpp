#include "tests/support/stdout_capture.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

namespace {
// A name in the temporary folder that no file has yet; the file is made by the caller.
fs::path freshName() {
  const auto base = fs::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("stdout_capture." + std::to_string(rng()));
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !ec) return candidate;
  }
  throw std::runtime_error("no free file name under " + base.string());
}
}  // namespace

StdoutCapture::StdoutCapture() : path_(freshName()) { redirect(); }

StdoutCapture::~StdoutCapture() {
  restore();
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::vector<std::string> StdoutCapture::Lines() {
  restore();
  std::ifstream in(path_, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
