#include "pkg/terminal/gpio/gpiod_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

namespace terminal::gpio {
namespace {

namespace errors = platform::errors;
namespace log = platform::log;
using namespace std::chrono_literals;

struct Requested {
  unsigned offset;
  std::string consumer;
  int type;
  int flags;
  int value;
  friend bool operator==(const Requested&, const Requested&) = default;
};

std::ostream& operator<<(std::ostream& os, const Requested& r) {
  return os << "{line " << r.offset << " \"" << r.consumer << "\" type " << r.type << " flags "
            << r.flags << " value " << r.value << "}";
}

// The chip as the test sees it: it outlives the chip objects the driver opens and closes.
struct FakeHardware {
  std::string name = "gpiochip3";
  unsigned numLines = 32;
  int openErr = 0;
  std::map<unsigned, int> requestErr;  // by offset: what a request of that line answers
  int biasErr = 0;                     // what a request with bias flags answers
  std::map<unsigned, int> readErr;
  int setErr = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;  // what each open named
  std::vector<Requested> requests;  // every request, refused ones too
  std::set<unsigned> held;
  std::map<unsigned, int> levels;  // inputs: as wired; outputs: as driven
  std::deque<gpiod::Edge> edges;   // not yet read
  int waitErr = 0;                 // the next wait's answer
  bool interrupted = false;
  int waiting = 0;  // waits under way
  int chips = 0;    // chips open

  void Edge(unsigned offset, bool rising) {
    std::lock_guard lk(mu);
    edges.push_back({offset, rising});
    cv.notify_all();
  }
  void FailWait(int err) {
    std::lock_guard lk(mu);
    waitErr = err;
    cv.notify_all();
  }
};

class FakeChip final : public gpiod::Chip {
 public:
  explicit FakeChip(FakeHardware& hw) : hw_(hw) {
    std::lock_guard lk(hw_.mu);
    ++hw_.chips;
  }
  ~FakeChip() override {
    std::lock_guard lk(hw_.mu);
    --hw_.chips;
  }

  std::string Name() const override { return hw_.name; }
  unsigned NumLines() const override { return hw_.numLines; }

  int Request(unsigned offset, const gpiod_line_request_config& c, int value) override {
    std::lock_guard lk(hw_.mu);
    hw_.requests.push_back({offset, c.consumer ? c.consumer : "", c.request_type, c.flags, value});
    if (auto it = hw_.requestErr.find(offset); it != hw_.requestErr.end()) return it->second;
    if (c.flags != 0 && hw_.biasErr != 0) return hw_.biasErr;
    if (!hw_.held.insert(offset).second) return EBUSY;
    if (c.request_type == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT) hw_.levels[offset] = value;
    return 0;
  }

  void Release(unsigned offset) override {
    std::lock_guard lk(hw_.mu);
    hw_.held.erase(offset);
  }

  int SetValue(unsigned offset, int value) override {
    std::lock_guard lk(hw_.mu);
    if (!hw_.held.contains(offset)) return EBADF;
    if (hw_.setErr != 0) return hw_.setErr;
    hw_.levels[offset] = value;
    return 0;
  }

  int GetValue(unsigned offset, int& value) override {
    std::lock_guard lk(hw_.mu);
    if (!hw_.held.contains(offset)) return EBADF;
    if (auto it = hw_.readErr.find(offset); it != hw_.readErr.end()) return it->second;
    value = hw_.levels[offset];
    return 0;
  }

  int WaitEdges(std::vector<gpiod::Edge>& out) override {
    std::unique_lock lk(hw_.mu);
    ++hw_.waiting;
    hw_.cv.notify_all();
    hw_.cv.wait(lk, [&] { return hw_.interrupted || hw_.waitErr != 0 || !hw_.edges.empty(); });
    --hw_.waiting;
    if (hw_.interrupted) return 0;
    if (int err = std::exchange(hw_.waitErr, 0)) return err;
    out.insert(out.end(), hw_.edges.begin(), hw_.edges.end());
    hw_.edges.clear();
    return 0;
  }

  void Interrupt() override {
    std::lock_guard lk(hw_.mu);
    hw_.interrupted = true;
    hw_.cv.notify_all();
  }

 private:
  FakeHardware& hw_;
};

// The changes a driver reported, in order.
class Changes {
 public:
  Changed Receiver() {
    return [this](int number, bool high) {
      std::lock_guard lk(mu_);
      seen_.emplace_back(number, high);
      cv_.notify_all();
    };
  }
  // The first n changes, once they have come (a limit only so that a lost one fails the test
  // rather than hangs it).
  std::vector<std::pair<int, bool>> First(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, bool>> seen_;
};

constexpr int kOut = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
constexpr int kEdges = GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
constexpr int kPullUp = GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
constexpr int kPullDown = GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
constexpr int kNoBias = GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;

Line output(int number, unsigned offset, bool activeLow = false) {
  return {number, true, offset, activeLow, Bias::AsIs};
}
Line input(int number, unsigned offset, Bias bias = Bias::AsIs) {
  return {number, false, offset, false, bias};
}

class GpiodDriverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> NewDriver(std::string chip = "gpiochip3") {
    return NewGpiodDriver(GpiodSettings{std::move(chip)},
                          [this](const std::string& name, std::unique_ptr<gpiod::Chip>& opened) {
                            {
                              std::lock_guard lk(hw.mu);
                              hw.opened.push_back(name);
                              if (hw.openErr != 0) return hw.openErr;
                            }
                            opened = std::make_unique<FakeChip>(hw);
                            return 0;
                          });
  }

  FakeHardware hw;
  Changes changes;
};

// Each line is requested as what it is: outputs first and at their inactive level, so that none
// shows its active level even for an instant; inputs for both edges, with their bias.
TEST_F(GpiodDriverTest, OpenRequestsEachLineAsWhatItIs) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::map<unsigned, int> wired;  // input levels before the open
    std::vector<Requested> requests;
    std::map<int, bool> levels;  // Get after the open
  } cases[] = {
      {"outputs start inactive, active-low ones high",
       {output(66, 5), output(67, 6, true), output(54, 0)},
       {},
       {{5, "Ostrel", kOut, 0, 0}, {6, "Ostrel", kOut, 0, 1}, {0, "Ostrel", kOut, 0, 0}},
       {{66, false}, {67, true}, {54, false}}},
      {"inputs with their bias, each read",
       {input(70, 7, Bias::PullUp), input(69, 8, Bias::PullDown), input(73, 9, Bias::Disable),
        input(74, 10)},
       {{7, 1}, {8, 0}, {9, 1}, {10, 0}},
       {{7, "Ostrel", kEdges, kPullUp, 0},
        {8, "Ostrel", kEdges, kPullDown, 0},
        {9, "Ostrel", kEdges, kNoBias, 0},
        {10, "Ostrel", kEdges, 0, 0}},
       {{70, true}, {69, false}, {73, true}, {74, false}}},
      {"outputs before inputs, whatever the order given",
       {input(70, 7), output(66, 5, true), input(69, 8), output(71, 4)},
       {{7, 1}},
       {{5, "Ostrel", kOut, 0, 1},
        {4, "Ostrel", kOut, 0, 0},
        {7, "Ostrel", kEdges, 0, 0},
        {8, "Ostrel", kEdges, 0, 0}},
       {{70, true}, {66, true}, {69, false}, {71, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hw.requests.clear();
    hw.levels = c.wired;
    auto d = NewDriver();
    ASSERT_FALSE(d->Open(c.lines, changes.Receiver()));
    EXPECT_EQ(hw.requests, c.requests);
    for (auto [number, level] : c.levels) {
      auto got = d->Get(number);
      ASSERT_TRUE(got.has_value()) << number << ": " << got.error().Text();
      EXPECT_EQ(*got, level) << number;
    }
    d->Close();
    EXPECT_TRUE(hw.held.empty());
    EXPECT_EQ(hw.chips, 0);
  }
  EXPECT_EQ(hw.opened, std::vector<std::string>(3, "gpiochip3"));
}

// An open that fails leaves nothing behind: the lines taken before the failure are released and
// the chip is closed, so that a second attempt (or another program) finds them free. The error
// names the chip and the line.
TEST_F(GpiodDriverTest, FailedOpenNamesTheLineAndLeavesNothingHeld) {
  const std::vector<Line> lines = {output(66, 5), output(67, 6), input(70, 7, Bias::PullUp)};
  struct Case {
    const char* name;
    std::function<void(FakeHardware&)> setup;
    std::vector<Line> lines;
    std::string text;
  } cases[] = {
      {"no such chip", [](FakeHardware& h) { h.openErr = ENOENT; }, lines,
       "open gpio chip gpiochip3: no such file or directory"},
      {"an output taken by another program", [](FakeHardware& h) { h.requestErr[6] = EBUSY; },
       lines, "gpiochip3 line 6: request output: device or resource busy"},
      {"an input taken by another program", [](FakeHardware& h) { h.requestErr[7] = EBUSY; }, lines,
       "gpiochip3 line 7: request input: device or resource busy"},
      {"an input that cannot be read", [](FakeHardware& h) { h.readErr[7] = EIO; }, lines,
       "gpiochip3 line 7: read: input/output error"},
      {"a line past the chip's last", [](FakeHardware& h) { h.numLines = 7; }, lines,
       "gpiochip3 line 7 (pin 70): the chip has lines 0 to 6"},
      {"two pins on one line",
       [](FakeHardware&) {},
       {output(66, 5), input(70, 5)},
       "gpiochip3 line 5: mapped to pins 66 and 70"},
      {"one pin twice",
       [](FakeHardware&) {},
       {output(66, 5), output(66, 6)},
       "gpiod gpiochip3: pin 66 mapped twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHardware fresh;
    hw.openErr = fresh.openErr;
    hw.numLines = fresh.numLines;
    hw.requestErr.clear();
    hw.readErr.clear();
    hw.requests.clear();
    c.setup(hw);
    auto d = NewDriver();
    auto err = d->Open(c.lines, changes.Receiver());
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(hw.held.empty());
    EXPECT_EQ(hw.chips, 0);
    EXPECT_EQ(hw.waiting, 0);
    EXPECT_TRUE(d->Set(66, true)) << "a failed open gave no line";
  }
}

// A kernel older than 5.5, or a chip that has no pull resistors, refuses a request with bias: the
// input is taken without it and a warn entry says so. Any other refusal is the line's error.
TEST_F(GpiodDriverTest, RefusedBiasIsDroppedWithAWarning) {
  struct Case {
    int err;
    bool opens;
  } cases[] = {{EINVAL, true}, {EOPNOTSUPP, true}, {EBUSY, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(errors::SysText(c.err));
    testsupport::ScopedLogCapture entries(log::Level::Warn);
    hw.requests.clear();
    hw.biasErr = c.err;
    auto d = NewDriver();
    auto err = d->Open({input(70, 7, Bias::PullUp), input(69, 8)}, changes.Receiver());
    if (!c.opens) {
      EXPECT_EQ(err.Text(), "gpiochip3 line 7: request input: " + errors::SysText(c.err));
      EXPECT_EQ(hw.requests.size(), 1u) << "no retry for a line that is simply busy";
      EXPECT_TRUE(entries->Entries().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    const std::vector<Requested> want = {{7, "Ostrel", kEdges, kPullUp, 0},
                                         {7, "Ostrel", kEdges, 0, 0},
                                         {8, "Ostrel", kEdges, 0, 0}};
    EXPECT_EQ(hw.requests, want);
    auto logged = entries->Entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(logged[0].Field("chip"), "gpiochip3");
    EXPECT_EQ(logged[0].Field("line"), "7");
    EXPECT_EQ(logged[0].Field("bias"), "pull-up");
    EXPECT_EQ(logged[0].Field("reason"), errors::SysText(c.err));
  }
}

TEST_F(GpiodDriverTest, SetDrivesOutputsOnly) {
  auto d = NewDriver();
  EXPECT_EQ(d->Set(66, true).Text(), "gpiod gpiochip3: not open");
  ASSERT_FALSE(d->Open({output(66, 5), output(67, 6, true), input(70, 7)}, changes.Receiver()));

  ASSERT_FALSE(d->Set(66, true));
  ASSERT_FALSE(d->Set(67, false));
  EXPECT_EQ(hw.levels[5], 1);
  EXPECT_EQ(hw.levels[6], 0);
  EXPECT_EQ(d->Get(66).value_or(false), true);
  EXPECT_EQ(d->Get(67).value_or(true), false);

  EXPECT_EQ(d->Set(70, true).Text(), "pin 70 is an input");
  EXPECT_EQ(hw.levels[7], 0);
  EXPECT_EQ(d->Set(54, true).Text(), "pin 54: no line on gpiochip3");
  EXPECT_FALSE(d->Get(54).has_value());

  // A level that was not set is not reported as the output's.
  hw.setErr = EIO;
  EXPECT_EQ(d->Set(66, false).Text(), "gpiochip3 line 5: set: input/output error");
  EXPECT_EQ(d->Get(66).value_or(false), true);

  d->Close();
  EXPECT_EQ(d->Set(66, true).Text(), "gpiod gpiochip3: not open");
  EXPECT_FALSE(d->Get(66).has_value());
}

// Each edge is a level: only a level other than the one known is a change, so an edge the first
// read already saw, or a bounce that gives the same edge twice, reports nothing. Short pulses
// between two waits are kept whole.
TEST_F(GpiodDriverTest, EdgesBecomeLevelChanges) {
  hw.levels = {{7, 0}, {8, 1}};
  auto d = NewDriver();
  ASSERT_FALSE(d->Open({output(66, 5), input(70, 7), input(69, 8)}, changes.Receiver()));

  hw.Edge(8, true);  // 69 read high already
  hw.Edge(7, true);
  hw.Edge(7, true);  // the same level again
  hw.Edge(5, true);  // not an input of ours
  hw.Edge(7, false);
  hw.Edge(8, false);
  const std::vector<std::pair<int, bool>> first = {{70, true}, {70, false}, {69, false}};
  EXPECT_EQ(changes.First(3), first);

  // A pulse read in one batch: both of its edges count.
  {
    std::lock_guard lk(hw.mu);
    hw.edges.push_back({7, true});
    hw.edges.push_back({7, false});
    hw.edges.push_back({8, true});  // the last one expected: nothing may come between
    hw.cv.notify_all();
  }
  auto all = changes.First(6);
  const std::vector<std::pair<int, bool>> want = {{70, true}, {70, false}, {69, false},
                                                  {70, true}, {70, false}, {69, true}};
  EXPECT_EQ(all, want);
  EXPECT_EQ(d->Get(70).value_or(true), false);
  EXPECT_EQ(d->Get(69).value_or(false), true);
}

// The inputs' task ends with Close, which releases every line and closes the chip; later calls
// change nothing and the destructor is a second Close.
TEST_F(GpiodDriverTest, CloseEndsTheWatchAndReleasesEveryLine) {
  auto d = NewDriver();
  ASSERT_FALSE(d->Open({output(66, 5), input(70, 7), input(69, 8)}, changes.Receiver()));
  // Once the task waits, Close must end that very wait.
  {
    std::unique_lock lk(hw.mu);
    ASSERT_TRUE(hw.cv.wait_for(lk, 30s, [&] { return hw.waiting == 1; }));
  }
  d->Close();
  EXPECT_EQ(hw.waiting, 0);
  EXPECT_TRUE(hw.interrupted);
  EXPECT_TRUE(hw.held.empty());
  EXPECT_EQ(hw.chips, 0);
  d->Close();
  EXPECT_EQ(d->Open({output(66, 5)}, changes.Receiver()).Text(), "gpiod gpiochip3: opened before");
  d.reset();
  EXPECT_EQ(hw.opened.size(), 1u);
}

// A wait that fails (the chip gone with its USB adapter) ends the watching: an error entry, and the
// inputs' levels, which no longer follow the lines, are refused; outputs still work.
TEST_F(GpiodDriverTest, FailedWatchIsNotTakenForQuietInputs) {
  testsupport::ScopedLogCapture entries(log::Level::Error);
  auto d = NewDriver();
  ASSERT_FALSE(d->Open({output(66, 5), input(70, 7)}, changes.Receiver()));
  hw.FailWait(ENODEV);
  ASSERT_TRUE(entries->WaitFor(1));
  EXPECT_EQ(entries->Entries()[0].Field("error"), "watch inputs of gpiochip3: no such device");

  auto got = d->Get(70);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "gpiochip3 line 7: input no longer watched: watch inputs of gpiochip3: no such device");
  EXPECT_FALSE(d->Set(66, true));
  d->Close();
  EXPECT_TRUE(hw.held.empty());
  EXPECT_EQ(hw.chips, 0);
}

// The chip is looked up on this very system: one that is not there is named in the error.
TEST(GpiodSystem, AMissingChipIsNamed) {
  auto d = NewGpiodDriver(GpiodSettings{"ostrel-no-such-chip"});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto err = (**d).Open({output(66, 0)}, [](int, bool) {});
  EXPECT_TRUE(err.Text().starts_with("open gpio chip ostrel-no-such-chip: ")) << err.Text();
  EXPECT_EQ((**d).Describe(), "gpiod ostrel-no-such-chip");
}

// The real kernel, where a chip of the kernel's GPIO simulator (gpio-sim) exists: the requests
// reach the chip, an output's level shows in the simulator and a pull set there is reported.
TEST(GpiodSystem, DrivesAndWatchesAGpioSimChip) {
  namespace fs = std::filesystem;
  std::string name;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("gpiochip")) continue;
    gpiod_chip* chip = gpiod_chip_open(entry.path().c_str());
    if (chip == nullptr) continue;
    const std::string label = gpiod_chip_label(chip);
    const unsigned lines = gpiod_chip_num_lines(chip);
    gpiod_chip_close(chip);
    if (label.starts_with("gpio-sim") && lines >= 2) {
      name = file;
      break;
    }
  }
  if (name.empty()) GTEST_SKIP() << "no gpio-sim chip with two lines under /dev here";
  const fs::path sim = fs::path("/sys/bus/gpio/devices") / name;
  const auto pull = [&](unsigned offset, const char* how) {
    std::ofstream(sim / ("sim_gpio" + std::to_string(offset)) / "pull") << how << std::flush;
  };
  const auto value = [&](unsigned offset) {
    std::string v;
    std::ifstream(sim / ("sim_gpio" + std::to_string(offset)) / "value") >> v;
    return v;
  };
  if (access((sim / "sim_gpio1" / "pull").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "the simulator's pulls under " << sim << " are not writable here";
  }
  pull(1, "pull-down");

  Changes changes;
  auto d = NewGpiodDriver(GpiodSettings{name});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto& driver = **d;
  ASSERT_FALSE(driver.Open({output(66, 0, true), input(70, 1)}, changes.Receiver()));
  EXPECT_EQ(value(0), "1") << "an active-low output starts high";
  {
    gpiod_chip* chip = gpiod_chip_open_by_name(name.c_str());
    ASSERT_NE(chip, nullptr);
    gpiod_line* line = gpiod_chip_get_line(chip, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(gpiod_line_consumer(line), "Ostrel");
    gpiod_chip_close(chip);
  }
  ASSERT_FALSE(driver.Set(66, false));
  EXPECT_EQ(value(0), "0");

  pull(1, "pull-up");
  pull(1, "pull-down");
  const std::vector<std::pair<int, bool>> want = {{70, true}, {70, false}};
  EXPECT_EQ(changes.First(2), want);
  driver.Close();
}

}  // namespace
}  // namespace terminal::gpio
