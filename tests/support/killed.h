// Processes killed half-way through writing a file, for tests of what such a kill leaves behind.
#pragma once

#include <functional>

namespace testsupport {

// Runs fn in a child process whose files may not grow past a few bytes, so that its first larger
// write ends it by SIGXFSZ as any kill would (no core file). True when the child ended that way.
bool KilledWhileWriting(const std::function<void()>& fn);

}  // namespace testsupport
