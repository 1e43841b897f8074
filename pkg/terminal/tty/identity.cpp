#include "pkg/terminal/tty/identity.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace terminal::tty {

std::string ReaderID(std::string_view portName) {
  // Header-only, so Linux and Windows builds compute identities with the same code.
  static const boost::uuids::name_generator_sha1 fromName(boost::uuids::nil_uuid());
  return boost::uuids::to_string(fromName(portName.data(), portName.size()));
}

}  // namespace terminal::tty
