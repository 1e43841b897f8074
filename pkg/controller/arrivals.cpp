#include <string>
#include <utility>

#include "pkg/controller/hotplug.h"
#include "platform/serial/enumerate.h"
#include "platform/log/log.h"
#include "platform/serial/monitor.h"

namespace controller {

namespace {

namespace serial = platform::serial;

class systemArrivals : public Arrivals {
 public:
  systemArrivals(std::vector<std::string> listed, std::chrono::milliseconds slice)
      : listed_(std::move(listed)), slice_(slice) {
    std::string why;
    monitor_ = serial::NewTtyMonitor(&why);
    // Hot-plug still works, by looking every slice: slower to notice a reader, and the operator
    // should know why (a unit that refuses netlink sockets, no udev daemon).
    if (!monitor_ && !why.empty()) {
      platform::log::Warn()
          .Str("reason", why)
          .Msgf("hot-plug without the udev monitor: looking for readers every %lld ms",
                static_cast<long long>(slice_.count()));
    }
    seen_ = targets();
  }

  void Wait(const platform::context::Context& ctx, std::chrono::milliseconds max) override {
    const auto end = std::chrono::steady_clock::now() + max;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero() || ctx.Done()) return;
      auto step = std::min(left, slice_);
      if (monitor_) {
        if (monitor_->Wait(step)) return;
      } else if (ctx.WaitFor(step)) {
        return;
      }
      if (auto now = targets(); now != seen_) {
        seen_ = std::move(now);
        return;
      }
    }
  }

 private:
  // Where each listed port leads now; empty where it leads nowhere.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& name : listed_) {
      auto r = serial::ResolvePortName(name);
      out.push_back(r ? *r : std::string());
    }
    return out;
  }

  const std::vector<std::string> listed_;
  const std::chrono::milliseconds slice_;
  std::unique_ptr<serial::TtyMonitor> monitor_;
  std::vector<std::string> seen_;
};

}  // namespace

std::unique_ptr<Arrivals> NewSystemArrivals(std::vector<std::string> listed,
                                            std::chrono::milliseconds slice) {
  return std::make_unique<systemArrivals>(std::move(listed), slice);
}

}  // namespace controller
