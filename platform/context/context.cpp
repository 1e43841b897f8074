#include "platform/context/context.h"

#include "platform/thread/name.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::context {

const errors::Error Canceled = errors::New("context canceled");
const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  errors::Error err;  // written once under mu before done is set
  bool hasDeadline = false;
  Clock::time_point deadline{};
  unsigned long nextId = 1;
  std::vector<std::pair<unsigned long, std::function<void()>>> callbacks;
  Context::Registration parentLink;  // unregisters from the parent when this one ends first
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator timerPos;
  bool inTimer = false;

  void End(const errors::Error& why);
  bool CheckDeadline() {
    if (done.load(std::memory_order_acquire)) return true;
    if (hasDeadline && Clock::now() >= deadline) {
      End(DeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

// One task for every deadline in the process; it ends contexts whose deadline has come even when
// nobody is waiting on them, so that OnDone callbacks fire on time.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // never destroyed: its task may run until the process ends
    return *t;
  }

  void Add(const std::shared_ptr<State>& s) {
    std::lock_guard lk(mu_);
    s->timerPos = entries_.emplace(s->deadline, s);
    s->inTimer = true;
    cv_.notify_one();
  }

  void Remove(State* s) {
    std::lock_guard lk(mu_);
    if (s->inTimer) {
      entries_.erase(s->timerPos);
      s->inTimer = false;
    }
  }

 private:
  Timer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    platform::thread::SetName("timer");
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      Clock::time_point when = first->first;  // the entry may be removed while we wait
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::shared_ptr<State> s = first->second.lock();
      if (s) s->inTimer = false;
      entries_.erase(first);
      if (!s) continue;
      lk.unlock();
      s->End(DeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> entries_;
};

}  // namespace

void State::End(const errors::Error& why) {
  std::vector<std::pair<unsigned long, std::function<void()>>> fns;
  Context::Registration link;
  {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    done.store(true, std::memory_order_release);
    fns.swap(callbacks);
    link = std::move(parentLink);
  }
  cv.notify_all();
  if (hasDeadline) Timer::Get().Remove(this);
  // Outside our lock: callbacks end children, which lock their own state and ours (to unregister).
  for (auto& [id, fn] : fns) fn();
  link.Reset();
}

}  // namespace detail

using detail::State;

Context::Context() = default;

bool Context::Done() const { return state_ && state_->CheckDeadline(); }

void Context::Wait() const {
  if (!state_) {
    // Never ends: wait forever, as the caller asked.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  if (state_->hasDeadline) {
    state_->cv.wait_until(lk, state_->deadline, [&] { return state_->done.load(); });
    lk.unlock();
    state_->CheckDeadline();
    return;
  }
  state_->cv.wait(lk, [&] { return state_->done.load(); });
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = Clock::now() + d;
  if (state_->hasDeadline && state_->deadline < until) until = state_->deadline;
  {
    std::unique_lock lk(state_->mu);
    state_->cv.wait_until(lk, until, [&] { return state_->done.load(); });
  }
  return state_->CheckDeadline();
}

errors::Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

bool Context::HasDeadline() const { return state_ && state_->hasDeadline; }
Clock::time_point Context::Deadline() const {
  return HasDeadline() ? state_->deadline : Clock::time_point::max();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    std::erase_if(s->callbacks, [&](auto& c) { return c.first == id_; });
  }
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // never ends
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context Background() { return Context(); }

// The parent's end, with its reason, ends the child. Only weak references: a long-lived parent must
// not keep its ended children alive.
Context::Registration Context::linkToParent(const Context& parent, std::weak_ptr<State> child) {
  std::weak_ptr<State> parentWeak = parent.state_;
  return parent.OnDone([child, parentWeak] {
    auto st = child.lock();
    auto ps = parentWeak.lock();
    if (!st || !ps) return;
    errors::Error why;
    {
      std::lock_guard lk(ps->mu);
      why = ps->err;
    }
    st->End(why);
  });
}

std::pair<Context, CancelFunc> Context::makeChild(const Context& parent, bool hasDeadline,
                                                  Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  if (parent.HasDeadline() && (!hasDeadline || parent.Deadline() < deadline)) {
    hasDeadline = true;
    deadline = parent.Deadline();
  }
  s->hasDeadline = hasDeadline;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  auto link = linkToParent(parent, weak);
  {
    std::lock_guard lk(s->mu);
    if (!s->done.load()) s->parentLink = std::move(link);
  }
  if (hasDeadline && !s->done.load()) detail::Timer::Get().Add(s);
  s->CheckDeadline();
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->End(Canceled);
  };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::makeChild(parent, false, {});
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::makeChild(parent, true, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace platform::context
