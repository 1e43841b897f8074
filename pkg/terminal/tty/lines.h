// Reading one code from a reader: the bytes up to a line end, gathered chunk by chunk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace terminal::tty {

namespace errors = platform::errors;

// What a read takes in at most at once.
inline constexpr std::size_t kReadBufferSize = 10240;
// The longest line kept. A reader that never ends its line must not grow memory without bound.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// The fixed error of a line given up because the device was closed between two reads.
extern const errors::Error ErrCaptureCancelled;  // "capture cancelled"

// The device side of a line read.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual errors::Error ResetInputBuffer() = 0;
  // False once the device was closed.
  virtual bool Connected() = 0;
  // Waits for the next chunk.
  virtual errors::Result<std::size_t> Read(std::span<char> buf) = 0;
  // A read failed; err is the failure as the port gave it.
  virtual void ReadFailed(const errors::Error& err) = 0;
  // The port under a read was closed: the device closes itself.
  virtual void Close() = 0;
  // A line longer than the cap is being thrown away up to its next line end.
  virtual void LineDropped(std::size_t cap) = 0;
};

// True when the last byte is a line feed or a carriage return.
bool EndsLine(std::string_view data);

// Removes the line end from a line that EndsLine: the last byte when the line is longer than two
// bytes, then one more line-end byte if there is one. So "\r\n" gives "\r" and "AB\n\n\n" "AB\n".
std::string_view TrimLine(std::string_view data);

// Drops pending input, then gathers chunks until one ends the line (line ends inside a chunk stay
// in the data) and gives the trimmed line. A failing read is reported to the source and ends the
// line with what came before it, without an error; a port-closed failure also closes the source.
// Errors: "could not reset input buffer: %w", ErrCaptureCancelled. A line past maxLine bytes is
// dropped up to the chunk that ends it, and the read goes on with the next line.
errors::Result<std::string> ReadLine(LineSource& source, std::size_t maxLine = kMaxLine);

}  // namespace terminal::tty
