// TLS on loopback for tests: certificates made in process, and an HTTP/1.1 server that keeps its
// connections open and counts them, over TLS or plain TCP.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct CertFiles {
  std::string cert, key;  // PEM files
};

// A certificate authority whose files live in dir.
class TestCa {
 public:
  TestCa(std::string dir, std::string name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertFile() const { return files_.cert; }
  // A certificate for names ("127.0.0.1" and such become IP entries, others DNS entries), valid
  // from fromSeconds to toSeconds around now, written as <dir>/<file>.pem and <file>.key.
  CertFiles Issue(const std::string& file, const std::vector<std::string>& names,
                  long fromSeconds = -3600, long toSeconds = 86400) const;
  // The same, signed by its own key.
  static CertFiles SelfSigned(const std::string& dir, const std::string& file,
                              const std::vector<std::string>& names);

 private:
  struct Keys;
  std::string dir_;
  std::unique_ptr<Keys> keys_;
  CertFiles files_;
};

struct TlsServerOptions {
  bool tls = true;  // false: plain HTTP
  CertFiles server = {};
  std::string clientCa = {};  // non-empty: a client certificate from this CA is required
  std::string body = "{}";
  std::string redirect = {};  // non-empty: every answer is a 302 to this address
  // Called with each request's body before it is answered (on the connection's own thread).
  std::function<void(const std::string&)> onRequest = {};
};

// Answers every request with 200 and the body, keeping the connection open (HTTP/1.1).
class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  unsigned short Port() const { return port_; }
  std::string Base(const std::string& host = "127.0.0.1") const;
  int Accepted() const { return accepted_; }  // TCP connections
  int Answered() const { return answered_; }  // requests answered
  int Ended() const { return ended_; }        // connections that ended (either side)

 private:
  void acceptLoop();
  void serve(int fd);

  TlsServerOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, answered_{0}, ended_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
