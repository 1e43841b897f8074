// Result<T>: a value or an Error. std::expected where the standard library has it; a small
// stand-in otherwise (clang 14 with libstdc++ 12, which the fuzz build uses, lacks <expected>).
#pragma once

#include <version>

#include "platform/errors/errors.h"

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <optional>
#include <stdexcept>
#endif

namespace platform::errors {

#if defined(__cpp_lib_expected)

// A class rather than an alias so that a dropped result warns, as a dropped Error does.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

#else

struct Failure {
  Error err;
};

inline Failure Fail(Error err) { return Failure{std::move(err)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  Result(Failure f) : err_(std::move(f.err)) {}
  template <typename U>
  requires std::is_constructible_v<T, U&&> Result(U&& v) : value_(std::forward<U>(v)) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    if (!value_) throw std::logic_error("Result holds an error: " + err_.Text());
    return *value_;
  }
  const T& value() const& {
    if (!value_) throw std::logic_error("Result holds an error: " + err_.Text());
    return *value_;
  }
  T&& value() && { return std::move(value()); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return err_; }

 private:
  std::optional<T> value_;
  Error err_;
};

#endif

}  // namespace platform::errors
