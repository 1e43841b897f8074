#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/log/outputs.h"
#include "platform/text/time.h"

namespace platform::log {
namespace {

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p with bits 0755 for what it creates.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.find_last_of('/', dir.size() - 1);
  if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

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
  if (fd_ >= 0) ::close(fd_);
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

bool FileOutput::openLocked() {
  // The folder may have been removed or never existed; try again at every write until it works.
  if (!makeDirs(dir_)) return false;
  std::string name = FileNameFor(LocalDate());
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  written_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  current_ = name;
  relink(name);
  return true;
}

void FileOutput::relink(const std::string& target) {
  // Failures (no right to create links) are of no consequence: the dated file is what matters.
  struct stat st {};
  if (::lstat(opts_.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(opts_.path.c_str());
  (void)::symlink(baseOf(target).c_str(), opts_.path.c_str());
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
    timespec mtime;
  };
  std::vector<Candidate> found;
  // The file being written always stays: it counts among those kept, whatever its time says (a
  // clock set back, or files copied in, can make others look newer).
  const std::string current = baseOf(inUse);
  bool currentSeen = false;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == ".." || name == link || name == errorFile) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!endsWith(name, ext_) && !endsWith(name, gz)) continue;
    if (name == current) {
      currentSeen = true;
      continue;
    }
    std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back({std::move(path), st.st_mtim});
  }
  ::closedir(d);

  size_t keep = static_cast<size_t>(std::max(opts_.maxBackups, 0)) + 1;
  if (currentSeen) --keep;
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  for (size_t i = 0; i + keep < found.size(); ++i) ::unlink(found[i].path.c_str());
}

bool FileOutput::appendWhole(std::string_view data) {
  size_t done = 0;
  off_t start = -1;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Appending leaves the offset at the end of what was just written, which tells where the
    // entry began should the rest not fit.
    if (done == 0 && static_cast<size_t>(n) < data.size()) start = ::lseek(fd_, 0, SEEK_CUR) - n;
    done += static_cast<size_t>(n);
  }
  if (done == data.size()) return true;
  // A full disk (or a size limit) took part of the entry: cut it off, or the next entry would be
  // glued to its remains.
  if (start >= 0) (void)!::ftruncate(fd_, start);
  return false;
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
  if (fd_ < 0 && !openLocked()) {
    ++dropped_;
    return;
  }
  if (!appendWhole(buf)) {
    ++dropped_;
    return;
  }
  written_ += static_cast<std::int64_t>(buf.size());
  if (opts_.maxSize <= 0 || written_ <= opts_.maxSize) return;

  // Rotation: the file for today's date (the same one until midnight), counter from zero.
  std::string name = FileNameFor(LocalDate());
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // keep writing the old file; the next write tries again
  ::close(fd_);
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
