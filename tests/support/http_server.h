// A small HTTP/1.1 server on loopback for tests: it records every request and answers with what the
// test's handler returns, including answers that never come or stop halfway.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body = {};
  bool Has(const std::string& name) const;
  std::string Get(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool never = false;                  // accept and read the request, then never answer
  bool truncate = false;               // announce the body's length, send half, then stall
};

class HttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests();
  void SetHandler(Handler handler);

 private:
  struct Net;
  struct Peer;
  void accept();
  void serve(Peer& peer);

  std::unique_ptr<Net> net_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Peer>> open_;  // kept open until the server stops
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
