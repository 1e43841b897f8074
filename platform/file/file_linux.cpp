#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include <string_view>

#include "platform/file/file.h"
#include "platform/file/folders.h"
#include "platform/file/path.h"
#include "platform/file/temporary.h"

namespace platform::file {
namespace {

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Held shared by every replacement in a folder and exclusively by the sweep of leftovers, so that
// the sweep never takes the temporary file of a replacement that is still running. The lock goes
// with the descriptor, also when its process is killed.
class folderLock {
 public:
  explicit folderLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~folderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;

  int fd() const { return fd_; }
  bool Shared() { return fd_ >= 0 && lock(LOCK_SH) == 0; }
  bool TryExclusive() { return fd_ >= 0 && lock(LOCK_EX | LOCK_NB) == 0; }

 private:
  int lock(int op) {
    int r;
    do {
      r = ::flock(fd_, op);
    } while (r != 0 && errno == EINTR);
    return r;
  }
  int fd_;
};

}  // namespace

errors::Error ReplaceAtomic(const std::string& path, std::string_view contents, unsigned mode,
                            Links links) {
  std::string target = path;
  mode_t bits = static_cast<mode_t>(mode & 07777);
  struct stat st {};
  bool exists = links == Links::Follow ? ::stat(path.c_str(), &st) == 0
                                       : ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (exists) {
    bits = st.st_mode & 07777;
    char real[PATH_MAX];
    if (links == Links::Follow && ::realpath(path.c_str(), real)) target = real;
  }
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/" + detail::TemporaryPrefix(base) + "XXXXXX";

  // Best effort: a folder that cannot be opened still takes the file, only unguarded and
  // unflushed.
  folderLock folder(dir);
  (void)folder.Shared();

  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errors::SysError("open", path, errno);
  auto fail = [&](errors::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, bits) != 0) return fail(errors::SysError("chmod", path, errno));
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: an unprivileged caller cannot give the file away, and that is no reason to
    // refuse the update.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto err = writeAll(fd, contents, path)) return fail(err);
  if (::fsync(fd) != 0) return fail(errors::SysError("sync", path, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errors::SysError("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(errors::SysError("rename", tmp + " " + target, errno));
  }
  // The new text is in place; flushing the folder only makes the rename itself durable, and a
  // failure there must not undo an update every reader already sees.
  if (folder.fd() >= 0) ::fsync(folder.fd());
  return {};
}

bool WritableByOthers(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Removed RemoveStaleTemporaries(const std::string& folder, std::string_view name) {
  Removed out;
  folderLock lock(folder);
  if (lock.fd() < 0) {
    if (errno != ENOENT) out.err = errors::SysError("open", folder, errno);
    return out;
  }
  // A replacement in progress: its file is no leftover, and the next sweep gets any others.
  if (!lock.TryExclusive()) return out;

  int dup = ::dup(lock.fd());
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!d) {
    out.err = errors::SysError("open", folder, errno);
    if (dup >= 0) ::close(dup);
    return out;
  }
  while (dirent* ent = ::readdir(d)) {
    if (!detail::IsTemporaryOf(ent->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(lock.fd(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    std::string path = folder + "/" + ent->d_name;
    if (::unlinkat(lock.fd(), ent->d_name, 0) != 0) {
      if (!out.err && errno != ENOENT) out.err = errors::SysError("remove", path, errno);
      continue;
    }
    out.paths.push_back(std::move(path));
  }
  ::closedir(d);
  return out;
}

namespace detail {

errors::Error MakeFolders(const std::filesystem::path& target,
                          const std::vector<std::filesystem::path>& missing, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return NamedFailure(TextOf(target), ec);
  if (mode == kUmaskFolderMode) return {};
  for (const auto& p : missing) {
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode), ec);
    if (ec) return errors::SysError("chmod", GenericTextOf(p), ec);
  }
  return {};
}

}  // namespace detail
}  // namespace platform::file
