// Cancellation contexts: every timed wait is bounded by a context that ends at its deadline or
// when cancelled. A context derived from a parent ends when the parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/errors/errors.h"

namespace platform::context {

using Clock = std::chrono::steady_clock;

// The reasons a context ends, compared by identity.
extern const errors::Error Canceled;          // "context canceled"
extern const errors::Error DeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct State;
}

class Context {
 public:
  // A context that never ends.
  Context();

  // True once the context has ended (cancelled, deadline reached or parent ended). Never waits.
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d has passed; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Why the context ended: Canceled or DeadlineExceeded; empty while it runs.
  errors::Error Err() const;
  // The deadline, when one applies (its own or inherited).
  bool HasDeadline() const;
  Clock::time_point Deadline() const;

  // Runs fn once when the context ends (at once, on this task, when it already has). The returned
  // handle unregisters fn when destroyed or reset, so fn never outlives its owner.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<detail::State> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend struct detail::State;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  static std::pair<Context, std::function<void()>> makeChild(const Context& parent,
                                                             bool hasDeadline,
                                                             Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  static Registration linkToParent(const Context& parent, std::weak_ptr<detail::State> child);
  std::shared_ptr<detail::State> state_;
};

using CancelFunc = std::function<void()>;

Context Background();
// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at deadline (or at the parent's, when earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace platform::context
