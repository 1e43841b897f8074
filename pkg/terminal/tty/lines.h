// Reading codes from a reader: what arrives, chunk by chunk, split into lines.
//
//   LineReader lines;                 // one per device: it keeps what a chunk held beyond a line
//   auto code = lines.Next(source);   // the next non-empty line, without its line end
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace terminal::tty {

// What a read takes in at most at once.
inline constexpr std::size_t kReadBufferSize = 10240;
// The longest line kept. A reader that never ends its line must not grow memory without bound.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// The fixed error of a line given up because the device was closed between two reads.
extern const platform::errors::Error ErrCaptureCancelled;  // "capture cancelled"
// The fixed error of a read that gave no bytes: the device has nothing more to send.
extern const platform::errors::Error ErrEndOfInput;  // "end of input"

// The device side of a line read.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual platform::errors::Error ResetInputBuffer() = 0;
  // False once the device was closed.
  virtual bool Connected() = 0;
  // Waits for the next chunk.
  virtual platform::errors::Result<std::size_t> Read(std::span<char> buf) = 0;
  // A read failed; err is the failure as the port gave it.
  virtual void ReadFailed(const platform::errors::Error& err) = 0;
  // The port under a read was closed: the device closes itself.
  virtual void Close() = 0;
  // A line longer than the cap is being thrown away up to its next line end.
  virtual void LineDropped(std::size_t cap) = 0;
};

// Splits a reader's input into codes. A line ends at a line feed, a carriage return or the two
// together; empty lines are no codes, so a carriage return and line feed that come in two reads
// end one line. A line's bytes only count once its end has come: a reader that stops mid-line
// (unplugged, or a scan cut off) must never have its fragment taken for a whole code.
class LineReader {
 public:
  explicit LineReader(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

  // The next code. Lines that came in the same chunk as the last code given are given first,
  // without a read: they arrived before that code was served. Otherwise drops pending input and
  // any unfinished line (what the reader sent while no capture ran is lost), then reads until a
  // chunk completes a non-empty line. A line past maxLine bytes is reported to the source and
  // thrown away up to its line end.
  // Errors: "could not reset input buffer: %w"; ErrCaptureCancelled when the source is closed
  // between two reads; a failed read's own error, reported to the source first (a port-closed
  // failure also closes the source); ErrEndOfInput, likewise reported. Each throws away the
  // unfinished line.
  platform::errors::Result<std::string> Next(LineSource& source);

  // Forgets every line kept and the unfinished one, as after a fresh open of the port.
  void Discard();

 private:
  // Appends a chunk: completed lines go to lines_, the rest stays in partial_.
  void take(std::string_view chunk, LineSource& source);
  void extend(std::string_view bytes, LineSource& source);

  const std::size_t maxLine_;
  std::deque<std::string> lines_;  // complete, non-empty, not yet given
  std::string partial_;            // the line whose end has not come yet
  bool dropping_ = false;          // inside a line that went past maxLine_
  std::unique_ptr<char[]> buf_;    // what one read takes in, made at the first read and kept
};

}  // namespace terminal::tty
