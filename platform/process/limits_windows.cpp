#include <cstddef>

#include "platform/process/limits.h"

namespace platform::process {

// Windows has no descriptor limit to raise: sockets, files and pipes are handles, and a process
// may hold up to 2^24 of them, bounded in practice only by memory. The C run-time's own table of
// streams is no concern here, as nothing that grows with the load opens streams.
errors::Result<std::size_t> RaiseOpenFileLimit() { return std::size_t{1} << 24; }

}  // namespace platform::process
