// A blocking HTTP/1.1 client over a plain socket, for tests that need to send exactly the bytes
// they mean (broken requests, half requests, pipelining) and to see whether the server closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"

namespace platform::http::testing {

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name regardless of case), "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class Client {
 public:
  // Connects to "ip:port"; reads give up after readTimeout so that a broken server fails a test
  // instead of hanging it.
  static errors::Result<Client> Dial(
      const std::string& addr, std::chrono::milliseconds readTimeout = std::chrono::seconds(10));
  Client(Client&& o) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  errors::Error Send(std::string_view bytes);
  // Reads one response; head: the request was HEAD, so no body follows the header.
  errors::Result<Response> Read(bool head = false);
  // True when the server closes the connection (end of stream or reset) before the read
  // time-out; data arriving first is skipped.
  bool WaitClosed();

 private:
  struct Conn;
  explicit Client(std::unique_ptr<Conn> conn);
  errors::Error fill();
  std::unique_ptr<Conn> conn_;
  std::string buf_;
};

// One request on a new connection, one response.
errors::Result<Response> RoundTrip(const std::string& addr, std::string_view request);

}  // namespace platform::http::testing
