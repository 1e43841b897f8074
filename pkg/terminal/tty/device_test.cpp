/*
 * Drives a serial reader device against a pseudo-terminal. Bytes the test writes come back from
 * Capture as codes, one per line, each wrapped as a single image with no format and size zero
 * whose data is the code. The fixture opens the reader in SetUp and hands it to a CaptureDriver.
 * The driver starts a capture on another task, sends chunks and waits until each is taken, so
 * chunk boundaries reach the line splitter as written. Other tests cover opening and closing,
 * unplugged and missing ports, overlong lines, and the one debug entry each operation logs.
 */
#include "pkg/terminal/tty/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pkg/terminal/tty/capture_linux_test.h"
#include "pkg/terminal/tty/identity.h"
#include "pkg/terminal/tty/lines.h"
#include "pkg/terminal/tty/port_details_test.h"
#include "platform/serial/errors.h"
#include "platform/serial/testing/pty.h"
#include "tests/support/log_capture.h"

namespace {

namespace tty = terminal::tty;
namespace errors = platform::errors;
namespace serial = platform::serial;
namespace model = Quorix::model;
namespace devices = Quorix::devices;
namespace log = platform::log;
using serial::testing::Pty;
using testsupport::Logged;
using namespace std::chrono_literals;

using tty::testing::CaptureResult;
using tty::testing::Eventually;
using tty::testing::UsbPort;

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader = std::make_shared<tty::device>(UsbPort(pty.Name()));
    // The reader is open before every test; a test that needs it closed closes it itself.
    ASSERT_FALSE(reader->Open());
    driver = std::make_unique<tty::testing::CaptureDriver>(pty, reader);
  }

  std::future<CaptureResult> startCapture() { return driver->Start(); }
  void sendAndWaitTaken(std::string_view bytes) { driver->SendAndWaitTaken(bytes); }
  CaptureResult finish(std::future<CaptureResult>& f) { return driver->Finish(f); }

  // Flattens a capture to one string so tables can compare it: the error text, an image count
  // other than one, or the code itself.
  static std::string line(const CaptureResult& r) {
    if (!r) return "error: " + r.error().Text();
    if (r->size() != 1) return "images: " + std::to_string(r->size());
    EXPECT_EQ((*r)[0].format(), model::IMAGE_FORMAT_INVALID);
    EXPECT_EQ((*r)[0].size(), 0u);
    return (*r)[0].data();
  }

  // Only Error-level entries count, so the debug entry each operation writes never shows up here.
  std::vector<Logged> errorEntries() {
    std::vector<Logged> out;
    for (auto& e : logs.capture->Entries())
      if (e.level == log::Level::Error) out.push_back(e);
    return out;
  }

  testsupport::ScopedLogCapture logs;
  Pty pty;
  std::shared_ptr<tty::device> reader;
  std::unique_ptr<tty::testing::CaptureDriver> driver;
};

// What a reader sends during each capture, chunk by chunk, and the code that capture gives. A
// capture with no chunks is served from a line that came with the code before.
struct CaptureStep {
  std::vector<std::string> chunks;
  std::string code;
};
// Each row runs its captures in order on one reader, so what one capture leaves behind is seen by
// the next.
const struct {
  const char* what;
  std::vector<CaptureStep> captures;
} kLineTable[] = {
    {"CR LF", {{{"ABC\r\n"}, "ABC"}}},
    {"LF", {{{"ABC\n"}, "ABC"}}},
    {"CR", {{{"ABC\r"}, "ABC"}}},
    {"blank lines are no codes", {{{"\r\n", "\r", "\n", "A\n"}, "A"}}},
    {"CR and LF in two reads", {{{"\r", "\n", "C\r\n"}, "C"}}},
    {"CR and LF split over two captures", {{{"A\r"}, "A"}, {{"\n", "B\n"}, "B"}}},
    {"two codes in one read", {{{"ALLOWED-1\nX2\n"}, "ALLOWED-1"}, {{}, "X2"}}},
    {"every line end in one read", {{{"A\r\n\r\nB\rC\n"}, "A"}, {{}, "B"}, {{}, "C"}}},
    {"an unfinished line is dropped at the next capture", {{{"A\nB"}, "A"}, {{"C\n"}, "C"}}},
};

TEST_F(DeviceTest, LinesToCodes) {
  for (const auto& c : kLineTable) {
    SCOPED_TRACE(c.what);
    for (const auto& step : c.captures) {
      std::future<CaptureResult> f;
      // With nothing to send, the capture must return a line the previous read already held,
      // without waiting for input.
      if (step.chunks.empty()) {
        f = std::async(std::launch::async, [this] { return reader->Capture(); });
      } else {
        f = startCapture();
        // Every chunk but the last is sent and waited for on its own, so each arrives in a
        // separate read; the last is sent plainly and finish waits for the code.
        for (std::size_t i = 0; i + 1 < step.chunks.size(); ++i) sendAndWaitTaken(step.chunks[i]);
        pty.Send(step.chunks.back());
      }
      EXPECT_EQ(line(finish(f)), step.code);
    }
  }
  // Blank lines and split line ends must never be logged as failures.
  EXPECT_TRUE(errorEntries().empty());
}

TEST_F(DeviceTest, CodeInPieces) {
  auto f = startCapture();
  // The first piece is taken on its own before the rest comes.
  sendAndWaitTaken("AB");
  pty.Send("C\r\n");
  EXPECT_EQ(line(finish(f)), "ABC");
}

TEST_F(DeviceTest, ReadingDropsWhatCameBeforeTheCapture) {
  pty.Send("OLD\r\n");
  // Waits until the 5 bytes of "OLD\r\n" are queued, so they are certainly there to be dropped
  // when the capture starts.
  ASSERT_TRUE(pty.WaitQueued(5));
  auto f = startCapture();
  pty.Send("NEW\r\n");
  EXPECT_EQ(line(finish(f)), "NEW");
}

TEST_F(DeviceTest, CaptureOpensAClosedDevice) {
  ASSERT_FALSE(reader->Close());
  EXPECT_FALSE(reader->Connected());
  auto f = startCapture();
  // The port is expected to be open as soon as startCapture returns, before any byte is sent.
  EXPECT_TRUE(reader->Connected());
  pty.Send("XYZ\r\n");
  EXPECT_EQ(line(finish(f)), "XYZ");
  EXPECT_TRUE(reader->Connected());
}

TEST_F(DeviceTest, CloseFromAnotherTaskEndsAWaitingCapture) {
  auto f = startCapture();
  sendAndWaitTaken("AB");
  // The close comes from this task while the capture is blocked in a read that already holds "AB".
  ASSERT_FALSE(reader->Close());
  EXPECT_FALSE(reader->Connected());
  // The waiting read fails as closed: the capture fails, and what came before is no code.
  EXPECT_EQ(line(finish(f)), "error: could not read: Port has been closed");
  // The failed read is logged once at Error level, with the port's own error text, the reader's ID
  // and an empty message.
  auto errs = errorEntries();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Field("error"), "Port has been closed");
  EXPECT_EQ(errs[0].Field("uid"), reader->ID());
  EXPECT_EQ(errs[0].message, "");
  EXPECT_FALSE(reader->Connected());

  // The next capture reopens the port and starts a new line.
  auto again = startCapture();
  EXPECT_TRUE(reader->Connected());
  pty.Send("CD\n");
  EXPECT_EQ(line(finish(again)), "CD");
}

TEST_F(DeviceTest, UnpluggedReader) {
  auto f = startCapture();
  // A scan cut off by the reader going away.
  sendAndWaitTaken("ALLOWED-1");
  // Removes the terminal device itself, so the waiting read fails as closed and the reader closes
  // its port.
  pty.CloseDevice();
  auto r = finish(f);
  ASSERT_FALSE(r) << "a cut-off scan was taken for a code: " << line(r);
  EXPECT_TRUE(r.error().Text().starts_with("could not read: ")) << r.error().Text();
  EXPECT_TRUE(serial::HasCode(r.error(), serial::ErrorCode::PortClosed)) << r.error().Text();
  EXPECT_FALSE(reader->Connected());
  auto errs = errorEntries();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].Field("error").find("Port has been closed"), std::string::npos)
      << errs[0].Field("error");

  // While the reader is gone each capture fails at once, and keeps failing the same way.
  for (int i = 0; i < 3; ++i) {
    auto r = reader->Capture();
    ASSERT_FALSE(r);
    // The open failure is wrapped twice, by the open and by the capture, and keeps its
    // PortNotFound code.
    EXPECT_EQ(r.error().Text(), "could not capture: could not open port: Serial port not found");
    EXPECT_TRUE(serial::HasCode(r.error(), serial::ErrorCode::PortNotFound));
    EXPECT_FALSE(reader->Connected());
  }
}

TEST_F(DeviceTest, OverlongLineIsDroppedAndACloseBetweenReadsCancels) {
  // The drop is reported between two reads of the line: close the device there, from this task,
  // while the capture is held inside the entry.
  std::promise<void> dropped, closed;
  auto closedF = closed.get_future().share();
  // The hook runs on the capture's task inside the drop report: it signals the test, then holds
  // that task until the device is closed.
  logs.capture->onEntry = [&](const Logged& e) {
    if (e.level == log::Level::Error && e.message == "line dropped") {
      dropped.set_value();
      closedF.wait();
    }
  };
  auto f = startCapture();
  // kMaxLine + 1 bytes is one more than the 65536-byte cap, with no line end; sending from its own
  // thread leaves this task free to wait for the drop.
  std::thread sender([&] { pty.Send(std::string(tty::kMaxLine + 1, 'x')); });
  ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
  // The close lands while the capture is held, so when it resumes it finds the source disconnected
  // before its next read and gives up with ErrCaptureCancelled.
  EXPECT_FALSE(reader->Close());
  closed.set_value();
  auto r = finish(f);
  sender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not read: capture cancelled");
  EXPECT_TRUE(errors::Is(r.error(), tty::ErrCaptureCancelled));

  // Only the drop is logged as an error; the cancellation is not.
  auto errs = errorEntries();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Field("error"), "line longer than 65536 bytes");
  EXPECT_EQ(errs[0].Field("port"), pty.Name());
}

TEST_F(DeviceTest, OverlongLineThenACode) {
  auto f = startCapture();
  // The last byte takes the line past the cap: once that is reported, nothing is on its way.
  std::thread sender([&] { pty.Send(std::string(tty::kMaxLine + 1, 'x')); });
  // Polls until the drop is logged, then joins the sender so no more x bytes are left to arrive.
  ASSERT_TRUE(Eventually([&] { return !errorEntries().empty(); }));
  sender.join();
  // The rest of the long line goes with it; the next line is the code.
  sendAndWaitTaken("more\r\n");
  pty.Send("CODE\r\n");
  EXPECT_EQ(line(finish(f)), "CODE");
  // The rest of the long line raised no second drop.
  EXPECT_EQ(errorEntries().size(), 1u);
}

TEST(DeviceOpenTest, OpenAndCloseStates) {
  testsupport::ScopedLogCapture logs;
  Pty pty;
  tty::device reader(UsbPort(pty.Name()));
  EXPECT_FALSE(reader.Close()) << "closing an unopened device";
  EXPECT_FALSE(reader.Open());
  EXPECT_FALSE(reader.Open()) << "opening twice";
  EXPECT_TRUE(reader.Connected());

  // A second reader on the same line finds it taken.
  tty::device other(UsbPort(pty.Name()));
  // The first reader still holds the port, so a second open of the same name fails as busy and
  // leaves that device closed.
  auto err = other.Open();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "could not open port: Serial port busy");
  EXPECT_FALSE(other.Connected());

  EXPECT_FALSE(reader.Close());
  EXPECT_FALSE(reader.Connected());
  // Closing an already closed reader is no error either.
  EXPECT_FALSE(reader.Close());
  EXPECT_FALSE(other.Open()) << "the line is free again";
}

TEST(DeviceOpenTest, MissingPort) {
  testsupport::ScopedLogCapture logs;
  // A path with no device behind it: Capture tries to open first and fails with that open error
  // wrapped.
  tty::device reader(UsbPort("/dev/ttyOSTREL-missing"));
  auto r = reader.Capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not capture: could not open port: Serial port not found");
  EXPECT_FALSE(reader.Connected());
}

TEST(DeviceDescribeTest, EveryOperationLogsItselfWithTheReaderFields) {
  testsupport::ScopedLogCapture logs;
  Pty pty;
  auto port = UsbPort(pty.Name());
  tty::device reader(port);
  // The uid field must equal the name-derived ID that ReaderID gives for the port name.
  const std::string uid = tty::ReaderID(pty.Name());

  struct Op {
    const char* name;
    std::function<errors::Error()> call;
    errors::Error want;  // empty: success
  };
  // Reduces a Result to its error, or to an empty Error on success, so every operation fits one Op
  // shape.
  auto ok = [](auto r) { return r ? errors::Error() : r.error(); };
  // Operations run in this order on one reader, so State, Description and Capabilities are checked
  // after Open, and Close comes last.
  const Op ops[] = {
      {"ID", [&] { return reader.ID() == uid ? errors::Error() : errors::New("wrong ID"); }, {}},
      {"Open", [&] { return reader.Open(); }, {}},
      {"State",
       [&] {
         auto s = reader.State();
         if (!s) return s.error();
         return *s == model::STATE_READY ? errors::Error() : errors::New("not ready");
       },
       {}},
      {"Description", [&] { return ok(reader.Description()); }, {}},
      {"Capabilities",
       [&] {
         auto c = reader.Capabilities();
         if (!c) return c.error();
         model::Capabilities want;
         want.set_can_capture(true);
         return c->SerializeAsString() == want.SerializeAsString() ? errors::Error()
                                                                   : errors::New("capabilities");
       },
       {}},
      {"Cancel", [&] { return reader.Cancel(); }, {}},
      {"GetTemplate", [&] { return ok(reader.GetTemplate()); }, devices::ErrNotSupported},
      {"StartStream", [&] { return reader.StartStream(); }, devices::ErrNotImplemented},
      {"StreamImage", [&] { return reader.StreamImage(); }, devices::ErrNotImplemented},
      {"StopStream", [&] { return reader.StopStream(); }, devices::ErrNotImplemented},
      {"Reset", [&] { return reader.Reset(); }, devices::ErrNotImplemented},
      {"LedConfig", [&] { return reader.LedConfig(); }, devices::ErrNotImplemented},
      {"LedControl", [&] { return reader.LedControl(); }, devices::ErrNotImplemented},
      {"Close", [&] { return reader.Close(); }, {}},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // Clearing before each call ties the single expected entry to that operation.
    logs.capture->Clear();
    auto err = op.call();
    if (op.want) {
      EXPECT_TRUE(errors::Is(err, op.want)) << (err ? err.Text() : "no error");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    auto entries = logs.capture->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Debug);
    EXPECT_EQ(entries[0].message, "");
    // Pairs compare in order, so the fields must appear as device, uid, port, serial, operation.
    const std::vector<std::pair<std::string, std::string>> want = {{"device", "serial"},
                                                                   {"uid", uid},
                                                                   {"port", pty.Name()},
                                                                   {"serial", "SN-0001"},
                                                                   {"operation", op.name}};
    EXPECT_EQ(entries[0].Pairs(), want);
  }
}

TEST_F(DeviceTest, StateIsReadyDuringACapture) {
  auto f = startCapture();
  // A failed TryLock shows the capture is running and holds the device lock while it waits for
  // input.
  EXPECT_FALSE(reader->TryLock()) << "the capture holds the device lock";
  // State must still answer while that lock is held.
  auto s = reader->State();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, model::STATE_READY);
  pty.Send("A\n");
  EXPECT_EQ(line(finish(f)), "A");
  // Once the capture ends the lock is free; this TryLock takes it, so it must be released.
  EXPECT_TRUE(reader->TryLock());
  reader->Unlock();
}

}  // namespace
