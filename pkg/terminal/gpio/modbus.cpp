#include "pkg/terminal/gpio/modbus.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace terminal::gpio {

namespace {

namespace errors = platform::errors;
namespace log = platform::log;

// Between attempts to reach a module that does not answer: growing, so that a module away for
// long costs little, capped, so that the door serves again soon after it is back.
constexpr std::chrono::milliseconds kFirstPause{100}, kLastPause{2000};

// The most discrete inputs one request may read.
constexpr int kMaxBits = 2000;

class modbusDriver : public Driver {
 public:
  modbusDriver(ModbusSettings s, modbus_t* ctx) : s_(std::move(s)), ctx_(ctx) {}
  ~modbusDriver() override {
    Close();
    modbus_free(ctx_);
  }

  std::string Describe() const override {
    if (!s_.address.empty()) return fmt::format("modbus {} unit {}", s_.address, s_.unit);
    return fmt::format("modbus {} {} {} unit {}", s_.port, s_.baud, s_.parity, s_.unit);
  }

  errors::Error Open(const std::vector<Line>& lines, Changed changed) override {
    changed_ = std::move(changed);
    for (const Line& l : lines) {
      if (l.output) {
        coils_[l.number] = l.offset;
        want_[l.number] = l.InactiveLevel();
      } else {
        inputs_[l.number] = l.offset;
      }
    }
    {
      std::lock_guard lk(mu_);
      // A module away at start is no reason not to start: the outputs go inactive as soon as
      // it answers, and switching one fails until then.
      if (!connect()) {
        log::Error().Str("driver", Describe()).Err(lastError_).Msg("modbus module does not answer");
        down_ = true;
      }
    }
    poller_ = std::thread([this] { poll(); });
    return {};
  }

  errors::Error Set(int number, bool high) override {
    auto coil = coils_.find(number);
    if (coil == coils_.end()) return errors::Newf("pin %d is not a mapped output", number);
    std::lock_guard lk(mu_);
    // Off is wanted even when it cannot be written now: it is written on reconnecting. On is
    // wanted only once written, so that a module coming back never opens a door by itself.
    if (!high) want_[number] = false;
    if (!connected_) {
      return errors::Newf("%s: coil %d: the module does not answer", Describe(), coil->second);
    }
    if (modbus_write_bit(ctx_, static_cast<int>(coil->second), high ? 1 : 0) != 1) {
      auto err = errors::Newf("%s: coil %d: %s", Describe(), coil->second, modbus_strerror(errno));
      drop(err);
      return err;
    }
    want_[number] = high;
    return {};
  }

  errors::Result<bool> Get(int number) override {
    std::lock_guard lk(mu_);
    if (auto w = want_.find(number); w != want_.end()) return w->second;
    if (auto h = have_.find(number); h != have_.end()) return h->second;
    if (inputs_.count(number)) return false;
    return errors::Fail(errors::Newf("pin %d is not mapped", number));
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wake_.notify_all();
    if (poller_.joinable()) poller_.join();
    std::lock_guard lk(mu_);
    if (connected_) modbus_close(ctx_);
    connected_ = false;
  }

 private:
  // Under mu_. Connects and writes every wanted coil state; false with lastError_ when not.
  bool connect() {
    if (closed_) return false;
    if (modbus_connect(ctx_) != 0) {
      lastError_ = errors::New(modbus_strerror(errno));
      return false;
    }
    connected_ = true;
    for (const auto& [number, high] : want_) {
      if (modbus_write_bit(ctx_, static_cast<int>(coils_.at(number)), high ? 1 : 0) != 1) {
        lastError_ = errors::Newf("coil %d: %s", coils_.at(number), modbus_strerror(errno));
        modbus_close(ctx_);
        connected_ = false;
        return false;
      }
    }
    return true;
  }

  // Under mu_: the connection is gone; the poller reconnects.
  void drop(const errors::Error& why) {
    if (connected_) modbus_close(ctx_);
    connected_ = false;
    lastError_ = why;
    // One entry per outage, whoever saw it first; its end gets one too.
    if (!down_) {
      log::Error().Str("driver", Describe()).Err(why).Msg("modbus module does not answer");
      down_ = true;
    }
    wake_.notify_all();
  }

  // Under mu_: reads the inputs; the changes found go to out.
  bool readInputs(std::vector<std::pair<int, bool>>& out) {
    if (inputs_.empty()) return true;
    unsigned lo = ~0u, hi = 0;
    for (const auto& [number, addr] : inputs_) {
      lo = std::min(lo, addr);
      hi = std::max(hi, addr);
    }
    std::map<unsigned, bool> bits;
    auto read = [&](unsigned from, int n) {
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
      if (modbus_read_input_bits(ctx_, static_cast<int>(from), n, buf.data()) != n) return false;
      for (int i = 0; i < n; ++i) bits[from + static_cast<unsigned>(i)] = buf[i] != 0;
      return true;
    };
    const bool ok = (hi - lo + 1 <= static_cast<unsigned>(kMaxBits))
                        ? read(lo, static_cast<int>(hi - lo + 1))
                        : std::all_of(inputs_.begin(), inputs_.end(),
                                      [&](const auto& in) { return read(in.second, 1); });
    if (!ok) {
      drop(errors::Newf("discrete inputs: %s", modbus_strerror(errno)));
      return false;
    }
    for (const auto& [number, addr] : inputs_) {
      const bool high = bits[addr];
      auto [it, fresh] = have_.emplace(number, high);
      if (fresh || it->second != high) {
        it->second = high;
        out.emplace_back(number, high);
      }
    }
    return true;
  }

  void poll() {
    auto pause = kFirstPause;
    std::unique_lock lk(mu_);
    while (!closed_) {
      if (!connected_) {
        if (!connect()) {
          if (!down_) {
            log::Error()
                .Str("driver", Describe())
                .Err(lastError_)
                .Msg("modbus module does not answer");
            down_ = true;
          }
          wake_.wait_for(lk, pause, [&] { return closed_; });
          pause = std::min(pause * 2, kLastPause);
          continue;
        }
        pause = kFirstPause;
        if (down_) {
          log::Info().Str("driver", Describe()).Msg("modbus module answers again");
          down_ = false;
        }
      }
      std::vector<std::pair<int, bool>> changes;
      if (!readInputs(changes)) continue;
      if (!changes.empty()) {
        lk.unlock();
        for (const auto& [number, high] : changes) changed_(number, high);
        lk.lock();
      }
      wake_.wait_for(lk, s_.poll, [&] { return closed_ || !connected_; });
    }
  }

  const ModbusSettings s_;
  modbus_t* const ctx_;
  Changed changed_;
  std::map<int, unsigned> coils_, inputs_;  // pin number to address; fixed at Open
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<int, bool> want_;  // outputs: the physical level to hold
  std::map<int, bool> have_;  // inputs: the physical level last read
  bool connected_ = false;
  bool down_ = false;  // an outage has been logged
  bool closed_ = false;
  errors::Error lastError_;
  std::thread poller_;
};

}  // namespace

errors::Result<std::unique_ptr<Driver>> NewModbusDriver(const ModbusSettings& s) {
  modbus_t* ctx = nullptr;
  if (!s.address.empty()) {
    const auto colon = s.address.rfind(':');
    if (colon == std::string::npos) {
      return errors::Fail(errors::Newf("modbus address %s is not host:port", s.address));
    }
    std::string host = s.address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string port = s.address.substr(colon + 1);
    ctx = modbus_new_tcp_pi(host.c_str(), port.c_str());
  } else {
    std::string device = s.port;
#ifdef _WIN32
    // COM10 and up are reached only through the device namespace; lower ones accept it too.
    if (device.rfind("COM", 0) == 0) device = "\\\\.\\" + device;
#endif
    ctx = modbus_new_rtu(device.c_str(), s.baud, s.parity, 8, 1);
  }
  if (!ctx) {
    return errors::Fail(errors::Newf("modbus %s: %s", s.address.empty() ? s.port : s.address,
                                     modbus_strerror(errno)));
  }
  modbus_set_slave(ctx, s.unit);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(s.timeout).count();
  modbus_set_response_timeout(ctx, static_cast<std::uint32_t>(us / 1000000),
                              static_cast<std::uint32_t>(us % 1000000));
  return std::unique_ptr<Driver>(std::make_unique<modbusDriver>(s, ctx));
}

}  // namespace terminal::gpio
