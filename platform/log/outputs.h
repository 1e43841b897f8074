// The two kinds of log output: a console writer and a date-named, size-rotated file writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/log.h"

namespace platform::log {

// One text line per entry on fd. Colour escape sequences are used when colour is asked for and fd
// is a terminal, decided once at the first entry.
class ConsoleOutput final : public Output {
 public:
  explicit ConsoleOutput(int fd = 2, bool colour = true) : fd_(fd), colour_(colour) {}
  void Write(const Entry& entry) override;

 private:
  int fd_;
  bool colour_;
  std::once_flag decided_;
  bool useColour_ = false;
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
  // Waits for the link and pruning task of the last rotation (for tests and orderly exits).
  void WaitMaintenance();
  // Entries that could not be written (no file, full disk); none of them is in the file, not even
  // in part.
  std::uint64_t Dropped() const;

  // The name of the file written for a date "YYYY-MM-DD".
  std::string FileNameFor(std::string_view date) const;

 private:
  bool openLocked();
  bool appendWhole(std::string_view data);
  void relink(const std::string& target);
  void prune(const std::string& inUse);

  FileOptions opts_;
  std::string dir_, stem_, ext_;  // stem_ includes the folder
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string current_;
  std::int64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::thread maintenance_;
};

// Today's date in local time, as "YYYY-MM-DD".
std::string LocalDate();

}  // namespace platform::log
