/*
 * Tests the reader manager in two ways. A Fixture hands the manager whatever port list the test
 * sets before each Devices call, which checks the merge across enumerations: found-messages, kept
 * open readers, failed and empty lists. ConfiguredTest writes a [readers] table to a file and
 * merges it into the program configuration, which checks the configured lister and the
 * process-wide manager from New. Log entries are captured for the whole test, so messages and
 * warnings can be counted afterwards.
 */
#include "pkg/terminal/tty/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "pkg/config/config.h"
#include "pkg/terminal/tty/capture_linux_test.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/identity.h"
#include "pkg/terminal/tty/ports.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/serial/errors.h"
#include "platform/serial/testing/pty.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace tty = terminal::tty;
namespace errors = platform::errors;
namespace serial = platform::serial;
namespace devices = Quorix::devices;
using serial::testing::Pty;
using namespace std::chrono_literals;

// Gives each port a serial number derived from its name, so two ports in one list never share one.
serial::PortDetails port(std::string name, bool usb, std::string vid = "", std::string pid = "") {
  serial::PortDetails p;
  p.name = std::move(name);
  p.isUSB = usb;
  p.vid = std::move(vid);
  p.pid = std::move(pid);
  p.serialNumber = "S-" + p.name;
  return p;
}

// A manager over a list the test sets before each enumeration.
struct Fixture {
  // The lister below captures this and returns a copy of next on each call, so a Fixture must stay
  // where it was built. Assigning next changes what the following Devices call sees.
  errors::Result<std::vector<serial::PortDetails>> next = std::vector<serial::PortDetails>{};
  tty::manager readers{[this] { return next; }};
};

std::vector<std::string> ids(const std::vector<devices::DevicePtr>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d->ID());
  return out;
}

TEST(ManagerTest, ModelMessageOncePerReaderFound) {
  // The hot-plug watcher enumerates every second: a reader still there is not announced again.
  testsupport::ScopedLogCapture logs;
  Pty a, b;
  Fixture f;
  f.next = std::vector{port(a.Name(), true, "0483", "5740")};
  // Three enumerations of the same list: a is already held at the second and third, so it is
  // announced only on the first.
  for (int look = 0; look < 3; ++look) ASSERT_TRUE(f.readers.Devices());
  f.next = std::vector{port(a.Name(), true, "0483", "5740"), port(b.Name(), true)};
  // b is new at this enumeration, so it adds exactly one more message; a stays silent.
  ASSERT_TRUE(f.readers.Devices());
  std::vector<std::string> announced;
  for (const auto& e : logs->Entries())
    if (e.message.rfind("found serial device", 0) == 0) announced.push_back(e.Field("port"));
  EXPECT_EQ(announced, (std::vector{a.Name(), b.Name()}));
}

TEST(ManagerTest, EnumerationsKeepOpenReaders) {
  testsupport::ScopedLogCapture logs;
  Pty a, b;
  Fixture f;
  f.next = std::vector{port(a.Name(), true, "0483", "5740"), port(b.Name(), true, "067B", "2303")};
  auto first = f.readers.Devices();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ids(*first), (std::vector{tty::ReaderID(a.Name()), tty::ReaderID(b.Name())}));
  EXPECT_EQ(f.readers.Count(), 2);

  // One model message per reader, through its own logger.
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& e : logs.capture->Entries()) {
    if (e.message.rfind("found serial device", 0) == 0)
      models.emplace_back(e.Field("port"), e.message);
  }
  // The expected texts come from ModelMessage of each port's vid and pid pair; b's pair gives the
  // Unknown model.
  EXPECT_EQ(models, (std::vector<std::pair<std::string, std::string>>{
                        {a.Name(), "found serial device QR USB COM"},
                        {b.Name(), "found serial device QR Unknown"}}));

  auto readerA = (*first)[0];
  // Opening a makes the next enumeration prove that a held, open reader is kept as the same object
  // rather than replaced.
  ASSERT_FALSE(readerA->Open());

  // A listed again: the open object stays; b gone; c new.
  Pty c;
  f.next = std::vector{port(c.Name(), true), port(a.Name(), true)};
  auto second = f.readers.Devices();
  ASSERT_TRUE(second);
  // a is expected before c even though c is listed first: the held reader keeps its place.
  EXPECT_EQ(ids(*second), (std::vector{tty::ReaderID(a.Name()), tty::ReaderID(c.Name())}));
  EXPECT_EQ((*second)[0], readerA);
  EXPECT_TRUE(std::static_pointer_cast<tty::device>(readerA)->Connected());

  // A failing enumeration leaves the list as it was.
  f.next = errors::Fail(
      serial::NewPortError(serial::ErrorCode::ErrorEnumeratingPorts, errors::New("no sysfs")));
  auto failed = f.readers.Devices();
  ASSERT_FALSE(failed);
  // The manager prefixes the lister's error with its own text and a colon. It returns before
  // touching its list, so Count stays 2.
  EXPECT_EQ(failed.error().Text(),
            "could not list serial ports: Could not enumerate serial ports: no sysfs");
  EXPECT_EQ(f.readers.Count(), 2);

  // No port at all: every reader held is closed and the list is empty.
  f.next = std::vector<serial::PortDetails>{};
  auto none = f.readers.Devices();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.readers.Count(), 0);
  // Dropping out of the list disconnects the open reader a, which the test still holds.
  EXPECT_FALSE(std::static_pointer_cast<tty::device>(readerA)->Connected());
}

// The program's merged configuration, with a [readers] table from a file.
class ConfiguredTest : public ::testing::Test {
 protected:
  // Resets the merged configuration, so one test's [readers] table never reaches the next test.
  void TearDown() override { config::Settings().Reset(); }
  void configure(const std::string& readers) {
    auto file = dir_ / "custom.toml";
    std::ofstream(file) << readers;
    config::Settings().Reset();
    // ASSERT inside a void helper only returns from configure, and the test body still goes on
    // after it.
    auto err = config::Settings().MergeFile(file.string());
    ASSERT_FALSE(err) << err.Text();
  }

  testsupport::ScopedLogCapture logs;
  // Members are initialised in declaration order, so tmp_ must stay above dir_, which reads its
  // path.
  testsupport::TempDir tmp_{"manager_test"};
  std::filesystem::path dir_ = tmp_.Path();
};

// A fixed list of ttys: none of the machine's own ports get in the way.
class NoTtys : public serial::TtySource {
 public:
  // A single USB ACM tty, so the result depends only on this list and the configured ports.
  errors::Result<std::vector<serial::TtyDevice>> TtyDevices() override {
    serial::TtyDevice usb;
    usb.devnode = "/dev/ttyACM7";
    usb.sysname = "ttyACM7";
    usb.hardware = usb.usb = true;
    usb.idVendor = "0483";
    usb.idProduct = "5740";
    return std::vector{usb};
  }
};

TEST_F(ConfiguredTest, ListedPseudoTerminalBecomesAReader) {
  Pty pty;
  configure("[readers]\nports = ['" + pty.Name() + "']\n");
  auto settings = tty::LoadReaderSettings();
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->Entry, tty::kEntryReaderID);

  NoTtys src;
  // No missing-port set is passed here, so a missing listed port would be reported on every call.
  tty::manager readers([&] { return tty::ListReaderPorts(src, settings->Ports); });
  auto list = readers.Devices();
  ASSERT_TRUE(list) << list.error().Text();
  // Expects two readers: the USB tty from NoTtys first, then the configured pseudo-terminal.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->ID(), tty::ReaderID("/dev/ttyACM7"));
  auto reader = (*list)[1];
  EXPECT_EQ(reader->ID(), tty::ReaderID(pty.Name()));

  ASSERT_FALSE(reader->Open());
  tty::testing::CaptureDriver driver(pty, reader);
  auto capture = driver.Start();
  pty.Send("ABC\r\n");
  auto images = driver.Finish(capture);
  ASSERT_TRUE(images) << images.error().Text();
  ASSERT_EQ(images->size(), 1u);
  // The line terminator sent with the data is not part of the captured image.
  EXPECT_EQ((*images)[0].data(), "ABC");
  EXPECT_FALSE(reader->Close());
}

TEST_F(ConfiguredTest, ProcessManagerTakesTheListedPort) {
  Pty pty;
  configure("[readers]\nports = ['" + pty.Name() + "', '" + (dir_ / "missing").string() + "']\n");
  // New keeps its manager in a static, so it may come from an earlier test. Settings are reloaded
  // at every enumeration, so the ports merged by configure are seen anyway.
  auto* readers = tty::New();
  EXPECT_EQ(readers, tty::New());
  auto list = readers->Devices();
  ASSERT_TRUE(list) << list.error().Text();
  // Whatever USB ports this machine has come first; the listed one is there under its identity.
  auto it = std::find_if(list->begin(), list->end(), [&](const devices::DevicePtr& d) {
    return d->ID() == tty::ReaderID(pty.Name());
  });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it + 1, list->end()) << "the listed port comes last";
  EXPECT_EQ(readers->Count(), static_cast<int>(list->size()));

  bool warned = false;
  for (const auto& e : logs.capture->Entries())
    warned |=
        e.level == platform::log::Level::Warn && e.Field("port") == (dir_ / "missing").string();
  EXPECT_TRUE(warned);
}

}  // namespace
