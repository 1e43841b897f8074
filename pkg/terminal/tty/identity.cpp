#include "pkg/terminal/tty/identity.h"

#include <uuid.h>

namespace terminal::tty {

std::string ReaderID(std::string_view portName) {
  const uuid_t nil = {};
  uuid_t id;
  uuid_generate_sha1(id, nil, portName.data(), portName.size());
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace terminal::tty
