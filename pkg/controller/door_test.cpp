// Door supervision on a real Modbus driver: the test plays the I/O module on loopback, opens and
// closes the door and presses the button through its discrete inputs, and reads the coils back.
#include "pkg/controller/door.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/controller/controller_test.h"
#include "pkg/controller/grant.h"
#include "pkg/observe/observe.h"
#include "pkg/observe/state.h"
#include "pkg/observe/testing/metrics_text.h"
#include "pkg/observe/testing/state.h"
#include "pkg/terminal/gpio/modbus.h"
#include "pkg/terminal/gpio/numbers.h"
#include "pkg/terminal/gpio/testing/modbus_server.h"
#include "pkg/terminal/tty/identity.h"
#include "tests/support/pty.h"

namespace controller {
namespace {

using namespace testing;
namespace context = platform::context;
namespace gpio = terminal::gpio;
namespace log = platform::log;
using observe::Door;

// Every pin on the module at its number less 50: pin 66 is coil 16, pin 75 discrete input 25.
int lineOf(int number) { return number - 50; }

class DoorTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    observe::testing::ResetState();
    ASSERT_TRUE(module_.Listening());
  }
  void TearDown() override {
    door_.reset();
    pins_.reset();
    observe::testing::ResetState();
    ControllerTest::TearDown();
  }

  // Pins over the real Modbus driver, every pin the controller knows mapped but those left out.
  gpio::Manager* MapPins(std::set<int> left = {}) {
    gpio::ModbusSettings s;
    s.address = module_.Address();
    s.poll = 5ms;
    std::vector<gpio::Line> lines;
    for (int n :
         {gpio::kSignal, gpio::kEntryEnter, gpio::kExitEnter, gpio::kEntryConfirm,
          gpio::kExitConfirm, gpio::kEntryInput, gpio::kExitInput, gpio::kSensor, gpio::kEntryDoor,
          gpio::kExitDoor, gpio::kEntryExitRequest, gpio::kExitExitRequest}) {
      if (left.count(n)) continue;
      gpio::Line l;
      l.number = n;
      l.output = gpio::IsOutput(n);
      l.offset = static_cast<unsigned>(lineOf(n));
      lines.push_back(l);
    }
    auto driver = gpio::NewModbusDriver(s);
    EXPECT_TRUE(driver.has_value());
    pins_ = std::make_unique<gpio::Manager>(std::move(*driver), lines);
    EXPECT_FALSE(pins_->Open());
    return pins_.get();
  }

  // The exit side's supervisor, whose releases run the grant sequence with the test's durations.
  DoorSupervisor& Supervise(DoorTimes t, DoorPins p = kExitDoorPins) {
    auto confirm =
        pins_->AddOutput(p.side == observe::Role::Exit ? gpio::kExitConfirm : gpio::kEntryConfirm);
    auto sensor = pins_->AddInput(gpio::kSensor);
    const Durations d = options_.durations;
    door_ = std::make_unique<DoorSupervisor>(
        context::Background(), pins_.get(), p, t,
        [d, confirm, sensor](const context::Context& ctx, gpio::Pin& enter) {
          Grant(ctx, d, enter, *confirm, *sensor);
        });
    return *door_;
  }

  // Sets an input on the module and waits until the pins have read it, so that a change set right
  // after is a change of its own.
  void Set(int number, bool active) {
    module_.SetInput(lineOf(number), active);
    auto in = pins_->AddInput(number);
    const auto end = Clock::now() + 10s;
    while (*in->Read() != (active ? 1 : 0)) {
      if (Clock::now() > end) FAIL() << "pin " << number << " never read " << active;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Someone walks through the beam during the nth grant sequence. The sensor counts only a rise
  // after its listening began, so a rise that came too early is made again.
  void Pass(size_t n = 1) {
    ASSERT_TRUE(WaitFor("Sensor Read", n));
    for (int attempt = 0; attempt < 50; ++attempt) {
      Set(gpio::kSensor, true);
      const bool seen = WaitFor("Sensor Readed: 1", n, 200ms);
      Set(gpio::kSensor, false);
      if (seen) return;
    }
    FAIL() << "the grant sequence never saw the passage";
  }
  bool WaitCoil(int number, bool on) { return module_.WaitForCoil(lineOf(number), on); }

  // The door state the health answer shows for side; none while it shows none.
  static std::optional<Door> DoorOf(std::string_view side) {
    for (const auto& d : observe::Take().doors)
      if (d.side == side) return d.state;
    return std::nullopt;
  }
  static bool WaitDoor(std::string_view side, Door want) {
    const auto end = Clock::now() + 10s;
    while (DoorOf(side) != want) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // The entries written with message, by whoever wrote them.
  std::vector<Logged> Entries(const std::string& message) {
    std::vector<Logged> out;
    for (auto& e : capture_->Entries())
      if (e.message == message) out.push_back(e);
    return out;
  }

  // How far each door counter moved since the fixture's reading.
  double Moved(const std::string& side, const std::string& kind) {
    const std::string key =
        R"(ostrel_door_events_total{kind=")" + kind + R"(",side=")" + side + R"("})";
    return observe::testing::Samples(observe::MetricsText()).At(key) - counters_.At(key);
  }

  gpio::testing::ModbusServer module_;
  std::unique_ptr<gpio::Manager> pins_;
  std::unique_ptr<DoorSupervisor> door_;
  const observe::testing::Samples counters_{observe::MetricsText()};
};

TEST_F(DoorTest, HeldOpenPastItsTimeThenClosedWritesOneEntryEach) {
  MapPins();
  const DoorTimes t{50ms, 1h};
  auto& door = Supervise(t);
  EXPECT_EQ(DoorOf("exit"), Door::Closed);
  EXPECT_EQ(DoorOf("entry"), std::nullopt);

  auto [pulse, end] = context::WithCancel(context::Background());
  ASSERT_FALSE(door.Enter()->Blink(pulse));
  ASSERT_TRUE(WaitCoil(gpio::kExitEnter, true));
  Set(gpio::kExitDoor, true);
  ASSERT_TRUE(WaitFor("door held open"));
  EXPECT_EQ(DoorOf("exit"), Door::HeldOpen);
  end();
  // However long it then stays open, the entry was the one.
  context::Background().WaitFor(4 * t.heldOpen);
  Set(gpio::kExitDoor, false);
  ASSERT_TRUE(WaitFor("door closed"));
  EXPECT_TRUE(WaitDoor("exit", Door::Closed));

  const auto held = Entries("door held open");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, log::Level::Warn);
  EXPECT_EQ(held[0].Field("side"), "exit");
  ASSERT_TRUE(held[0].Find("allowed"));
  EXPECT_EQ(held[0].Find("allowed")->num, 50'000'000);
  const auto closed = Entries("door closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, log::Level::Warn);
  EXPECT_EQ(closed[0].Field("side"), "exit");
  EXPECT_EQ(Count("door forced"), 0u);
  EXPECT_EQ(Moved("exit", "held_open"), 1);
  EXPECT_EQ(Moved("exit", "closed"), 1);
  EXPECT_EQ(Moved("exit", "forced"), 0);
  EXPECT_EQ(Moved("entry", "held_open"), 0);
}

TEST_F(DoorTest, ForcedThenClosedWritesOneEntryEach) {
  MapPins();
  const DoorTimes t{50ms, 1h};
  Supervise(t);
  Set(gpio::kExitDoor, true);
  ASSERT_TRUE(WaitFor("door forced"));
  EXPECT_EQ(DoorOf("exit"), Door::Forced);
  // A forced door that stays open is still forced, not held open as well.
  context::Background().WaitFor(4 * t.heldOpen);
  EXPECT_EQ(DoorOf("exit"), Door::Forced);
  Set(gpio::kExitDoor, false);
  ASSERT_TRUE(WaitFor("door closed"));
  EXPECT_TRUE(WaitDoor("exit", Door::Closed));

  const auto forced = Entries("door forced");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].level, log::Level::Error);
  EXPECT_EQ(forced[0].Pairs(),
            (std::vector<std::pair<std::string, std::string>>{{"side", "exit"}}));
  EXPECT_EQ(Entries("door closed").size(), 1u);
  EXPECT_EQ(Count("door held open"), 0u);
  EXPECT_EQ(Moved("exit", "forced"), 1);
  EXPECT_EQ(Moved("exit", "closed"), 1);
  EXPECT_EQ(Moved("exit", "held_open"), 0);
  // Nothing switched the door's output.
  EXPECT_FALSE(module_.Coil(lineOf(gpio::kExitEnter)));
}

// Whether an opening is authorised, by where the enter pulse stands when the door opens.
TEST_F(DoorTest, AnOpeningIsAuthorisedDuringAPulseAndItsGraceOnly) {
  MapPins();
  struct Case {
    const char* what;
    std::chrono::milliseconds grace;
    bool pulseEnded;
    Door want;
  };
  const std::vector<Case> cases = {
      {"during the pulse", 0ms, false, Door::Open},
      {"after the pulse, within the grace", 1h, true, Door::Open},
      {"after the pulse and its grace", 0ms, true, Door::Forced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& door = Supervise({1h, c.grace});
    auto [pulse, end] = context::WithCancel(context::Background());
    ASSERT_FALSE(door.Enter()->Blink(pulse));
    ASSERT_TRUE(WaitCoil(gpio::kExitEnter, true));
    if (c.pulseEnded) {
      end();
      ASSERT_TRUE(WaitCoil(gpio::kExitEnter, false));
    }
    Set(gpio::kExitDoor, true);
    EXPECT_TRUE(WaitDoor("exit", c.want));
    Set(gpio::kExitDoor, false);
    EXPECT_TRUE(WaitDoor("exit", Door::Closed));
    end();
    ASSERT_TRUE(WaitCoil(gpio::kExitEnter, false));
  }
  // The one forced opening; the authorised ones closed in time and wrote nothing.
  EXPECT_EQ(Count("door forced"), 1u);
  EXPECT_EQ(Count("door closed"), 1u);
  EXPECT_EQ(Count("door held open"), 0u);
}

// A grant whose output could not be switched opened nothing: the door that opens then is forced.
TEST_F(DoorTest, APulseThatNeverWentOutAuthorisesNothing) {
  MapPins();
  auto& door = Supervise({1h, 1h});
  auto signal = pins_->AddOutput(gpio::kSignal);
  // Until the driver has seen the module go, and again until it is back.
  auto reachable = [&](bool want) {
    for (const auto end = Clock::now() + 10s; Clock::now() < end;) {
      if (!signal->Write(0) == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  module_.Stop();
  ASSERT_TRUE(reachable(false));
  auto [pulse, end] = context::WithTimeout(context::Background(), 1h);
  ASSERT_TRUE(door.Enter()->Blink(pulse));
  end();
  ASSERT_TRUE(module_.Start());
  ASSERT_TRUE(reachable(true));
  Set(gpio::kExitDoor, true);
  EXPECT_TRUE(WaitDoor("exit", Door::Forced));
  EXPECT_EQ(Count("door forced"), 1u);
}

TEST_F(DoorTest, RequestToExitRunsTheGrantSequenceWithoutAsking) {
  MapPins();
  options_.durations.enterWindow = 1h;  // until the passage cuts it short
  options_.durations.sensorWindow = 1h;
  Supervise({1h, 0ms});
  Set(gpio::kExitExitRequest, true);
  ASSERT_TRUE(WaitCoil(gpio::kExitEnter, true));
  Set(gpio::kExitExitRequest, false);
  // The door opened by the press is an authorised opening.
  Set(gpio::kExitDoor, true);
  EXPECT_TRUE(WaitDoor("exit", Door::Open));
  // The passage ends the enter pulse and pulses the confirmation, as after a granted code.
  Pass();
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  EXPECT_TRUE(WaitCoil(gpio::kExitEnter, false));
  EXPECT_TRUE(WaitCoil(gpio::kExitConfirm, false));
  Set(gpio::kExitDoor, false);
  EXPECT_TRUE(WaitDoor("exit", Door::Closed));

  auto seq = Slice("Enter", "Enter Confirm Done");
  // The pulse tasks write the switch-offs on their own; the sequence's order is what is fixed.
  std::erase_if(seq, [](const std::string& m) { return m.ends_with("inactive\n"); });
  EXPECT_EQ(seq, (std::vector<std::string>{"Enter", "Set pin 67 active\n", "Enter Activated",
                                           "Sensor Read", "Sensor Readed: 1", "Enter Confirm",
                                           "Set pin 72 active\n", "Enter Confirm Done"}));
  const auto pressed = Entries("request to exit");
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].level, log::Level::Info);
  EXPECT_EQ(pressed[0].Field("side"), "exit");
  EXPECT_EQ(Moved("exit", "request_to_exit"), 1);
  EXPECT_EQ(Moved("entry", "request_to_exit"), 0);
  EXPECT_EQ(Count("door forced"), 0u);
  EXPECT_TRUE(AccessRequests().empty());
}

TEST_F(DoorTest, APressWhileTheDoorIsReleasedStartsNoSecondPulse) {
  MapPins();
  options_.durations.enterWindow = 1h;
  options_.durations.sensorWindow = 1h;
  Supervise({1h, 0ms});
  for (int press = 1; press <= 2; ++press) {
    Set(gpio::kExitExitRequest, true);
    ASSERT_TRUE(WaitFor("request to exit", press));
    Set(gpio::kExitExitRequest, false);
    ASSERT_TRUE(WaitCoil(gpio::kExitEnter, true));
  }
  ASSERT_TRUE(WaitFor("door released already"));
  Pass();
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  ASSERT_TRUE(WaitCoil(gpio::kExitEnter, false));
  EXPECT_EQ(Count("Enter"), 1u);
  EXPECT_EQ(Count("Set pin 67 active\n"), 1u);
  EXPECT_EQ(Moved("exit", "request_to_exit"), 2);
}

TEST_F(DoorTest, AButtonWithoutAContactStillReleasesTheDoor) {
  MapPins({gpio::kExitDoor});
  Supervise({1h, 1h});
  Set(gpio::kExitExitRequest, true);
  ASSERT_TRUE(WaitCoil(gpio::kExitEnter, true));
  ASSERT_TRUE(WaitFor("request to exit"));
  ASSERT_TRUE(WaitCoil(gpio::kExitEnter, false));
  // No contact, no door state to show.
  EXPECT_TRUE(observe::Take().doors.empty());
}

TEST_F(DoorTest, ADoorOpenAtTheStartIsHeldOpenNotForced) {
  auto* pins = MapPins();
  Set(gpio::kExitDoor, true);
  auto contact = pins->AddInput(gpio::kExitDoor);
  for (const auto end = Clock::now() + 10s; *contact->Read() != 1 && Clock::now() < end;)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(*contact->Read(), 1);
  Supervise({50ms, 0ms});
  const auto atStart = DoorOf("exit");
  EXPECT_TRUE(atStart == Door::Open || atStart == Door::HeldOpen);
  ASSERT_TRUE(WaitFor("door held open"));
  EXPECT_EQ(DoorOf("exit"), Door::HeldOpen);
  Set(gpio::kExitDoor, false);
  ASSERT_TRUE(WaitFor("door closed"));
  EXPECT_EQ(Count("door forced"), 0u);
}

TEST(DoorSupervisorTest, WantedOnlyWithTheSidesContactOrButtonMapped) {
  struct Case {
    const char* what;
    std::vector<int> mapped;
    bool entry, exit;
  };
  const std::vector<Case> cases = {
      {"the access loop's pins only", {66, 67, 70, 71, 72}, false, false},
      {"the exit contact", {75}, false, true},
      {"the entry button", {76}, true, false},
      {"everything", {74, 75, 76, 77}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<gpio::Line> lines;
    for (int n : c.mapped) lines.push_back({.number = n, .output = gpio::IsOutput(n)});
    gpio::ModbusSettings s;
    s.address = "127.0.0.1:1";
    gpio::Manager pins(std::move(*gpio::NewModbusDriver(s)), lines);
    EXPECT_EQ(DoorSupervisor::Wanted(pins, kEntryDoorPins), c.entry);
    EXPECT_EQ(DoorSupervisor::Wanted(pins, kExitDoorPins), c.exit);
  }
  // Log-only pins map nothing.
  gpio::Manager logOnly;
  EXPECT_FALSE(DoorSupervisor::Wanted(logOnly, kExitDoorPins));
}

// The controller watches the mapped side from its start: a code granted at its reader authorises
// an opening, and the button releases the door without a request to the events server.
TEST_F(DoorTest, TheControllerSupervisesTheMappedSide) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  auto* pins = MapPins({gpio::kEntryDoor, gpio::kEntryExitRequest});
  testsupport::Pty exitReader;
  auto readers = std::make_unique<terminal::tty::manager>(
      [&]() -> platform::errors::Result<std::vector<platform::serial::PortDetails>> {
        return std::vector<platform::serial::PortDetails>{port_(exitReader.Name())};
      });
  Options o;
  o.loop = options_;
  o.loop.durations.heldOpen = 1h;
  o.loop.durations.enterWindow = 1h;
  o.loop.durations.sensorWindow = 1h;
  o.entryID = terminal::tty::kEntryReaderID;
  o.exitID = terminal::tty::ReaderID(exitReader.Name());
  o.hotplug = false;
  o.readers = [&readers] { return readers.get(); };
  o.pins = [pins] { return platform::errors::Result<gpio::Manager*>(pins); };
  controler ctl(o);
  ASSERT_FALSE(ctl.Start());
  EXPECT_EQ(DoorOf("exit"), Door::Closed);
  EXPECT_EQ(DoorOf("entry"), std::nullopt);

  Answer(answerWith("2"));
  Scan(exitReader, "CARD-9");
  ASSERT_TRUE(WaitCoil(gpio::kExitEnter, true));
  Set(gpio::kExitDoor, true);
  EXPECT_TRUE(WaitDoor("exit", Door::Open));
  Pass();
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  Set(gpio::kExitDoor, false);
  EXPECT_TRUE(WaitDoor("exit", Door::Closed));
  ASSERT_EQ(AccessRequests().size(), 1u);

  Set(gpio::kExitExitRequest, true);
  ASSERT_TRUE(WaitFor("request to exit"));
  ASSERT_TRUE(WaitFor("Set pin 67 active\n", 2));
  Pass(2);
  ASSERT_TRUE(WaitFor("Enter Confirm Done", 2));
  EXPECT_EQ(AccessRequests().size(), 1u);
  EXPECT_EQ(Count("door forced"), 0u);

  // Stopped, the controller releases nothing more.
  ctl.Stop();
  Set(gpio::kExitExitRequest, false);
  Set(gpio::kExitExitRequest, true);
  ASSERT_TRUE(module_.WaitForRequests(3));
  EXPECT_EQ(Count("request to exit"), 1u);
  EXPECT_EQ(Count("Set pin 67 active\n"), 2u);
}

}  // namespace
}  // namespace controller
