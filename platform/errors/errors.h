// Errors as values: an Error is empty on success, otherwise it holds a text and possibly a cause.
// Fixed errors are created once and compared by identity; typed errors are found in a chain with
// As.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform::errors {

class Error;

// Base of every error value. Subclass it for typed errors that callers look for with As<T>.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text, causes included.
  virtual std::string Text() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Unwrap() const;
};

// Discarding an Error loses a failure: the compiler warns unless the discard is spelled out.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The text, or "<nil>" for an empty error so that it is always printable.
  std::string Text() const { return impl_ ? impl_->Text() : std::string("<nil>"); }
  const ErrorBase* get() const { return impl_.get(); }

  // Identity: two Errors are equal only when they are the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

inline Error ErrorBase::Unwrap() const { return {}; }

// A new error with a fixed text. Each call makes a distinct error.
Error New(std::string text);

// printf-style text (fmt's printf rules).
template <typename... Args>
Error Newf(std::string_view format, const Args&... args);

// "what: cause", the cause stays reachable. An empty cause gives an empty Error.
Error Wrap(std::string_view what, Error cause);

// An error whose complete text is given by the caller and that still carries cause in its chain,
// for texts where the cause is not simply appended.
Error WrapText(std::string text, Error cause);

// The system's text for an errno value, starting lower case so that it reads well after "op path:
// ".
std::string SysText(int err);

// "op path: <system text>", for a failed system call on a named object.
Error SysError(std::string_view op, std::string_view path, int err);
// The same for an error code of the standard library, whose numbers are the system's own (Windows
// error codes on Windows, errno values elsewhere).
Error SysError(std::string_view op, std::string_view path, const std::error_code& ec);

// True when target is err or one of its causes (identity).
bool Is(const Error& err, const Error& target);

// The first error of the chain that is a T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.get()->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// Makes an Error holding a typed error value.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace platform::errors

#include <fmt/printf.h>

template <typename... Args>
platform::errors::Error platform::errors::Newf(std::string_view format, const Args&... args) {
  return New(fmt::sprintf(format, args...));
}
