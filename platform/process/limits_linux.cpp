#include <sys/resource.h>

#include <cerrno>
#include <limits>

#include "platform/process/limits.h"

namespace platform::process {

errors::Result<std::size_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return errors::Fail(errors::SysError("getrlimit", "RLIMIT_NOFILE", errno));
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return errors::Fail(errors::SysError("setrlimit", "RLIMIT_NOFILE", errno));
    rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace platform::process
