// A serial line for tests whose far end the test plays as the device: a pseudo-terminal. The port
// side is opened by name like any serial line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The port's name (/dev/pts/3; COM120 under Wine), or empty when no line could be made (real
  // Windows, or no python3 on the Linux side of Wine): tests then skip.
  const std::string& Name() const;

  // Sends bytes as the device would; with queued, returns once they wait on the port side (the
  // pseudo-terminal hands them over asynchronously). False when the device is gone.
  bool Send(std::string_view bytes, bool queued = false);

  // Unplugs the device: reads on the port side fail from now on.
  void Unplug();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
