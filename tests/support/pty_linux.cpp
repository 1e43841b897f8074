#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/pty.h"

namespace testsupport {

struct Pty::Impl {
  int device = -1;
  int line = -1;
  std::string name;
};

Pty::Pty() : impl_(std::make_unique<Impl>()) {
  if (::openpty(&impl_->device, &impl_->line, nullptr, nullptr, nullptr) != 0) return;
  impl_->name = ::ttyname(impl_->line);
}

Pty::~Pty() {
  Unplug();
  if (impl_->line >= 0) ::close(impl_->line);
}

const std::string& Pty::Name() const { return impl_->name; }

bool Pty::Send(std::string_view bytes, bool queued) {
  const int total = static_cast<int>(bytes.size());
  while (!bytes.empty()) {
    if (impl_->device < 0) return false;
    ssize_t n = ::write(impl_->device, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!queued) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int n = 0;
    ::ioctl(impl_->line, FIONREAD, &n);
    if (n >= total) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Pty::Unplug() {
  if (impl_->device >= 0) ::close(impl_->device);
  impl_->device = -1;
}

}  // namespace testsupport
