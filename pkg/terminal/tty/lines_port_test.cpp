#include "pkg/terminal/tty/lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/errors.h"
#include "platform/serial/port.h"
#include "tests/support/pty.h"

namespace {

namespace tty = terminal::tty;
namespace errors = platform::errors;
namespace serial = platform::serial;
using testsupport::Pty;
using namespace std::chrono_literals;

// The device side over a real port, as a reader device drives it.
class PortLines : public tty::LineSource {
 public:
  explicit PortLines(serial::Port& port) : port_(port) {}
  errors::Error ResetInputBuffer() override {
    auto err = port_.ResetInputBuffer();
    reset_.set_value();
    return err;
  }
  bool Connected() override { return connected_.load(); }
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = port_.Read(buf);
    if (n) chunks_.fetch_add(1);
    return n;
  }
  void ReadFailed(const errors::Error& err) override {
    std::lock_guard lk(mu_);
    failures.push_back(err);
  }
  void Close() override {
    EXPECT_FALSE(port_.Close());
    connected_.store(false);
  }
  void LineDropped(std::size_t) override {}

  // Waits until n chunks have been read; false when they did not come within the limit.
  bool WaitChunks(int n) {
    for (auto until = std::chrono::steady_clock::now() + 10s; chunks_.load() < n;) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Resolves once pending input has been dropped: what is sent after that belongs to the line.
  std::future<void> ResetDone() { return reset_.get_future(); }

  std::mutex mu_;
  std::vector<errors::Error> failures;

 private:
  serial::Port& port_;
  std::atomic<bool> connected_{true};
  std::atomic<int> chunks_{0};
  std::promise<void> reset_;
};

class PtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pty.Name().empty()) GTEST_SKIP() << "no pseudo-terminal lines here";
    auto p = serial::Open(pty.Name());
    ASSERT_TRUE(p) << p.error().Text();
    port = std::move(*p);
    lines = std::make_unique<PortLines>(*port);
  }
  // Starts a line read on another task and waits until it has dropped pending input.
  std::future<errors::Result<std::string>> start() {
    auto reset = lines->ResetDone();
    auto f = std::async(std::launch::async, [this] { return reader.Next(*lines); });
    EXPECT_EQ(reset.wait_for(10s), std::future_status::ready);
    return f;
  }
  // The line, or a failure when the read did not end.
  errors::Result<std::string> finish(std::future<errors::Result<std::string>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      pty.Unplug();  // so that the task ends
      f.wait();
      return errors::Fail(errors::New("line read never ended"));
    }
    return f.get();
  }

  Pty pty;
  std::unique_ptr<serial::Port> port;
  std::unique_ptr<PortLines> lines;
  tty::LineReader reader;
};

TEST_F(PtyLineTest, LineEnds) {
  const struct {
    std::string received;
    std::vector<std::string> codes;
  } cases[] = {
      {"ABC\r\n", {"ABC"}},   {"ABC\n", {"ABC"}},       {"ABC\r", {"ABC"}},
      {"\r\nA\r\n", {"A"}},   {"\rA\r", {"A"}},         {"\n\nA\n", {"A"}},
      {"A\nB\n", {"A", "B"}}, {"A\r\rB\r", {"A", "B"}}, {"A\n\r\nB\r\n", {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    lines = std::make_unique<PortLines>(*port);
    auto f = start();
    pty.Send(c.received);
    std::vector<std::string> got;
    auto line = finish(f);
    ASSERT_TRUE(line) << line.error().Text();
    got.push_back(*line);
    // The rest came in the same read: given without another.
    while (got.size() < c.codes.size()) {
      auto more = reader.Next(*lines);
      ASSERT_TRUE(more) << more.error().Text();
      got.push_back(*more);
    }
    EXPECT_EQ(got, c.codes);
  }
}

TEST_F(PtyLineTest, CodeInPieces) {
  auto f = start();
  pty.Send("AB");
  // The first piece is read on its own before the rest comes.
  ASSERT_TRUE(lines->WaitChunks(1));
  pty.Send("C\r\n");
  auto line = finish(f);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "ABC");
}

TEST_F(PtyLineTest, PendingInputIsDropped) {
  ASSERT_TRUE(pty.Send("OLD\r\n", true));
  auto f = start();
  pty.Send("NEW\r\n");
  auto line = finish(f);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "NEW");
}

TEST_F(PtyLineTest, UnplugAfterSomeBytesDropsThem) {
  auto f = start();
  pty.Send("ALLOWED-1");
  ASSERT_TRUE(lines->WaitChunks(1));
  pty.Unplug();
  auto line = finish(f);
  ASSERT_FALSE(line) << "a cut-off scan was taken for a code: " << *line;
  EXPECT_TRUE(serial::HasCode(line.error(), serial::ErrorCode::PortClosed)) << line.error().Text();
  ASSERT_EQ(lines->failures.size(), 1u);
  EXPECT_TRUE(serial::HasCode(lines->failures[0], serial::ErrorCode::PortClosed));
  EXPECT_FALSE(lines->Connected());
}

TEST_F(PtyLineTest, CloseFromAnotherTaskEndsTheRead) {
  auto f = start();
  std::this_thread::sleep_for(20ms);
  lines->Close();
  auto line = finish(f);
  // Either the waiting read was interrupted (the failure reported) or the close came before it
  // started (cancelled): never a read that goes on waiting, nor an empty code.
  ASSERT_FALSE(line) << "an empty code: " << testing::PrintToString(*line);
  if (errors::Is(line.error(), tty::ErrCaptureCancelled)) {
    EXPECT_TRUE(lines->failures.empty());
  } else {
    EXPECT_EQ(line.error().Text(), "Port has been closed");
    ASSERT_EQ(lines->failures.size(), 1u);
    EXPECT_EQ(lines->failures[0].Text(), "Port has been closed");
  }
  EXPECT_FALSE(lines->Connected());
}

}  // namespace
