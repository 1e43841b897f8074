#include "pkg/terminal/gpio/gpiod_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace terminal::gpio {

namespace errors = platform::errors;
namespace log = platform::log;

namespace gpiod {
namespace {

// A chip of this system. libgpiod keeps one line object per offset inside the chip; a held line is
// one we requested.
class systemChip final : public Chip {
 public:
  systemChip(gpiod_chip* chip, int wake) : chip_(chip), wake_(wake) {}

  ~systemChip() override {
    for (auto& [offset, line] : held_) gpiod_line_release(line.line);
    gpiod_chip_close(chip_);
    ::close(wake_);
  }

  std::string Name() const override { return gpiod_chip_name(chip_); }

  unsigned NumLines() const override { return gpiod_chip_num_lines(chip_); }

  int Request(unsigned offset, const gpiod_line_request_config& config, int value) override {
    gpiod_line* line = gpiod_chip_get_line(chip_, offset);
    if (line == nullptr) return errno;
    if (gpiod_line_request(line, &config, value) < 0) return errno;
    held_[offset] = {line, config.request_type == GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES};
    return 0;
  }

  void Release(unsigned offset) override {
    auto it = held_.find(offset);
    if (it == held_.end()) return;
    gpiod_line_release(it->second.line);
    held_.erase(it);
  }

  int SetValue(unsigned offset, int value) override {
    gpiod_line* line = find(offset);
    if (line == nullptr) return EBADF;
    return gpiod_line_set_value(line, value) < 0 ? errno : 0;
  }

  int GetValue(unsigned offset, int& value) override {
    gpiod_line* line = find(offset);
    if (line == nullptr) return EBADF;
    const int v = gpiod_line_get_value(line);
    if (v < 0) return errno;
    value = v;
    return 0;
  }

  int WaitEdges(std::vector<Edge>& edges) override {
    // The lines' own event descriptors and the wake-up one in a single poll: Interrupt ends the
    // wait at once, with no polling period for Close to sit out.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    std::vector<std::pair<unsigned, gpiod_line*>> watched;
    for (auto [offset, line] : held_) {
      if (!line.edges) continue;
      fds.push_back({gpiod_line_event_get_fd(line.line), POLLIN, 0});
      watched.emplace_back(offset, line.line);
    }
    int n;
    do {
      n = ::poll(fds.data(), fds.size(), -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (fds[0].revents != 0) return 0;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      gpiod_line_event events[16];
      const int got = gpiod_line_event_read_multiple(watched[i].second, events, 16);
      if (got < 0) return errno;
      for (int k = 0; k < got; ++k) {
        edges.push_back({watched[i].first, events[k].event_type == GPIOD_LINE_EVENT_RISING_EDGE});
      }
    }
    return 0;
  }

  void Interrupt() override {
    const std::uint64_t one = 1;
    // The counter only fails to grow when it is full, and then it wakes the wait anyway.
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  gpiod_line* find(unsigned offset) const {
    auto it = held_.find(offset);
    return it == held_.end() ? nullptr : it->second.line;
  }

  struct held {
    gpiod_line* line;
    bool edges;  // requested for edge events
  };

  gpiod_chip* const chip_;
  const int wake_;
  // Changed only while no wait runs: lines are requested before the watching task starts and
  // released after it has ended.
  std::map<unsigned, held> held_;
};

}  // namespace

int OpenSystemChip(const std::string& chip, std::unique_ptr<Chip>& opened) {
  gpiod_chip* c = gpiod_chip_open_lookup(chip.c_str());
  if (c == nullptr) return errno != 0 ? errno : ENOENT;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    gpiod_chip_close(c);
    return err;
  }
  opened = std::make_unique<systemChip>(c, wake);
  return 0;
}

}  // namespace gpiod

namespace {

int biasFlags(Bias b) {
  switch (b) {
    case Bias::PullUp:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
    case Bias::PullDown:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
    case Bias::Disable:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
    case Bias::AsIs:
      break;
  }
  return 0;
}

std::string_view biasName(Bias b) {
  switch (b) {
    case Bias::PullUp:
      return "pull-up";
    case Bias::PullDown:
      return "pull-down";
    case Bias::Disable:
      return "disable";
    case Bias::AsIs:
      break;
  }
  return "as-is";
}

// How a kernel without bias support (before 5.5) or a chip that cannot set it answers a request
// that asks for one.
bool biasRefused(int err) { return err == EINVAL || err == EOPNOTSUPP; }

class gpiodDriver final : public Driver {
 public:
  gpiodDriver(GpiodSettings settings, gpiod::ChipOpener open)
      : settings_(std::move(settings)), open_(std::move(open)) {}

  ~gpiodDriver() override { Close(); }

  std::string Describe() const override { return "gpiod " + settings_.chip; }

  errors::Error Open(const std::vector<Line>& lines, Changed changed) override {
    std::lock_guard lk(mu_);
    if (state_ != state::New) return errors::New(Describe() + ": opened before");
    if (auto err = checkMap(lines)) return err;

    std::unique_ptr<gpiod::Chip> chip;
    if (int err = open_(settings_.chip, chip))
      return errors::SysError("open gpio chip", settings_.chip, err);
    chip_ = std::move(chip);
    name_ = chip_->Name();

    // Outputs first: a door output that a killed process left on goes off before anything else.
    std::vector<const Line*> order;
    for (const auto& l : lines) {
      if (l.output) order.push_back(&l);
    }
    for (const auto& l : lines) {
      if (!l.output) order.push_back(&l);
    }
    for (const Line* l : order) {
      auto level = take(*l);
      if (!level) {
        dropAll();
        return level.error();
      }
      lines_[l->number] = held{*l, *level};
      if (!l->output) inputs_[l->offset] = l->number;
    }

    changed_ = std::move(changed);
    if (!inputs_.empty()) {
      try {
        watcher_ = std::thread([this] { watch(); });
      } catch (const std::system_error& e) {
        dropAll();
        return errors::Wrap(name_ + ": could not start watching the inputs", errors::New(e.what()));
      }
    }
    state_ = state::Open;
    return {};
  }

  errors::Error Set(int number, bool high) override {
    std::lock_guard lk(mu_);
    auto h = find(number);
    if (!h) return h.error();
    held& line = **h;
    if (!line.line.output) return errors::New(fmt::format("pin {} is an input", number));
    if (int err = chip_->SetValue(line.line.offset, high ? 1 : 0)) {
      return lineError(line.line.offset, "set", err);
    }
    line.level = high;
    return {};
  }

  errors::Result<bool> Get(int number) override {
    std::lock_guard lk(mu_);
    auto h = find(number);
    if (!h) return errors::Fail(h.error());
    const held& line = **h;
    // A level that no longer follows the line must not pass for the line's.
    if (!line.line.output && watchErr_) {
      return errors::Fail(errors::Wrap(
          fmt::format("{} line {}: input no longer watched", name_, line.line.offset), watchErr_));
    }
    return line.level;
  }

  void Close() override {
    std::unique_lock lk(mu_);
    if (state_ != state::Open) {
      state_ = state::Closed;
      return;
    }
    state_ = state::Closed;
    stopping_ = true;
    chip_->Interrupt();
    std::thread watcher = std::move(watcher_);
    // The watching task takes the lock for each batch of edges.
    lk.unlock();
    if (watcher.joinable()) watcher.join();
    lk.lock();
    dropAll();
  }

 private:
  struct held {
    Line line;
    bool level = false;  // physical: an input's as last seen, an output's as last set
  };
  enum class state { New, Open, Closed };

  // Two pins on one line would fight over it, and the kernel's "busy" would not say why.
  errors::Error checkMap(const std::vector<Line>& lines) const {
    std::map<unsigned, int> byOffset;
    std::map<int, bool> numbers;
    for (const auto& l : lines) {
      if (!numbers.emplace(l.number, true).second) {
        return errors::New(fmt::format("{}: pin {} mapped twice", Describe(), l.number));
      }
      auto [it, fresh] = byOffset.emplace(l.offset, l.number);
      if (!fresh) {
        return errors::New(fmt::format("{} line {}: mapped to pins {} and {}", settings_.chip,
                                       l.offset, it->second, l.number));
      }
    }
    return {};
  }

  // Requests one line; gives its physical level.
  errors::Result<bool> take(const Line& l) {
    const unsigned count = chip_->NumLines();
    if (l.offset >= count) {
      return errors::Fail(errors::New(fmt::format("{} line {} (pin {}): the chip has lines 0 to {}",
                                                  name_, l.offset, l.number, count - 1)));
    }
    gpiod_line_request_config config{};
    config.consumer = kGpiodConsumer;
    if (l.output) {
      config.request_type = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
      // Set as the line becomes an output: it never shows its active level, not even briefly.
      const bool level = l.InactiveLevel();
      if (int err = chip_->Request(l.offset, config, level ? 1 : 0)) {
        return errors::Fail(lineError(l.offset, "request output", err));
      }
      return level;
    }

    config.request_type = GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
    config.flags = biasFlags(l.bias);
    int err = chip_->Request(l.offset, config, 0);
    if (err != 0 && config.flags != 0 && biasRefused(err)) {
      // An input without its pull resistor still works where the wiring holds the level itself;
      // a door that stays shut over it would be worse.
      const int refused = err;
      config.flags = 0;
      err = chip_->Request(l.offset, config, 0);
      if (err == 0) {
        log::Warn()
            .Str("chip", name_)
            .Int("line", l.offset)
            .Int("pin", l.number)
            .Str("bias", biasName(l.bias))
            .Str("reason", errors::SysText(refused))
            .Msg("bias refused: line requested without it");
      }
    }
    if (err != 0) return errors::Fail(lineError(l.offset, "request input", err));
    int value = 0;
    if (int readErr = chip_->GetValue(l.offset, value)) {
      chip_->Release(l.offset);
      return errors::Fail(lineError(l.offset, "read", readErr));
    }
    return value != 0;
  }

  // Called with mu_ held, the watching task ended.
  void dropAll() {
    for (auto& [number, h] : lines_) chip_->Release(h.line.offset);
    lines_.clear();
    inputs_.clear();
    chip_.reset();
  }

  errors::Result<held*> find(int number) {
    if (state_ != state::Open) return errors::Fail(errors::New(Describe() + ": not open"));
    auto it = lines_.find(number);
    if (it == lines_.end()) {
      return errors::Fail(errors::New(fmt::format("pin {}: no line on {}", number, name_)));
    }
    return &it->second;
  }

  errors::Error lineError(unsigned offset, std::string_view what, int err) const {
    return errors::New(
        fmt::format("{} line {}: {}: {}", name_, offset, what, errors::SysText(err)));
  }

  // The watching task. chip_ stays while it runs: Close ends it before dropping the chip.
  void watch() {
    std::vector<gpiod::Edge> edges;
    std::vector<std::pair<int, bool>> changes;
    for (;;) {
      edges.clear();
      const int err = chip_->WaitEdges(edges);
      if (stopping_) return;
      changes.clear();
      {
        std::lock_guard lk(mu_);
        if (err != 0) {
          watchErr_ = errors::SysError("watch inputs of", name_, err);
          log::Error().Err(watchErr_).Msg("gpio inputs no longer watched");
          return;
        }
        // An edge is a level: a level already known is no change (a bounce the kernel split
        // into edges we saw twice, or the edge under the first read).
        for (const auto& e : edges) {
          auto in = inputs_.find(e.offset);
          if (in == inputs_.end()) continue;
          held& h = lines_.at(in->second);
          if (h.level == e.rising) continue;
          h.level = e.rising;
          changes.emplace_back(in->second, e.rising);
        }
      }
      // Outside the lock: the receiver may well ask for a level.
      for (auto [number, high] : changes) changed_(number, high);
    }
  }

  const GpiodSettings settings_;
  const gpiod::ChipOpener open_;
  std::mutex mu_;
  state state_ = state::New;
  std::unique_ptr<gpiod::Chip> chip_;
  std::string name_;                // the chip's kernel name, once open
  std::map<int, held> lines_;       // the lines held, by pin number
  std::map<unsigned, int> inputs_;  // the pin number of each input line, by offset
  Changed changed_;
  errors::Error watchErr_;  // why the inputs are no longer watched
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<Driver> NewGpiodDriver(const GpiodSettings& settings, gpiod::ChipOpener open) {
  return std::make_unique<gpiodDriver>(settings, std::move(open));
}

errors::Result<std::unique_ptr<Driver>> NewGpiodDriver(const GpiodSettings& settings) {
  return NewGpiodDriver(settings, gpiod::OpenSystemChip);
}

}  // namespace terminal::gpio
