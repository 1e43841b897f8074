#include <fcntl.h>
#include <locale.h>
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::New("open " + path + ": " + errors::SysText(errno)));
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
