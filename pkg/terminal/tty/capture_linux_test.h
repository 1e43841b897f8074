// Drives a reader's Capture on another task against a pseudo-terminal, in step with it: the
// capture drops what came before it, and a pseudo-terminal hands bytes over asynchronously, so
// the test waits until the capture sleeps in its read before the device sends anything.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quorix/pkg/devices/devices.h"
#include "platform/serial/testing/pty.h"

namespace terminal::tty::testing {

using CaptureResult = platform::errors::Result<std::vector<Quorix::model::Image>>;

// Polls until cond holds; false when it did not within ten seconds (a hung test, not a slow one).
inline bool Eventually(const std::function<bool()>& cond) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 10s; !cond();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The scheduling state of one task of this process ('S' while it sleeps in the kernel).
inline char TaskState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(") ");
  return close == std::string::npos ? '?' : stat[close + 2];
}

// How often the task has gone to sleep of its own accord.
inline long Sleeps(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(l.substr(24));
  }
  return -1;
}

class CaptureDriver {
 public:
  // The reader must be open, so that the line is raw and queues what the device sends.
  CaptureDriver(platform::serial::testing::Pty& pty,
                std::shared_ptr<Quorix::devices::Device> reader)
      : pty_(pty), reader_(std::move(reader)) {}

  // Starts a capture and returns once it has dropped earlier input and sleeps in its read.
  std::future<CaptureResult> Start() {
    pty_.Send("stale");
    EXPECT_TRUE(pty_.WaitQueued(5));
    task_.store(0);
    auto f = std::async(std::launch::async, [this] {
      task_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      return reader_->Capture();
    });
    EXPECT_TRUE(Eventually([&] { return task_.load() != 0; }));
    pid_t t = task_.load();
    EXPECT_TRUE(Eventually([&] { return pty_.Queued() == 0; })) << "pending input not dropped";
    EXPECT_TRUE(Eventually([&] { return TaskState(t) == 'S'; })) << "capture never waited";
    return f;
  }

  // Sends bytes to the waiting capture and returns once it has taken them and waits again (an
  // empty queue alone proves nothing: the bytes may still be on their way).
  void SendAndWaitTaken(std::string_view bytes) {
    pid_t t = task_.load();
    EXPECT_TRUE(Eventually([&] { return TaskState(t) == 'S'; }));
    long before = Sleeps(t);
    pty_.Send(bytes);
    EXPECT_TRUE(Eventually([&] {
      return Sleeps(t) > before && TaskState(t) == 'S' && pty_.Queued() == 0;
    })) << "bytes never taken";
  }

  // The capture's result, or a failure when it did not end.
  CaptureResult Finish(std::future<CaptureResult>& f) {
    using namespace std::chrono_literals;
    if (f.wait_for(10s) != std::future_status::ready) {
      (void)reader_->Close();  // so that the task ends
      f.wait();
      return platform::errors::Fail(platform::errors::New("capture never ended"));
    }
    return f.get();
  }

 private:
  platform::serial::testing::Pty& pty_;
  std::shared_ptr<Quorix::devices::Device> reader_;
  std::atomic<pid_t> task_{0};
};

}  // namespace terminal::tty::testing
