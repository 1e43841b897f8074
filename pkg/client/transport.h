// The HTTP exchange with the events server: one new client (and so one new connection) per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace client {

// Transport settings of one request. The defaults are the production values; tests shorten them.
struct Client {
  std::chrono::milliseconds connectTimeout{5000};
  // Covers the whole exchange: connecting, sending, redirects, waiting for and reading the answer.
  std::chrono::milliseconds totalTimeout{10000};
  std::chrono::seconds keepAlive{90};
  long maxRedirects = 10;
  // An answer body above this is refused rather than held in memory.
  std::size_t maxBody = 1 << 20;
};

// A client with the production settings.
Client NewClient();

// Sends body with method to address and returns the whole answer body, whatever the status code.
// Errors: "can't create request: ..." (address not a URL), "can't send request: ..." (no host, a
// port out of range, no connection, time-out before the answer's headers, too many redirects),
// "can't read body: ..." (the body was cut off or too large).
platform::errors::Result<std::string> sendRequest(const Client& client, const std::string& address,
                                                  const std::string& method, std::string_view body);

}  // namespace client
