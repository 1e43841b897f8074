// The two kinds of log output: a console writer and a date-named, size-rotated file writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/colour.h"
#include "platform/log/log.h"

namespace platform::log {

// One text line per entry on fd. Whether and how it is coloured is decided once, at the first
// entry: on Linux escape sequences when colour is asked for and fd is a terminal; on Windows see
// DecideConsoleColour. On Linux, when fd is the journal's stream, lines carry their syslog
// priority instead (see journal.h).
class ConsoleOutput final : public Output {
 public:
  explicit ConsoleOutput(int fd = 2, bool colour = true) : fd_(fd), colour_(colour) {}
  void Write(const Entry& entry) override;

 private:
  int fd_;
  bool colour_;
  std::once_flag decided_;
  ConsoleColour mode_ = ConsoleColour::None;
  bool journal_ = false;         // Linux: fd is the journal's stream
  bool console_ = false;         // Windows: fd is a console, which takes UTF-16
  std::uint16_t plainAttr_ = 0;  // Windows: the console's attributes outside any colour
};

struct FileOptions {
  std::string path;          // the log file path; the written file carries the date in its name
  std::int64_t maxSize = 0;  // rotate once more bytes than this were written; 0 or less: never
  int maxBackups = 0;        // files kept at rotation besides the newest one
};

// JSON lines into <stem>.<date><ext>, with a symbolic link at path to the file in use.
class FileOutput final : public Output {
 public:
  explicit FileOutput(FileOptions opts);
  ~FileOutput() override;
  void Write(const Entry& entry) override;
  // Closes the file; the next entry opens today's file by name, creating it when it was moved.
  void Reopen() override;
  // Waits for the link and pruning task of the last rotation (for tests and orderly exits).
  void WaitMaintenance();
  // Entries that could not be written (no file, full disk); none of them is in the file, not even
  // in part.
  std::uint64_t Dropped() const;

  // The name of the file written for a date "YYYY-MM-DD".
  std::string FileNameFor(std::string_view date) const;

 private:
  bool openLocked();
  // Opens today's file, or a fresh name beside it when that is refused; name is the one opened.
  std::intptr_t openDated(std::string& name, std::int64_t& size);
  void relink(const std::string& target);
  void prune(const std::string& inUse);

  FileOptions opts_;
  std::string dir_, stem_, ext_;  // stem_ includes the folder
  mutable std::mutex mu_;
  std::intptr_t fd_ = -1;  // the system's handle of the open file, -1 for none
  std::string current_;
  std::int64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::thread maintenance_;
};

// Today's date in local time, as "YYYY-MM-DD".
std::string LocalDate();

}  // namespace platform::log
