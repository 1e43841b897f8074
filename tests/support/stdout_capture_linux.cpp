#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "tests/support/stdout_capture.h"

namespace testsupport {

void StdoutCapture::redirect() {
  file_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  std::fflush(stdout);  // what was written before belongs to the old output
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0) {
    const int err = errno;
    if (saved_ >= 0) ::close(saved_);
    ::close(file_);
    saved_ = file_ = -1;
    throw std::system_error(err, std::generic_category(), "redirect standard output");
  }
}

void StdoutCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
  saved_ = file_ = -1;
}

}  // namespace testsupport
