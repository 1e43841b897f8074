#include <pthread.h>

#include <string>

#include "platform/thread/name.h"

namespace platform::thread {

void SetName(std::string_view name) {
  std::string cut(name.substr(0, 15));
  // Only fails for a name too long, which the cut rules out; a name is a help, never a need.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string Name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace platform::thread
