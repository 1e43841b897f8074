#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/log/file_system.h"
#include "platform/log/outputs.h"
#include "platform/text/time.h"

namespace platform::log {
namespace {

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Straight to standard error: the logger's own outputs may be this very file.
void consoleError(std::string_view message, const std::string& file, const std::string& instead) {
  Entry e;
  e.level = Level::Error;
  e.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  e.utcOffset = UtcOffset();
  e.task = TaskNumber();
  e.fields.push_back({Field::Kind::Text, "file", file});
  if (!instead.empty()) e.fields.push_back({Field::Kind::Text, "instead", instead});
  e.message = message;
  ConsoleOutput(2, false).Write(e);
}

// Names tried beside a refused file, "<stem>.<date>.<n><ext>"; they count among the backups.
constexpr int kFreshNames = 9;

}  // namespace

std::string LocalDate() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return text::DateText(text::LocalDay(now, text::LocalOffset(now)));
}

FileOutput::FileOutput(FileOptions opts) : opts_(std::move(opts)) {
  const std::string& p = opts_.path;
  auto slash = p.rfind('/');
  dir_ = slash == std::string::npos ? std::string() : p.substr(0, slash);
  auto dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem_ = p.substr(0, dot);
    ext_ = p.substr(dot);
  } else {
    stem_ = p;
  }
}

FileOutput::~FileOutput() {
  WaitMaintenance();
  if (fd_ != sys::kNoFile) sys::Close(fd_);
}

std::string FileOutput::FileNameFor(std::string_view date) const {
  std::string name = stem_;
  name.push_back('.');
  name.append(date);
  name += ext_;
  return name;
}

void FileOutput::WaitMaintenance() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(maintenance_);
  }
  if (t.joinable()) t.join();
}

sys::Handle FileOutput::openDated(std::string& name, std::int64_t& size) {
  const std::string date = LocalDate();
  name = FileNameFor(date);
  bool refused = false;
  sys::Handle fd = sys::OpenAppend(name, size, refused);
  // A link or other non-file in the dated file's place is left alone, and the entries go to a
  // fresh name beside it.
  for (int n = 1; fd == sys::kNoFile && refused && n <= kFreshNames; ++n) {
    std::string next = stem_ + "." + date + "." + std::to_string(n) + ext_;
    consoleError("log file is a link or no regular file, not written", name, next);
    name = std::move(next);
    fd = sys::OpenAppend(name, size, refused);
  }
  if (fd == sys::kNoFile && refused) {
    consoleError("log file is a link or no regular file, not written", name, "");
  }
  return fd;
}

bool FileOutput::openLocked() {
  // The folder may have been removed or never existed; try again at every write until it works.
  if (!sys::MakeDirs(dir_)) return false;
  std::string name;
  std::int64_t size = 0;
  sys::Handle fd = openDated(name, size);
  if (fd == sys::kNoFile) return false;
  written_ = size;
  fd_ = fd;
  current_ = name;
  relink(name);
  return true;
}

void FileOutput::relink(const std::string& target) {
  // Failures (no right to create links) are of no consequence: the dated file is what matters.
  sys::Relink(opts_.path, baseOf(target));
}

void FileOutput::prune(const std::string& inUse) {
  std::string folder = dir_.empty() ? "." : dir_;
  std::string prefix = baseOf(stem_) + ".";
  std::string link = baseOf(opts_.path);
  std::string errorFile = prefix + "error" + ext_;
  std::string gz = ext_ + ".gz";
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };

  struct Candidate {
    std::string path;
    std::int64_t sec, nsec;
  };
  std::vector<Candidate> found;
  // The file being written always stays: it counts among those kept, whatever its time says (a
  // clock set back, or files copied in, can make others look newer).
  const std::string current = baseOf(inUse);
  bool currentSeen = false;
  for (auto& f : sys::ListFiles(folder)) {
    const std::string& name = f.name;
    if (name == link || name == errorFile) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!endsWith(name, ext_) && !endsWith(name, gz)) continue;
    if (name == current) {
      currentSeen = true;
      continue;
    }
    found.push_back({folder + "/" + name, f.mtimeSec, f.mtimeNsec});
  }

  size_t keep = static_cast<size_t>(std::max(opts_.maxBackups, 0)) + 1;
  if (currentSeen) --keep;
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.sec != b.sec) return a.sec < b.sec;
    if (a.nsec != b.nsec) return a.nsec < b.nsec;
    return a.path < b.path;
  });
  for (size_t i = 0; i + keep < found.size(); ++i) sys::Remove(found[i].path);
}

void FileOutput::Reopen() {
  std::lock_guard lk(mu_);
  if (fd_ == sys::kNoFile) return;
  sys::Close(fd_);
  fd_ = sys::kNoFile;
}

std::uint64_t FileOutput::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void FileOutput::Write(const Entry& e) {
  thread_local std::string buf;
  buf.clear();
  FormatJSON(e, buf);

  std::lock_guard lk(mu_);
  // The entry is lost for this output only.
  if (fd_ == sys::kNoFile && !openLocked()) {
    ++dropped_;
    return;
  }
  if (!sys::AppendWhole(fd_, buf)) {
    ++dropped_;
    return;
  }
  written_ += static_cast<std::int64_t>(buf.size());
  if (opts_.maxSize <= 0 || written_ <= opts_.maxSize) return;

  // Rotation: the file for today's date (the same one until midnight), counter from zero.
  std::string name;
  std::int64_t size = 0;
  sys::Handle fd = openDated(name, size);
  if (fd == sys::kNoFile) return;  // keep writing the old file; the next write tries again
  sys::Close(fd_);
  fd_ = fd;
  current_ = name;
  written_ = 0;
  if (maintenance_.joinable()) maintenance_.join();
  maintenance_ = std::thread([this, name] {
    relink(name);
    prune(name);
  });
}

}  // namespace platform::log
