// A pseudo-terminal for tests: the port side is opened by name like any serial line, the test
// plays the device on the other side.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace platform::serial::testing {

class Pty {
 public:
  Pty() {
    if (::openpty(&device_, &line_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    name_ = ::ttyname(line_);
  }
  ~Pty() {
    CloseDevice();
    if (line_ >= 0) ::close(line_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The path of the port side, such as /dev/pts/3.
  const std::string& Name() const { return name_; }
  // Our own descriptor of the port side: settings and queued input are the tty's, shared with
  // every opener.
  int Line() const { return line_; }

  // Sends bytes as the device would.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(device_, bytes.data(), bytes.size());
      if (n < 0) throw std::runtime_error("write to pseudo-terminal failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Unplugs the device: reads on the port side fail from now on.
  void CloseDevice() {
    if (device_ >= 0) ::close(device_);
    device_ = -1;
  }

  // Bytes that have arrived on the port side and are not read yet.
  int Queued() const {
    int n = 0;
    ::ioctl(line_, FIONREAD, &n);
    return n;
  }

  // Waits until at least n bytes are queued on the port side (the pseudo-terminal hands them
  // over asynchronously); false when they did not arrive within the limit.
  bool WaitQueued(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Queued() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  int device_ = -1;
  int line_ = -1;
  std::string name_;
};

}  // namespace platform::serial::testing
