// Entries written through the process logger, kept for tests to look at.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace terminal::tty::testing {

struct Logged {
  platform::log::Level level;
  std::vector<std::pair<std::string, std::string>> fields;  // numbers in decimal
  std::string message;

  // The value of the first field named key; empty when there is none.
  std::string Field(const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return {};
  }
  bool Has(const std::string& key) const {
    for (const auto& f : fields)
      if (f.first == key) return true;
    return false;
  }
};

class LogCapture : public platform::log::Output {
 public:
  // Called on the writing task for every entry, before it is kept.
  std::function<void(const Logged&)> onEntry;

  void Write(const platform::log::Entry& e) override {
    Logged l{e.level, {}, std::string(e.message)};
    for (const auto& f : e.fields) {
      using K = platform::log::Field::Kind;
      std::string v =
          (f.kind == K::Text || f.kind == K::Error) ? std::string(f.text) : std::to_string(f.num);
      l.fields.emplace_back(std::string(f.key), v);
    }
    if (onEntry) onEntry(l);
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(l));
  }

  std::vector<Logged> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Logged> entries_;
};

// Installs a capture at debug level for the life of a test.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture(std::make_shared<LogCapture>()), old_(platform::log::GetLevel()) {
    platform::log::SetLevel(platform::log::Level::Debug);
    platform::log::SetOutputs({capture});
  }
  ~ScopedLogCapture() {
    platform::log::SetOutputs({});
    platform::log::SetLevel(old_);
  }
  std::shared_ptr<LogCapture> capture;

 private:
  platform::log::Level old_;
};

}  // namespace terminal::tty::testing
