#include "pkg/terminal/gpio/testing/modbus_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <modbus/modbus.h>

#include <algorithm>

namespace terminal::gpio::testing {

namespace {

// libmodbus hands sockets over as int on both systems; Winsock's own type is unsigned.
#ifdef _WIN32
using socklen = int;
SOCKET native(int s) { return static_cast<SOCKET>(s); }
void closeSocket(int s) { closesocket(native(s)); }
int acceptClient(int listener) {
  const SOCKET c = accept(native(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? -1 : static_cast<int>(c);
}
#else
using socklen = socklen_t;
int native(int s) { return s; }
void closeSocket(int s) { close(s); }
int acceptClient(int listener) { return accept(listener, nullptr, nullptr); }
#endif

// How often the serving task looks at its stop flag while nothing arrives.
constexpr long kIdleMicros = 10000;

}  // namespace

ModbusServer::ModbusServer(int port, int bits) : port_(port), bits_(bits) {
  mapping_ = modbus_mapping_new(bits_, bits_, 0, 0);
  if (mapping_) Start();
}

ModbusServer::~ModbusServer() {
  Stop();
  if (mapping_) modbus_mapping_free(mapping_);
}

bool ModbusServer::Start() {
  if (running_.load() || !mapping_) return running_.load();
  ctx_ = modbus_new_tcp("127.0.0.1", port_);
  if (!ctx_) return false;
  // libmodbus sets SO_REUSEADDR: a restart gets the port back while old connections linger.
  listener_ = modbus_tcp_listen(ctx_, 8);
  if (listener_ < 0) {
    modbus_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  if (port_ == 0) {
    sockaddr_in addr{};
    socklen len = sizeof addr;
    if (getsockname(native(listener_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      closeAll();
      return false;
    }
    port_ = ntohs(addr.sin_port);
  }
  stop_ = false;
  running_ = true;
  task_ = std::thread([this] { serve(); });
  return true;
}

void ModbusServer::Stop() {
  if (!running_.load()) return;
  stop_ = true;
  if (task_.joinable()) task_.join();
  closeAll();
  running_ = false;
}

void ModbusServer::closeAll() {
  for (int c : clients_) closeSocket(c);
  clients_.clear();
  if (listener_ >= 0) closeSocket(listener_);
  listener_ = -1;
  if (ctx_) modbus_free(ctx_);
  ctx_ = nullptr;
}

void ModbusServer::serve() {
  std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  while (!stop_.load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(listener_), &readable);
    int top = listener_;
    for (int c : clients_) {
      FD_SET(native(c), &readable);
      top = std::max(top, c);
    }
    timeval idle{0, kIdleMicros};
    if (select(top + 1, &readable, nullptr, nullptr, &idle) <= 0) continue;
    if (FD_ISSET(native(listener_), &readable)) {
      const int c = acceptClient(listener_);
      if (c >= 0) clients_.push_back(c);
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!FD_ISSET(native(*it), &readable)) {
        ++it;
        continue;
      }
      modbus_set_socket(ctx_, *it);
      const int n = modbus_receive(ctx_, query.data());
      if (n < 0) {
        // The client went away, or sent what is no Modbus request: drop it as a module would.
        closeSocket(*it);
        it = clients_.erase(it);
        continue;
      }
      if (n > 0) {
        {
          std::lock_guard lk(mu_);
          modbus_reply(ctx_, query.data(), n, mapping_);
          requests_.fetch_add(1);
        }
        changed_.notify_all();
      }
      ++it;
    }
  }
}

void ModbusServer::SetInput(int address, bool on) {
  std::lock_guard lk(mu_);
  if (address >= 0 && address < bits_) mapping_->tab_input_bits[address] = on ? 1 : 0;
}

bool ModbusServer::Input(int address) const {
  std::lock_guard lk(mu_);
  return address >= 0 && address < bits_ && mapping_->tab_input_bits[address] != 0;
}

void ModbusServer::SetCoil(int address, bool on) {
  {
    std::lock_guard lk(mu_);
    if (address >= 0 && address < bits_) mapping_->tab_bits[address] = on ? 1 : 0;
  }
  changed_.notify_all();
}

bool ModbusServer::Coil(int address) const {
  std::lock_guard lk(mu_);
  return address >= 0 && address < bits_ && mapping_->tab_bits[address] != 0;
}

bool ModbusServer::WaitForCoil(int address, bool on, std::chrono::milliseconds limit) const {
  if (address < 0 || address >= bits_) return false;
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return (mapping_->tab_bits[address] != 0) == on; });
}

bool ModbusServer::WaitForRequests(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  const std::uint64_t until = requests_.load() + n;
  return changed_.wait_for(lk, limit, [&] { return requests_.load() >= until; });
}

}  // namespace terminal::gpio::testing
