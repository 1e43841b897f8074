#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process/executable.h"

namespace platform::process {

errors::Result<std::string> ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errors::Fail(errors::SysError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) {
    return errors::Fail(errors::New("readlink /proc/self/exe: path too long"));
  }
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

}  // namespace platform::process
