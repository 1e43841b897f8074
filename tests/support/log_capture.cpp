#include "tests/support/log_capture.h"

#include <utility>

namespace testsupport {

namespace log = platform::log;

const LoggedField* Logged::Find(const std::string& key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

std::string Logged::Field(const std::string& key) const {
  const auto* f = Find(key);
  return f ? f->value : std::string();
}

std::vector<std::string> Logged::Keys() const {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

std::vector<std::pair<std::string, std::string>> Logged::Pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) out.emplace_back(f.key, f.value);
  return out;
}

bool Logged::Has(const std::string& key) const { return Find(key) != nullptr; }

void LogCapture::Write(const log::Entry& e) {
  Logged l;
  l.level = e.level;
  l.message = std::string(e.message);
  l.at = std::chrono::steady_clock::now();
  for (const auto& f : e.fields) {
    using K = log::Field::Kind;
    bool text = f.kind == K::Text || f.kind == K::Error;
    l.fields.push_back(
        {f.kind, std::string(f.key), text ? std::string(f.text) : std::to_string(f.num), f.num});
  }
  log::FormatJSON(e, l.json);
  if (onEntry) onEntry(l);
  {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(l));
  }
  cv_.notify_all();
}

std::vector<Logged> LogCapture::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

std::vector<Logged> LogCapture::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(entries_, {});
}

void LogCapture::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::vector<std::string> LogCapture::Messages(log::Level atLeast) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (e.level >= atLeast) out.push_back(e.message);
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) out.push_back(e.json);
  return out;
}

bool LogCapture::WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return entries_.size() >= n; });
}

ScopedLogCapture::ScopedLogCapture(log::Level level)
    : capture(std::make_shared<LogCapture>()), old_(log::GetLevel()) {
  log::SetLevel(level);
  log::SetOutputs({capture});
}

ScopedLogCapture::~ScopedLogCapture() {
  log::SetOutputs({});
  log::SetLevel(old_);
}

}  // namespace testsupport
