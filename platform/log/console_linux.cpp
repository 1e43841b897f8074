#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/log/journal.h"
#include "platform/log/outputs.h"

namespace platform::log {

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return JournalStreamIs(stream, static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino));
}

void ConsoleOutput::Write(const Entry& e) {
  std::call_once(decided_, [&] {
    journal_ = IsJournalStream(fd_);
    if (!journal_ && colour_ && ::isatty(fd_) == 1) mode_ = ConsoleColour::EscapeSequences;
  });
  thread_local std::string buf;
  buf.clear();
  if (journal_) {
    FormatJournal(e, buf);
  } else {
    FormatConsole(e, mode_ == ConsoleColour::EscapeSequences, buf);
  }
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
