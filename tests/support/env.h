// Environment variables set and removed by tests, as the libraries under test read them.
#pragma once

#include <string>

namespace testsupport {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace testsupport
