#include "platform/log/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/text/time.h"

namespace platform::log {
namespace detail {
std::atomic<int> level{static_cast<int>(Level::Error)};
}  // namespace detail

namespace {

struct LevelInfo {
  std::string_view word, label;
};
constexpr LevelInfo kLevels[] = {
    {"", "???"},      {"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"}, {"warn", "WRN"},
    {"error", "ERR"}, {"fatal", "FTL"}, {"panic", "PNC"}, {"", "???"},
};

std::atomic<bool> gCaller{true};
std::atomic<int> gFatalStatus{255};
std::atomic<int> gUtcOffset{0};
std::atomic<std::uint64_t> gNextTask{1};

// The set of outputs is replaced as a whole and rarely (at start-up). Replaced sets are kept, never
// freed, so that a task still writing through an old set is never left with a dangling pointer.
struct Sink {
  std::vector<std::shared_ptr<Output>> outputs;
};
std::atomic<const Sink*> gSink{nullptr};
std::mutex gSinkKeep;
std::vector<std::unique_ptr<Sink>>& keptSinks() {
  static auto* kept = new std::vector<std::unique_ptr<Sink>>();
  return *kept;
}

int localOffsetNow() {
  return text::LocalOffset(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

thread_local std::uint64_t tTask = 0;
thread_local detail::Builder tBuilder;

// Runs during static initialisation, which happens on the main task: it becomes task 1, and the
// process's zone offset is fixed here.
const bool kInit = [] {
  gUtcOffset.store(localOffsetNow());
  TaskNumber();
  return true;
}();

std::string_view baseName(const char* path) {
  if (!path) return {};
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string_view(slash + 1) : std::string_view(path);
}

}  // namespace

Level ParseLevel(std::string_view w) {
  static constexpr struct {
    std::string_view word;
    Level level;
  } kWords[] = {
      {"trace", Level::Trace},  {"Trace", Level::Trace},  {"TRACE", Level::Trace},
      {"TRC", Level::Trace},    {"debug", Level::Debug},  {"Debug", Level::Debug},
      {"DEBUG", Level::Debug},  {"DBG", Level::Debug},    {"info", Level::Info},
      {"Info", Level::Info},    {"INFO", Level::Info},    {"INF", Level::Info},
      {"warn", Level::Warn},    {"Warn", Level::Warn},    {"WARN", Level::Warn},
      {"warning", Level::Warn}, {"Warning", Level::Warn}, {"WARNING", Level::Warn},
      {"WRN", Level::Warn},     {"error", Level::Error},  {"Error", Level::Error},
      {"ERROR", Level::Error},  {"ERR", Level::Error},    {"fatal", Level::Fatal},
      {"Fatal", Level::Fatal},  {"FATAL", Level::Fatal},  {"FTL", Level::Fatal},
      {"panic", Level::Panic},  {"Panic", Level::Panic},  {"PANIC", Level::Panic},
      {"PNC", Level::Panic},
  };
  for (const auto& k : kWords) {
    if (k.word == w) return k.level;
  }
  return Level::None;
}

std::string_view LevelWord(Level l) {
  int i = static_cast<int>(l);
  return (i >= 1 && i <= 7) ? kLevels[i].word : std::string_view();
}

std::string_view LevelLabel(Level l) {
  int i = static_cast<int>(l);
  return (i >= 1 && i <= 7) ? kLevels[i].label : std::string_view("???");
}

void SetLevel(Level l) { detail::level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(detail::level.load(std::memory_order_relaxed)); }
void SetCaller(bool on) { gCaller.store(on, std::memory_order_relaxed); }
void SetFatalStatus(int status) { gFatalStatus.store(status, std::memory_order_relaxed); }
int FatalStatus() { return gFatalStatus.load(std::memory_order_relaxed); }
void SetUtcOffset(int seconds) { gUtcOffset.store(seconds, std::memory_order_relaxed); }
int UtcOffset() { return gUtcOffset.load(std::memory_order_relaxed); }

std::uint64_t TaskNumber() {
  if (tTask == 0) tTask = gNextTask.fetch_add(1, std::memory_order_relaxed);
  return tTask;
}

void SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  auto sink = std::make_unique<Sink>();
  sink->outputs = std::move(outputs);
  std::lock_guard lk(gSinkKeep);
  gSink.store(sink.get(), std::memory_order_release);
  keptSinks().push_back(std::move(sink));
}

void Reopen() {
  const Sink* sink = gSink.load(std::memory_order_acquire);
  if (!sink) return;
  for (const auto& out : sink->outputs) out->Reopen();
}

namespace detail {

Builder* Start(Level lvl, const char* file, unsigned line) {
  // With nowhere to write, an entry is not worth building; a fatal one still ends the process.
  if (lvl != Level::Fatal) {
    const Sink* sink = gSink.load(std::memory_order_acquire);
    if (!sink || sink->outputs.empty()) return nullptr;
  }
  Builder* b = &tBuilder;
  if (b->busy) {
    // An entry started while building another one on this task (a field value that logs).
    b = new Builder();
    b->owned = true;
  }
  b->busy = true;
  b->entry.level = lvl;
  b->arena.clear();
  b->pending.clear();
  b->file = file;
  b->line = line;
  return b;
}

void Discard(Builder* b) {
  if (b->owned) {
    delete b;
    return;
  }
  b->busy = false;
}

void AddText(Builder* b, Field::Kind kind, std::string_view key, std::string_view text) {
  auto keyOff = static_cast<std::uint32_t>(b->arena.size());
  b->arena.append(key);
  auto textOff = static_cast<std::uint32_t>(b->arena.size());
  b->arena.append(text);
  b->pending.push_back({kind, keyOff, static_cast<std::uint32_t>(key.size()), textOff,
                        static_cast<std::uint32_t>(text.size()), 0, 0});
}

void AddNum(Builder* b, Field::Kind kind, std::string_view key, std::int64_t num, int offset) {
  auto keyOff = static_cast<std::uint32_t>(b->arena.size());
  b->arena.append(key);
  b->pending.push_back({kind, keyOff, static_cast<std::uint32_t>(key.size()), 0, 0, num, offset});
}

void AddError(Builder* b, std::string_view key, const errors::Error& err) {
  if (!err) {
    AddNum(b, Field::Kind::NullError, key, 0);
    return;
  }
  AddText(b, Field::Kind::Error, key, err.Text());
}

void Finish(Builder* b, std::string_view message) {
  Entry& e = b->entry;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  e.timeNs = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  e.utcOffset = gUtcOffset.load(std::memory_order_relaxed);
  if (gCaller.load(std::memory_order_relaxed)) {
    e.file = baseName(b->file);
    e.line = b->line;
  } else {
    e.file = {};
    e.line = 0;
  }
  e.task = TaskNumber();
  e.fields.clear();
  const char* base = b->arena.data();
  for (const auto& p : b->pending) {
    e.fields.push_back(Field{p.kind, std::string_view(base + p.keyOff, p.keyLen),
                             std::string_view(base + p.textOff, p.textLen), p.num, p.offset});
  }
  e.message = message;

  if (const Sink* sink = gSink.load(std::memory_order_acquire)) {
    for (const auto& out : sink->outputs) out->Write(e);
  }
  bool fatal = e.level == Level::Fatal;
  Discard(b);
  if (fatal) {
    std::fflush(nullptr);
    ::_exit(gFatalStatus.load(std::memory_order_relaxed));
  }
}

void FinishFormatted(Builder* b, std::string_view format, const fmt::printf_args& args) {
  std::string& msg = b->message;
  try {
    msg = fmt::vsprintf(format, args);
  } catch (const std::exception& ex) {
    // A bad format must not lose the entry nor throw into the caller.
    msg.assign(format);
    msg += " (bad format: ";
    msg += ex.what();
    msg += ')';
  }
  Finish(b, msg);
}

}  // namespace detail
}  // namespace platform::log
