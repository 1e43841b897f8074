// Console lines for systemd's journal. Under a unit, systemd connects standard error to the journal
// and names that stream in JOURNAL_STREAM ("<device>:<inode>"); a line there may begin with a
// syslog priority ("<3>"), which the journal takes off and keeps as the line's priority, so that
// `journalctl -p err` finds the errors. Anywhere else the console line stays as it is.
//
//   if (log::IsJournalStream(2)) log::FormatJournal(entry, line);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace platform::log {

// Whether journalStream, JOURNAL_STREAM's value (null when unset), names the stream with this
// device and inode. A value not of the form "<number>:<number>" names none.
bool JournalStreamIs(const char* journalStream, std::uint64_t device, std::uint64_t inode);

// Whether fd is the stream systemd connected to the journal (JOURNAL_STREAM against fstat).
// Linux only: Windows has no journal, and its console output never asks.
bool IsJournalStream(int fd);

// The syslog priority prefix of level: "<7>" debug (trace too), "<6>" info, "<4>" warning, "<3>"
// error, "<2>" fatal and panic.
std::string_view JournalPrefix(Level level);

// The console line without colour, appended to out with the level's prefix before it and again
// after every line feed inside it: the journal reads each line on its own, and a message of
// several lines keeps its priority on all of them.
void FormatJournal(const Entry& entry, std::string& out);

}  // namespace platform::log
