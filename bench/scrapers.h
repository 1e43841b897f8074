// Scrapers for the scan-to-grant benchmark: n kept-alive connections to the observation listener,
// each asking for /metrics and /health in turn as fast as the answers come, all on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/asio.h"

namespace bench {

class Scrapers {
 public:
  Scrapers(unsigned short port, int n) {
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < n; ++i) {
      clients_.push_back(std::make_shared<client>(ioc_, at, answers_, stop_, i % 2 == 0));
      clients_.back()->connect();
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Scrapers() {
    stop_ = true;
    boost::asio::post(ioc_, [this] {
      for (auto& c : clients_) c->close();
    });
    thread_.join();
  }
  // Answers received so far.
  std::uint64_t Answers() const { return answers_.load(); }

 private:
  struct client : std::enable_shared_from_this<client> {
    client(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint at,
           std::atomic<std::uint64_t>& answers, std::atomic<bool>& stop, bool metricsFirst)
        : socket(ioc), at(at), answers(answers), stop(stop), metrics(metricsFirst) {}

    void connect() {
      socket.async_connect(at, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return self->retry();
        self->send();
      });
    }
    void retry() {
      if (stop) return;
      boost::system::error_code ignored;
      socket.close(ignored);
      connect();
    }
    void send() {
      if (stop) return;
      req = {boost::beast::http::verb::get, metrics ? "/metrics" : "/health", 11};
      req.set(boost::beast::http::field::host, "127.0.0.1");
      metrics = !metrics;
      boost::beast::http::async_write(
          socket, req, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return self->retry();
            self->receive();
          });
    }
    void receive() {
      res = {};
      boost::beast::http::async_read(
          socket, buf, res, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return self->retry();
            self->answers.fetch_add(1, std::memory_order_relaxed);
            if (!self->res.keep_alive()) return self->retry();
            self->send();
          });
    }
    void close() {
      boost::system::error_code ignored;
      socket.close(ignored);
    }

    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint at;
    std::atomic<std::uint64_t>& answers;
    std::atomic<bool>& stop;
    bool metrics;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::empty_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  boost::asio::io_context ioc_;
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::shared_ptr<client>> clients_;
  std::thread thread_;
};

}  // namespace bench
