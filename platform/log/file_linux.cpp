#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/file_system.h"

namespace platform::log::sys {

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.find_last_of('/', dir.size() - 1);
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
  if (::mkdir(dir.c_str(), 0750) != 0) return errno == EEXIST;
  // The umask may have taken bits away, or left others' bits on.
  (void)::chmod(dir.c_str(), 0750);
  return true;
}

Handle OpenAppend(const std::string& path, std::int64_t& size, bool& refused) {
  refused = false;
  // Not blocking: a FIFO in the file's place would otherwise hold the writer.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    // ELOOP: a link; ENXIO: a FIFO without reader or a socket.
    refused = errno == ELOOP || errno == ENXIO;
    return kNoFile;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = true;
    ::close(fd);
    return kNoFile;
  }
  size = st.st_size;
  return fd;
}

bool AppendWhole(Handle h, std::string_view data) {
  int fd = static_cast<int>(h);
  size_t done = 0;
  off_t start = -1;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Appending leaves the offset at the end of what was just written, which tells where the
    // entry began should the rest not fit.
    if (done == 0 && static_cast<size_t>(n) < data.size()) start = ::lseek(fd, 0, SEEK_CUR) - n;
    done += static_cast<size_t>(n);
  }
  if (done == data.size()) return true;
  // A full disk (or a size limit) took part of the entry: cut it off.
  if (start >= 0) (void)!::ftruncate(fd, start);
  return false;
}

void Close(Handle h) { ::close(static_cast<int>(h)); }

void Relink(const std::string& link, const std::string& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(link.c_str());
  // Only a convenience for the reader of the folder: logging goes on without it.
  if (::symlink(target.c_str(), link.c_str()) != 0) return;
}

std::vector<DirFile> ListFiles(const std::string& folder) {
  std::vector<DirFile> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({std::move(name), st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  return out;
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace platform::log::sys
