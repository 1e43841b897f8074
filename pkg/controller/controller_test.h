// The fixtures shared by the controller tests of every system: the events server on loopback, the
// log captured with the time of every entry, and reader managers over listed ports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/config/testing/network.h"
#include "pkg/controller/controller.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/ports.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/toml/loader.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

namespace controller::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LogCapture;
using testsupport::Logged;

constexpr const char* kGrant1 =
    R"({"user":null,"message":"","action":{"output":"1","input":"","timeout":0},"confirmation":null})";
constexpr const char* kNoAction =
    R"({"user":null,"message":"no","action":null,"confirmation":null})";

inline std::string answerWith(const std::string& output) {
  return R"({"action":{"output":")" + output + R"("}})";
}

class NoTtys : public platform::serial::TtySource {
 public:
  platform::errors::Result<std::vector<platform::serial::TtyDevice>> TtyDevices() override {
    return std::vector<platform::serial::TtyDevice>{};
  }
};

inline platform::serial::PortDetails port_(const std::string& name) {
  platform::serial::PortDetails p;
  p.name = name;
  return p;
}

// A pulse's clock starts just before its switch-on entry is written, so the entries may lie this
// much closer together than the pulse lasts.
constexpr auto kSlack = 10ms;

inline Durations fast() {
  Durations d;
  d.capturePause = 300ms;
  d.releasePulse = 100ms;
  d.enterWindow = 300ms;
  d.sensorWindow = 300ms;
  d.confirmPulse = 100ms;
  d.readyPulse = 50ms;
  d.deviceWait = 100ms;
  d.heartbeat = 1h;
  return d;
}

// The events server on loopback and the log capture, with helpers that send codes as a reader
// would and wait for what the controller writes.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<LogCapture>();
    // Pulse tasks may still write after the test has ended: the timeline is theirs to share.
    capture_->onEntry = [timeline = timeline_](const Logged& l) {
      std::lock_guard lk(timeline->mu);
      timeline->times.push_back({l.message, Clock::now()});
    };
    platform::log::SetLevel(platform::log::Level::Trace);
    platform::log::SetOutputs({capture_});
    config::testing::SetServerAddress({"127.0.0.1", server_.Port()});
    options_.durations = fast();
    options_.client.connectTimeout = 1000ms;
    options_.client.totalTimeout = 2000ms;
  }
  void TearDown() override {
    platform::log::SetOutputs({});
    platform::log::SetLevel(platform::log::Level::Error);
  }

  // The messages written so far, in order (reader entries with empty messages left out).
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : capture_->Entries())
      if (!e.message.empty()) out.push_back(e.message);
    return out;
  }
  size_t Count(const std::string& message) {
    auto m = Messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }
  // Waits until message has been written n times; false after the time-out.
  bool WaitFor(const std::string& message, size_t n = 1, Clock::duration timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (Count(message) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // When message was written for the nth time (1-based).
  Clock::time_point When(const std::string& message, size_t n = 1) {
    std::lock_guard lk(timeline_->mu);
    for (const auto& [m, t] : timeline_->times)
      if (m == message && --n == 0) return t;
    return {};
  }
  // How many times the loop has taken code from its reader.
  size_t Taken(const std::string& code) {
    return code == kReleaseCode ? Count("Antipassback") : Count("QR: " + code);
  }
  // Sends a code as a reader would. Input that arrives before a capture begins is dropped by
  // design, so the code is sent again until the loop has taken it.
  template <class Reader>
  void Scan(Reader& pty, const std::string& code) {
    const size_t before = Taken(code);
    for (int attempt = 0; attempt < 100; ++attempt) {
      pty.Send(code + "\r\n");
      const auto end = Clock::now() + 300ms;
      while (Clock::now() < end) {
        if (Taken(code) > before) return;
        std::this_thread::sleep_for(2ms);
      }
    }
    FAIL() << "the reader never took " << code;
  }
  // The codes and directions that reached the events server.
  std::vector<std::pair<std::string, int>> AccessRequests() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : server_.Requests()) {
      if (r.target != "/api/v1/events/access") continue;
      auto at = r.body.find("\"number\":\"");
      std::string code;
      if (at != std::string::npos) {
        at += 10;
        code = r.body.substr(at, r.body.find('"', at) - at);
      }
      auto dir = r.body.find("\"inOut\":");
      out.push_back({code, dir == std::string::npos ? -1 : r.body[dir + 8] - '0'});
    }
    return out;
  }
  // Messages between the nth occurrence of from and the first following until, inclusive.
  std::vector<std::string> Slice(const std::string& from, const std::string& until) {
    auto m = Messages();
    auto b = std::find(m.begin(), m.end(), from);
    auto e = std::find(b, m.end(), until);
    if (b == m.end() || e == m.end()) return {};
    return {b, e + 1};
  }

  std::string answer_ = kGrant1;
  int status_ = 200;
  std::mutex answerMu_;
  testsupport::HttpServer server_{[this](const testsupport::Request&) {
    std::lock_guard lk(answerMu_);
    return testsupport::Response{.status = status_, .body = answer_};
  }};
  void Answer(std::string body, int status = 200) {
    std::lock_guard lk(answerMu_);
    answer_ = std::move(body);
    status_ = status;
  }

  std::shared_ptr<LogCapture> capture_;
  struct Timeline {
    std::mutex mu;
    std::vector<std::pair<std::string, Clock::time_point>> times;
  };
  std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
  LoopOptions options_;
};

// Where no pseudo-terminal can be made (Windows outside Wine), tests of readers on lines skip.
inline bool NoLines() {
  static const bool none = testsupport::Pty().Name().empty();
  return none;
}

// A sensor that never sees a passage, as a door nobody walks through.
class QuietSensor : public terminal::gpio::Pin {
 public:
  platform::errors::Error Blink(const platform::context::Context&) override { return {}; }
  platform::errors::Result<int> Listen(const platform::context::Context& ctx) override {
    ctx.Wait();
    return 0;
  }
  platform::errors::Result<int> Read() override { return 0; }
  platform::errors::Error TurnOff() override { return {}; }
  platform::errors::Error TurnOn() override { return {}; }
  platform::errors::Error Write(int) override { return {}; }
};

// An output whose relay does not answer, as on a Modbus module that went away.
class DeadOutput : public QuietSensor {
 public:
  platform::errors::Error Blink(const platform::context::Context&) override {
    return platform::errors::New("coil 0: the module does not answer");
  }
};

// One access loop on a real reader and real pins, stopped at the end of the test.
class Loop {
 public:
  Loop(const std::string& port, int direction, const LoopOptions& options,
       std::shared_ptr<terminal::gpio::Pin> sensor = nullptr,
       std::shared_ptr<terminal::gpio::Pin> enter = nullptr)
      : reader_(std::make_shared<terminal::tty::device>(port_(port))) {
    auto* pins = *terminal::gpio::New();
    std::tie(ctx_, cancel_) = platform::context::WithCancel(platform::context::Background());
    EXPECT_FALSE(reader_->Open());
    if (!enter) enter = pins->AddOutput(direction == 2 ? kExitEnter : kEntryEnter);
    auto confirm = pins->AddOutput(direction == 2 ? kExitConfirm : kEntryConfirm);
    if (!sensor) sensor = pins->AddInput(kSensor);
    task_ = std::thread([=, this, ctx = ctx_] {
      EnableReaderOnline(ctx, std::make_shared<pkg::access::access>(), reader_,
                         pins->AddInput(kEntryInput), direction, enter, confirm, sensor,
                         pins->AddOutput(kSignal), options);
      ended_ = true;
    });
  }
  ~Loop() {
    cancel_();
    // A loop about to capture again reopens the reader: close until it has seen the end.
    while (!ended_) {
      (void)reader_->Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    task_.join();
  }
  bool Ended() const { return ended_; }

 private:
  std::shared_ptr<terminal::tty::device> reader_;
  platform::context::Context ctx_;
  platform::context::CancelFunc cancel_;
  std::atomic<bool> ended_{false};
  std::thread task_;
};

// The controller's start-up, with the readers of a [readers] table and real pins.
class StartTest : public ControllerTest {
 protected:
  // A reader manager over the ports of a [readers] ports list, as the configuration gives them.
  std::function<Quorix::devices::Manager*()> Readers(std::vector<std::string> ports) {
    ports_ = std::move(ports);
    manager_ = std::make_unique<terminal::tty::manager>(
        [this]() -> platform::errors::Result<std::vector<platform::serial::PortDetails>> {
          if (hideFor_ > 0) {
            --hideFor_;
            return std::vector<platform::serial::PortDetails>{};
          }
          NoTtys none;
          return terminal::tty::ListReaderPorts(none, ports_);
        });
    return [this] { return manager_.get(); };
  }
  Options Roles(const std::string& entry, const std::string& exit) {
    platform::toml::Loader l;
    EXPECT_FALSE(l.Read("[readers]\nentry = \"" + entry + "\"\nexit = \"" + exit + "\"\n"));
    auto s = terminal::tty::LoadReaderSettings(l);
    EXPECT_TRUE(s.has_value());
    Options o;
    o.loop = options_;
    o.entryID = s->Entry;
    o.exitID = s->Exit;
    return o;
  }

  std::vector<std::string> ports_;
  std::atomic<int> hideFor_{0};
  std::unique_ptr<terminal::tty::manager> manager_;
};

}  // namespace controller::testing
