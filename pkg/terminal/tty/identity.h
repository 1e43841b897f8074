// A reader's identity: the version-5 UUID of its port name under the nil namespace, so that the
// same port name always gives the same reader identity.
#pragma once

#include <string>
#include <string_view>

namespace terminal::tty {

// 36 lower-case characters, 8-4-4-4-12 with hyphens.
std::string ReaderID(std::string_view portName);

}  // namespace terminal::tty
