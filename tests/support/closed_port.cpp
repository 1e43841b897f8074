#include "tests/support/closed_port.h"

// Boost 1.74 Asio needs <utility> first under C++20.
#include <utility>

#include <boost/asio.hpp>

namespace testsupport {

unsigned short ClosedPort() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context ioc;
  // Bound but never listening: the port stays taken only while the socket is open.
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace testsupport
