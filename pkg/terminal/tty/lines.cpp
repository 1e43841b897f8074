#include "pkg/terminal/tty/lines.h"

#include <memory>

#include "platform/serial/errors.h"

namespace terminal::tty {

namespace serial = platform::serial;

const errors::Error ErrCaptureCancelled = errors::New("capture cancelled");

bool EndsLine(std::string_view data) {
  return !data.empty() && (data.back() == '\n' || data.back() == '\r');
}

std::string_view TrimLine(std::string_view data) {
  if (data.size() > 2) data.remove_suffix(1);
  if (EndsLine(data)) data.remove_suffix(1);
  return data;
}

errors::Result<std::string> ReadLine(LineSource& source, std::size_t maxLine) {
  std::string data;
  auto buf = std::make_unique<char[]>(kReadBufferSize);
  if (auto err = source.ResetInputBuffer())
    return errors::Fail(errors::Wrap("could not reset input buffer", err));

  bool dropping = false;  // inside a line that went past maxLine
  for (;;) {
    if (!source.Connected()) return errors::Fail(ErrCaptureCancelled);
    auto n = source.Read(std::span<char>(buf.get(), kReadBufferSize));
    if (!n) {
      source.ReadFailed(n.error());
      if (serial::HasCode(n.error(), serial::ErrorCode::PortClosed)) source.Close();
      return data;
    }
    if (*n == 0) return data;
    std::string_view chunk(buf.get(), *n);
    if (dropping) {
      if (EndsLine(chunk)) dropping = false;
      continue;
    }
    data.append(chunk);
    if (data.size() > maxLine) {
      source.LineDropped(maxLine);
      dropping = !EndsLine(data);
      data.clear();
      continue;
    }
    if (EndsLine(data)) {
      data.resize(TrimLine(data).size());
      return data;
    }
  }
}

}  // namespace terminal::tty
