// The process-wide structured, levelled logger.
//
//   log::Info().Str("method", m).Dur("duration", d).Msg("Ping");
//   log::Error().Err(err).Msg("can't capture");
//   log::Debug().Msgf("QR: %s", code);
//
// An entry below the shared level costs one atomic read: the level call returns an inert Event
// whose field calls do nothing. Entries are written to every output set with SetOutputs, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "platform/errors/errors.h"

namespace platform::log {

enum class Level : int { Trace = 1, Debug, Info, Warn, Error, Fatal, Panic, None };

// The level of an accepted word (matched exactly); any other word, the empty one included, is None.
Level ParseLevel(std::string_view word);
// "trace".."panic" as written in the file; empty for None.
std::string_view LevelWord(Level level);
// "TRC".."PNC" as shown on the console; "???" for None.
std::string_view LevelLabel(Level level);

void SetLevel(Level level);
Level GetLevel();
// Whether entries carry "caller" (on by default).
void SetCaller(bool on);

// The exit status with which a fatal entry ends the process: 255 unless set.
void SetFatalStatus(int status);
int FatalStatus();

// The local zone offset used for entry times, fixed once (at start-up, from the system zone).
void SetUtcOffset(int seconds);
int UtcOffset();

// The number of the calling task; the main task is 1, every other thread gets the next number.
std::uint64_t TaskNumber();

// A finished entry, as outputs receive it. Text values are raw (unescaped); each output renders.
struct Field {
  enum class Kind : std::uint8_t { Error, NullError, Text, Int, Bool, Duration, Time };
  Kind kind;
  std::string_view key;
  std::string_view text = {};  // Error, Text
  std::int64_t num = 0;        // Int, Bool (0/1), Duration (ns), Time (ns since the epoch)
  int offset = 0;              // Time: zone offset in seconds
};

struct Entry {
  Level level = Level::None;
  std::int64_t timeNs = 0;  // since the epoch
  int utcOffset = 0;        // seconds east of UTC
  std::string_view file;    // base name of the source file; empty when callers are off
  unsigned line = 0;
  std::uint64_t task = 0;
  std::vector<Field> fields;
  std::string_view message;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(const Entry& entry) = 0;
  // Lets go of what the output holds open, so that the next entry opens it again by name.
  virtual void Reopen() {}
};

// Every later entry goes to these outputs, in this order. An empty list writes nowhere.
void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);

// Reopens every output: after log rotation has moved a file away, the next entry goes to a new
// file of the file's name rather than to the moved one.
void Reopen();

// Renders the file form (one JSON object and a line feed) into out, appended.
void FormatJSON(const Entry& entry, std::string& out);
// Renders the console form into out, appended; colour escape sequences only when colour is true.
void FormatConsole(const Entry& entry, bool colour, std::string& out);

namespace detail {

extern std::atomic<int> level;

// Storage of an entry being built; reused by its task.
struct Builder {
  Entry entry;
  std::string arena;  // keys and texts, referenced by offsets until the entry is finished
  struct Pending {
    Field::Kind kind;
    std::uint32_t keyOff, keyLen, textOff, textLen;
    std::int64_t num;
    int offset;
  };
  std::vector<Pending> pending;
  std::string message;
  std::string errText;
  const char* file = nullptr;
  unsigned line = 0;
  bool busy = false;
  bool owned = false;  // allocated for a nested entry, deleted when done
};

// file and line of the logging call (__builtin_FILE/__builtin_LINE work in g++ and clang 14 alike).
Builder* Start(Level level, const char* file, unsigned line);
void Finish(Builder* b, std::string_view message);
void Discard(Builder* b);
void AddText(Builder* b, Field::Kind kind, std::string_view key, std::string_view text);
void AddNum(Builder* b, Field::Kind kind, std::string_view key, std::int64_t num, int offset = 0);
void AddError(Builder* b, std::string_view key, const errors::Error& err);
void FinishFormatted(Builder* b, std::string_view format, const fmt::printf_args& args);

}  // namespace detail

class Event {
 public:
  Event() = default;
  explicit Event(detail::Builder* b) : b_(b) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  ~Event() {
    if (b_) detail::Discard(b_);
  }

  // Whether the entry will be written; lets callers skip preparing costly values.
  bool Enabled() const { return b_ != nullptr; }

  // The error's text under "error", or null when err is empty.
  Event& Err(const errors::Error& err) {
    if (b_) detail::AddError(b_, "error", err);
    return *this;
  }
  Event& AnErr(std::string_view key, const errors::Error& err) {
    if (b_) detail::AddError(b_, key, err);
    return *this;
  }
  Event& Str(std::string_view key, std::string_view value) {
    if (b_) detail::AddText(b_, Field::Kind::Text, key, value);
    return *this;
  }
  Event& Int(std::string_view key, std::int64_t value) {
    if (b_) detail::AddNum(b_, Field::Kind::Int, key, value);
    return *this;
  }
  Event& Bool(std::string_view key, bool value) {
    if (b_) detail::AddNum(b_, Field::Kind::Bool, key, value ? 1 : 0);
    return *this;
  }
  Event& Dur(std::string_view key, std::chrono::nanoseconds value) {
    if (b_) detail::AddNum(b_, Field::Kind::Duration, key, value.count());
    return *this;
  }
  // A point in time shown in the zone utcOffsetSeconds east of UTC (0: UTC, written with Z).
  Event& Time(std::string_view key, std::chrono::system_clock::time_point value,
              int utcOffsetSeconds = 0) {
    if (b_) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch());
      detail::AddNum(b_, Field::Kind::Time, key, ns.count(), utcOffsetSeconds);
    }
    return *this;
  }

  // Writes the entry. An empty message writes no "message".
  void Msg(std::string_view message) {
    if (auto* b = b_) {
      b_ = nullptr;
      detail::Finish(b, message);
    }
  }
  // printf-style message, formatted only when the entry is written.
  template <typename... Args>
  void Msgf(std::string_view format, const Args&... args) {
    if (auto* b = b_) {
      b_ = nullptr;
      detail::FinishFormatted(b, format, fmt::make_printf_args(args...));
    }
  }
  // Writes the entry without a message.
  void Send() { Msg({}); }

 private:
  detail::Builder* b_ = nullptr;
};

#define OSTREL_LOG_LEVEL_FN(Name, Lvl)                                                       \
  inline Event Name(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) { \
    if (detail::level.load(std::memory_order_relaxed) > static_cast<int>(Lvl)) [[likely]]    \
      return Event();                                                                        \
    return Event(detail::Start(Lvl, file, line));                                            \
  }
OSTREL_LOG_LEVEL_FN(Trace, Level::Trace)
OSTREL_LOG_LEVEL_FN(Debug, Level::Debug)
OSTREL_LOG_LEVEL_FN(Info, Level::Info)
OSTREL_LOG_LEVEL_FN(Warn, Level::Warn)
OSTREL_LOG_LEVEL_FN(Error, Level::Error)
// A written fatal entry ends the process with status 255.
OSTREL_LOG_LEVEL_FN(Fatal, Level::Fatal)
#undef OSTREL_LOG_LEVEL_FN

}  // namespace platform::log
