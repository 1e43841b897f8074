#include "cmd/Ostrel/cmd/service.h"

#include <cstdio>

namespace cmd {

namespace {

// The service program is not part of this build yet; say so rather than pretend to succeed.
void unavailable(const char* what) {
  std::fprintf(stderr, "%s: not available in this build\n", what);
}

}  // namespace

void runCommand(const Invocation&) { unavailable("run"); }
void installCommand(const Invocation&) { unavailable("service install"); }
void removeCommand(const Invocation&) { unavailable("service remove"); }
void startCommand(const Invocation&) { unavailable("service start"); }
void stopCommand(const Invocation&) { unavailable("service stop"); }
void restartCommand(const Invocation&) { unavailable("service restart"); }

}  // namespace cmd
