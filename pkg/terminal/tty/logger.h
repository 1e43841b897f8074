// The logger of one reader: every entry written through it starts with the reader's fields
// "device" = "serial", "uid", "port" and "serial", in that order, so that entries of two readers
// can be told apart.
#pragma once

#include <string>

#include "platform/log/log.h"

namespace terminal::tty {

class readerLogger {
 public:
  readerLogger(std::string uid, std::string port, std::string serial)
      : uid_(std::move(uid)), port_(std::move(port)), serial_(std::move(serial)) {}

  platform::log::Event Trace(const char* file = __builtin_FILE(),
                             unsigned line = __builtin_LINE()) const {
    return with(platform::log::Trace(file, line));
  }
  platform::log::Event Debug(const char* file = __builtin_FILE(),
                             unsigned line = __builtin_LINE()) const {
    return with(platform::log::Debug(file, line));
  }
  platform::log::Event Info(const char* file = __builtin_FILE(),
                            unsigned line = __builtin_LINE()) const {
    return with(platform::log::Info(file, line));
  }
  platform::log::Event Warn(const char* file = __builtin_FILE(),
                            unsigned line = __builtin_LINE()) const {
    return with(platform::log::Warn(file, line));
  }
  platform::log::Event Error(const char* file = __builtin_FILE(),
                             unsigned line = __builtin_LINE()) const {
    return with(platform::log::Error(file, line));
  }

 private:
  platform::log::Event with(platform::log::Event e) const {
    if (e.Enabled())
      e.Str("device", "serial").Str("uid", uid_).Str("port", port_).Str("serial", serial_);
    return e;
  }

  std::string uid_;
  std::string port_;
  std::string serial_;
};

}  // namespace terminal::tty
