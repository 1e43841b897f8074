#include "tests/support/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("test TLS: ") + what + ": " + text);
  }
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return key;
}

void writePem(const std::string& file, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(file.c_str(), "w");
  check(f != nullptr, "open");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write");
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for subject's key, signed with signer (its own when issuer is null).
X509* makeCert(const std::string& cn, EVP_PKEY* subject, X509* issuer, EVP_PKEY* signer,
               const std::vector<std::string>& names, long from, long to, bool ca) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, subject);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* self = issuer ? issuer : cert;
  if (ca) {
    addExt(cert, self, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, self, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, self, NID_basic_constraints, "CA:FALSE");
    addExt(cert, self, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  addExt(cert, self, NID_subject_key_identifier, "hash");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      in6_addr ignored;
      const bool ip = inet_pton(AF_INET, n.c_str(), &ignored) == 1 ||
                      inet_pton(AF_INET6, n.c_str(), &ignored) == 1;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    addExt(cert, self, NID_subject_alt_name, san);
  }
  check(X509_sign(cert, signer, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(std::string dir, std::string name)
    : dir_(std::move(dir)), keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = makeCert(name, keys_->key, nullptr, keys_->key, {}, -3600, 86400 * 30, true);
  files_ = {dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  writePem(files_.cert, keys_->cert, nullptr);
  writePem(files_.key, nullptr, keys_->key);
}

TestCa::~TestCa() = default;

CertFiles TestCa::Issue(const std::string& file, const std::vector<std::string>& names,
                        long fromSeconds, long toSeconds) const {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(file, key, keys_->cert, keys_->key, names, fromSeconds, toSeconds, false);
  CertFiles out{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
  writePem(out.cert, cert, nullptr);
  writePem(out.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

CertFiles TestCa::SelfSigned(const std::string& dir, const std::string& file,
                             const std::vector<std::string>& names) {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(file, key, nullptr, key, names, -3600, 86400, false);
  CertFiles out{dir + "/" + file + ".pem", dir + "/" + file + ".key"};
  writePem(out.cert, cert, nullptr);
  writePem(out.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
  // A client that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "context");
    ctx_ = ctx;
    check(SSL_CTX_use_certificate_file(ctx, options_.server.cert.c_str(), SSL_FILETYPE_PEM) == 1,
          "server certificate");
    check(SSL_CTX_use_PrivateKey_file(ctx, options_.server.key.c_str(), SSL_FILETYPE_PEM) == 1,
          "server key");
    if (!options_.clientCa.empty()) {
      check(SSL_CTX_load_verify_locations(ctx, options_.clientCa.c_str(), nullptr) == 1,
            "client CA");
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listen_, 64) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    throw std::runtime_error("test TLS server: cannot listen");
  }
  port_ = ntohs(at.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listen_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  ::close(listen_);
  {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::Base(const std::string& host) const {
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void TlsServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lk(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (options_.tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
  }
  auto recv = [&](char* data, int size) {
    return ssl ? SSL_read(ssl, data, size) : static_cast<int>(::read(fd, data, size));
  };
  auto send = [&](const std::string& out) {
    return ssl ? SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0
               : ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  };
  const bool accepted = !ssl || SSL_accept(ssl) == 1;
  if (!accepted) {
    // The alert is sent; closing now, with the client's request unread, would reset the
    // connection and could lose the alert before the client reads it. Wait for its close instead.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (!stopping_ && ::read(fd, sink, sizeof sink) > 0) {
    }
  }
  if (accepted) {
    std::string buf;
    char chunk[4096];
    for (bool open = true; open && !stopping_;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = recv(chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (!open) break;
      size_t length = 0;
      if (auto at = buf.find("\r\nContent-Length:"); at != std::string::npos && at < end) {
        length = std::strtoul(buf.c_str() + at + 17, nullptr, 10);
      }
      while (buf.size() < end + 4 + length) {
        int n = recv(chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (!open) break;
      if (options_.onRequest) options_.onRequest(buf.substr(end + 4, length));
      buf.erase(0, end + 4 + length);
      std::string out = options_.redirect.empty()
                            ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            : "HTTP/1.1 302 Found\r\nLocation: " + options_.redirect + "\r\n";
      out += "Content-Length: " + std::to_string(options_.body.size()) + "\r\n\r\n" + options_.body;
      // Counted first: once the client holds its answer, the count includes it.
      ++answered_;
      if (!send(out)) break;
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  {
    std::lock_guard lk(mu_);
    std::erase(open_, fd);
  }
  ::close(fd);
  ++ended_;
}

}  // namespace testsupport
