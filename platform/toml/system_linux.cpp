#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>

#include "platform/toml/loader.h"
#include "platform/toml/system.h"

namespace platform::toml {

namespace {

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

}  // namespace

bool LowerRune(char32_t cp, char32_t& lower) {
  if (!utf8Locale()) return false;
  lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale()));
  return true;
}

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  // Not blocking: opening a FIFO for reading would otherwise wait for a writer forever. Only a
  // regular file is read; a FIFO, device or socket is refused before any read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(errors::New("open " + path + ": " + errors::SysText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Fail(errors::New("stat " + path + ": " + errors::SysText(e)));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return errors::Fail(errors::New("read " + path + ": not a regular file"));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::New("read " + path + ": " + errors::SysText(e)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxFile) {
      ::close(fd);
      return errors::Fail(errors::New("read " + path + ": file too large"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace platform::toml
