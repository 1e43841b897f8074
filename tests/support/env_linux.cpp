#include <stdlib.h>

#include "tests/support/env.h"

namespace testsupport {

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

bool UnderWine() { return false; }

}  // namespace testsupport
