#include <unistd.h>

#include <mutex>

#include "platform/log/outputs.h"

namespace platform::log {

void ConsoleOutput::Write(const Entry& e) {
  std::call_once(decided_, [&] {
    if (colour_ && ::isatty(fd_) == 1) mode_ = ConsoleColour::EscapeSequences;
  });
  thread_local std::string buf;
  buf.clear();
  FormatConsole(e, mode_ == ConsoleColour::EscapeSequences, buf);
  // One line, one lock for every console output of the process (the console mode and the
  // terminal flag may both write to the same terminal): lines of different tasks never mix, even
  // past the pipe's atomic size.
  static std::mutex consoleMu;
  std::lock_guard lk(consoleMu);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a console that cannot be written loses the line
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace platform::log
