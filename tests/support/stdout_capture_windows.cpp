#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tests/support/stdout_capture.h"

namespace testsupport {

// Binary mode: the file holds the bytes the program wrote, and the standard output takes the
// file's mode only while it points there.
void StdoutCapture::redirect() {
  file_ = ::_wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
  if (file_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  std::fflush(stdout);  // what was written before belongs to the old output
  const int out = ::_fileno(stdout);
  saved_ = ::_dup(out);
  if (saved_ < 0 || ::_dup2(file_, out) < 0) {
    const int err = errno;
    if (saved_ >= 0) ::_close(saved_);
    ::_close(file_);
    saved_ = file_ = -1;
    throw std::system_error(err, std::generic_category(), "redirect standard output");
  }
}

void StdoutCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::_dup2(saved_, ::_fileno(stdout));
  ::_close(saved_);
  ::_close(file_);
  saved_ = file_ = -1;
}

}  // namespace testsupport
