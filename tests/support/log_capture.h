// Entries written through the process logger, kept for tests to look at. One capture serves every
// test that checks what was logged: each entry is kept with its fields and its JSON line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace testsupport {

struct LoggedField {
  platform::log::Field::Kind kind;
  std::string key;
  std::string value;  // text, or the number in decimal
  std::int64_t num = 0;
};

struct Logged {
  platform::log::Level level = platform::log::Level::None;
  std::string message;
  std::vector<LoggedField> fields;
  std::string json;  // the file form, line feed included
  std::chrono::steady_clock::time_point at;

  // The value of the first field named key; empty when there is none.
  std::string Field(const std::string& key) const;
  bool Has(const std::string& key) const;
  // The first field named key, or nullptr.
  const LoggedField* Find(const std::string& key) const;
  // The field keys, and the keys with their values, in their order.
  std::vector<std::string> Keys() const;
  std::vector<std::pair<std::string, std::string>> Pairs() const;
};

class LogCapture : public platform::log::Output {
 public:
  // Called on the writing task for every entry, before it is kept.
  std::function<void(const Logged&)> onEntry;

  void Write(const platform::log::Entry& e) override;

  std::vector<Logged> Entries() const;
  // The entries so far, which the capture then forgets.
  std::vector<Logged> Take();
  void Clear();
  // Messages, and file lines, of the entries at or above level (all by default).
  std::vector<std::string> Messages(
      platform::log::Level atLeast = platform::log::Level::Trace) const;
  std::vector<std::string> Lines() const;
  // Waits until n entries were kept; false when they did not come within limit.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Logged> entries_;
};

// Installs a capture as the only output, at the given level, for the life of a test; puts back
// no outputs and the former level afterwards.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(platform::log::Level level = platform::log::Level::Debug);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  LogCapture* operator->() const { return capture.get(); }

  std::shared_ptr<LogCapture> capture;

 private:
  platform::log::Level old_;
};

}  // namespace testsupport
