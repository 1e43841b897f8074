#include "platform/log/journal.h"

#include <charconv>

namespace platform::log {

namespace {

// The whole of text as a decimal number: no sign, no blanks, nothing after it.
bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

bool JournalStreamIs(const char* journalStream, std::uint64_t device, std::uint64_t inode) {
  if (journalStream == nullptr) return false;
  const std::string_view v(journalStream);
  const auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t dev = 0, ino = 0;
  if (!parseNumber(v.substr(0, colon), dev) || !parseNumber(v.substr(colon + 1), ino)) {
    return false;
  }
  return dev == device && ino == inode;
}

std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return "<7>";
    case Level::Warn:
      return "<4>";
    case Level::Error:
      return "<3>";
    case Level::Fatal:
    case Level::Panic:
      return "<2>";
    default:
      return "<6>";
  }
}

void FormatJournal(const Entry& entry, std::string& out) {
  const std::string_view prefix = JournalPrefix(entry.level);
  const std::size_t start = out.size();
  out.append(prefix);
  FormatConsole(entry, false, out);
  // Every line feed but the last one starts another line of the journal.
  for (std::size_t i = start + prefix.size(); i + 1 < out.size(); ++i) {
    if (out[i] == '\n') {
      out.insert(i + 1, prefix);
      i += prefix.size();
    }
  }
}

}  // namespace platform::log
