/*
 * Splits serial input into lines. Next either hands back a line already queued, or resets the
 * port's input and reads chunks. take cuts each chunk at CR or LF, and extend appends bytes under
 * the length cap.
 */
#include "pkg/terminal/tty/lines.h"

#include <memory>

#include "platform/serial/errors.h"

namespace terminal::tty {

namespace serial = platform::serial;
namespace errors = platform::errors;

const errors::Error ErrCaptureCancelled = errors::New("capture cancelled");
const errors::Error ErrEndOfInput = errors::New("end of input");

void LineReader::Discard() {
  lines_.clear();
  partial_.clear();
  dropping_ = false;
}

void LineReader::extend(std::string_view bytes, LineSource& source) {
  if (dropping_ || bytes.empty()) return;
  // With maxLine 8, a partial "01234" plus "5678" makes 9 > 8: the drop is reported once, and
  // dropping_ swallows bytes until the next line end.
  if (partial_.size() + bytes.size() > maxLine_) {
    source.LineDropped(maxLine_);
    partial_.clear();
    dropping_ = true;
    return;
  }
  partial_.append(bytes);
}

void LineReader::take(std::string_view chunk, LineSource& source) {
  for (;;) {
    auto end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      extend(chunk, source);
      return;
    }
    extend(chunk.substr(0, end), source);
    // An empty partial at a line end is a blank line or the second half of CR LF, so nothing is
    // queued; any line end also ends a drop.
    if (!dropping_ && !partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    dropping_ = false;
    chunk.remove_prefix(end + 1);
  }
}

errors::Result<std::string> LineReader::Next(LineSource& source) {
  if (lines_.empty()) {
    Discard();
    if (auto err = source.ResetInputBuffer())
      return errors::Fail(errors::Wrap("could not reset input buffer", err));
    if (!buf_) buf_ = std::make_unique<char[]>(kReadBufferSize);
    while (lines_.empty()) {
      if (!source.Connected()) {
        Discard();
        return errors::Fail(ErrCaptureCancelled);
      }
      auto n = source.Read(std::span<char>(buf_.get(), kReadBufferSize));
      // A zero-byte read counts as a failure, so a quiet end of input never leaves a fragment
      // waiting.
      if (n && *n == 0) n = errors::Fail(ErrEndOfInput);
      if (!n) {
        Discard();
        source.ReadFailed(n.error());
        if (serial::HasCode(n.error(), serial::ErrorCode::PortClosed)) source.Close();
        return errors::Fail(n.error());
      }
      take(std::string_view(buf_.get(), *n), source);
    }
  }
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace terminal::tty
