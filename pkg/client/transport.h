// The HTTP exchange with the events server: one new connection per request, or connections kept
// open and reused when the client holds a Connections pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace client {

// Open connections for reuse, all to one origin (scheme, host, port and TLS settings): a request
// takes one (or a new one when all are in use, so that no request waits behind another) and gives
// it back when the exchange went well. A request to another origin closes every idle one first,
// so a changed address drops the old connections. Safe from any number of threads.
class Connections {
 public:
  explicit Connections(std::size_t maxIdle = 4) : maxIdle_(maxIdle) {}
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A handle (a libcurl easy handle, its connection possibly still open) for origin; null when
  // none is idle for it.
  void* Take(const std::string& origin);
  // Keeps handle for the next request to origin, or closes it when origin is no longer current or
  // enough are idle.
  void Give(void* handle, const std::string& origin);
  // Idle connections held now.
  std::size_t Idle();

 private:
  std::mutex mu_;
  std::size_t maxIdle_;
  std::string origin_;
  std::vector<void*> idle_;
};

// Transport settings of one request. The defaults are the production values; tests shorten them.
struct Client {
  std::chrono::milliseconds connectTimeout{5000};
  // Covers the whole exchange: connecting, sending, redirects, waiting for and reading the answer.
  std::chrono::milliseconds totalTimeout{10000};
  std::chrono::seconds keepAlive{90};
  long maxRedirects = 10;
  // An answer body above this is refused rather than held in memory.
  std::size_t maxBody = 1 << 20;
  // For https addresses; the server's certificate and host name are always verified. Empty
  // caFile: the system's bundle. clientCert and clientKey: PEM files, both or neither.
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
  // Null: a new connection per request.
  std::shared_ptr<Connections> connections;
};

// A client with the production settings.
Client NewClient();

// Sends body with method to address and returns the whole answer body, whatever the status code.
// Errors: "can't create request: ..." (address not a URL), "can't send request: ..." (no host, a
// port out of range, no connection, time-out before the answer's headers, too many redirects),
// "can't read body: ..." (the body was cut off or too large). A certificate that fails
// verification (untrusted, expired, another host name) or a client certificate the server wants
// and does not get is a send failure whose text says which check failed. Over https, redirects
// to plain http are not followed.
platform::errors::Result<std::string> sendRequest(const Client& client, const std::string& address,
                                                  const std::string& method, std::string_view body);

}  // namespace client
