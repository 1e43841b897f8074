// Environment variables set and removed by tests, as the libraries under test read them.
#pragma once

#include <string>

namespace testsupport {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// True for the Windows build running under Wine, which leaves some figures and events of Windows
// out; always false on Linux.
bool UnderWine();

}  // namespace testsupport
