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
#include "platform/serial/testpty.h"

namespace {

namespace tty = terminal::tty;
namespace errors = platform::errors;
namespace serial = platform::serial;
using serial::testing::Pty;
using namespace std::chrono_literals;

// Line trimming when the chunk shown is the whole of what arrived.
struct TrimCase {
  std::string received;
  std::string line;
};
const TrimCase kTrimTable[] = {
    {"ABC\r\n", "ABC"},   {"ABC\n", "ABC"},   {"ABC\r", "ABC"}, {"A\r\n", "A"},
    {"A\n", "A"},         {"\n", ""},         {"\r\n", "\r"},   {"\r", ""},
    {"AB\n\n\n", "AB\n"}, {"A\nB\n", "A\nB"}, {"\r\r", "\r"},   {"\n\r\n", "\n"},
};

TEST(TrimLineTest, Table) {
  for (const auto& c : kTrimTable) {
    ASSERT_TRUE(tty::EndsLine(c.received));
    EXPECT_EQ(tty::TrimLine(c.received), c.line) << testing::PrintToString(c.received);
  }
  for (std::string_view open : {"", "ABC", "A\nB", "\rA"}) EXPECT_FALSE(tty::EndsLine(open));
}

// Plays back chunks and failures; records what the line reader asked of it.
class Script : public tty::LineSource {
 public:
  struct Step {
    Step(std::string b, errors::Error e = {}, bool d = false)
        : bytes(std::move(b)), err(std::move(e)), disconnectAfter(d) {}
    std::string bytes;
    errors::Error err;     // the read fails with this instead
    bool disconnectAfter;  // the device is closed once this read has given its bytes
  };
  explicit Script(std::vector<Step> steps, errors::Error resetErr = {})
      : steps_(steps.begin(), steps.end()), resetErr_(std::move(resetErr)) {}

  errors::Error ResetInputBuffer() override {
    ++resets;
    return resetErr_;
  }
  bool Connected() override { return connected; }
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    EXPECT_EQ(buf.size(), tty::kReadBufferSize);
    ++reads;
    if (steps_.empty()) {
      ADD_FAILURE() << "read past the end of the script";
      return errors::Fail(errors::New("script ended"));
    }
    Step s = steps_.front();
    steps_.pop_front();
    if (s.disconnectAfter) connected = false;
    if (s.err) return errors::Fail(s.err);
    std::copy(s.bytes.begin(), s.bytes.end(), buf.begin());
    return s.bytes.size();
  }
  void ReadFailed(const errors::Error& err) override { failures.push_back(err); }
  void Close() override {
    ++closes;
    connected = false;
  }
  void LineDropped(std::size_t cap) override { dropped.push_back(cap); }

  std::size_t Left() const { return steps_.size(); }

  bool connected = true;
  int resets = 0, reads = 0, closes = 0;
  std::vector<errors::Error> failures;
  std::vector<std::size_t> dropped;

 private:
  std::deque<Step> steps_;
  errors::Error resetErr_;
};

TEST(ReadLineTest, TrimmingTableAsSingleChunks) {
  for (const auto& c : kTrimTable) {
    Script src({Script::Step(c.received)});
    auto line = tty::ReadLine(src);
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, c.line) << testing::PrintToString(c.received);
    EXPECT_EQ(src.resets, 1);
    EXPECT_EQ(src.reads, 1);
  }
}

TEST(ReadLineTest, ChunkSequences) {
  const auto closed = serial::NewPortError(serial::ErrorCode::PortClosed);
  const auto other = errors::New("Input/output error");
  struct Case {
    const char* what;
    std::vector<Script::Step> steps;
    std::string line;
    int failures;
    int closes;
  } cases[] = {
      {"pieces", {{"AB"}, {"C\r\n"}}, "ABC", 0, 0},
      {"line end only at the end counts", {{"A\nB"}, {"C"}, {"\n"}}, "A\nBC", 0, 0},
      {"nothing delivered", {{"ABC"}, {""}}, "ABC", 0, 0},
      {"nothing delivered at once", {{""}}, "", 0, 0},
      {"failure after bytes", {{"AB"}, {"", other}}, "AB", 1, 0},
      {"failure before bytes", {{"", other}}, "", 1, 0},
      {"closed under the read", {{"AB"}, {"", closed}}, "AB", 1, 1},
      {"closed wrapped", {{"", errors::Wrap("read", closed)}}, "", 1, 1},
      {"line end split from the data", {{"ABC\r"}}, "ABC", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script src(c.steps);
    auto line = tty::ReadLine(src);
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(static_cast<int>(src.failures.size()), c.failures);
    EXPECT_EQ(src.closes, c.closes);
    EXPECT_EQ(src.connected, c.closes == 0);
    EXPECT_EQ(src.Left(), 0u);
  }
}

TEST(ReadLineTest, FailuresOfTheLine) {
  {
    auto cause = errors::New("Input/output error");
    Script src({}, cause);
    auto line = tty::ReadLine(src);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Text(), "could not reset input buffer: Input/output error");
    EXPECT_TRUE(errors::Is(line.error(), cause));
    EXPECT_EQ(src.reads, 0);
  }
  {
    // Closed between two reads of one line.
    Script src({{"AB", {}, true}});
    auto line = tty::ReadLine(src);
    ASSERT_FALSE(line);
    EXPECT_TRUE(errors::Is(line.error(), tty::ErrCaptureCancelled));
    EXPECT_EQ(line.error().Text(), "capture cancelled");
    EXPECT_EQ(src.reads, 1);
  }
  {
    Script src({});
    src.connected = false;
    auto line = tty::ReadLine(src);
    ASSERT_FALSE(line);
    EXPECT_TRUE(errors::Is(line.error(), tty::ErrCaptureCancelled));
    EXPECT_EQ(src.reads, 0);
  }
}

TEST(ReadLineTest, OverlongLinesAreDropped) {
  struct Case {
    const char* what;
    std::vector<Script::Step> steps;
    std::string line;
    std::size_t dropped;
  } cases[] = {
      {"at the cap", {{"0123456\n"}}, "0123456", 0},
      {"past the cap, ended later",
       {{"01234"}, {"56789"}, {"abc\nde"}, {"f\r\n"}, {"OK\n"}},
       "OK",
       1},
      {"past the cap in one chunk", {{"0123456789\n"}, {"OK\r\n"}}, "OK", 1},
      {"two in a row", {{"0123456789"}, {"\n"}, {"abcdefghij\r"}, {"OK\n"}}, "OK", 2},
      {"failure while dropping", {{"0123456789"}, {"", errors::New("x")}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script src(c.steps);
    auto line = tty::ReadLine(src, 8);
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(src.dropped.size(), c.dropped);
    for (auto cap : src.dropped) EXPECT_EQ(cap, 8u);
    EXPECT_EQ(src.Left(), 0u);
  }
  // The real cap: one byte more than 64 KiB without a line end is dropped.
  std::vector<Script::Step> steps;
  for (int i = 0; i < 6; ++i) steps.push_back({std::string(tty::kReadBufferSize, 'x')});
  steps.push_back({std::string(tty::kMaxLine - 6 * tty::kReadBufferSize + 1, 'y')});
  steps.push_back({"tail\n"});
  steps.push_back({"CODE\r\n"});
  Script big(steps);
  auto line = tty::ReadLine(big);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "CODE");
  EXPECT_EQ(big.dropped, std::vector<std::size_t>{tty::kMaxLine});
}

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
    port_.Close();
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
    auto p = serial::Open(pty.Name());
    ASSERT_TRUE(p) << p.error().Text();
    port = std::move(*p);
    lines = std::make_unique<PortLines>(*port);
  }
  // Starts a line read on another task and waits until it has dropped pending input.
  std::future<errors::Result<std::string>> start() {
    auto reset = lines->ResetDone();
    auto f = std::async(std::launch::async, [this] { return tty::ReadLine(*lines); });
    EXPECT_EQ(reset.wait_for(10s), std::future_status::ready);
    return f;
  }
  // The line, or a failure when the read did not end.
  errors::Result<std::string> finish(std::future<errors::Result<std::string>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      pty.CloseDevice();  // so that the task ends
      f.wait();
      return errors::Fail(errors::New("line read never ended"));
    }
    return f.get();
  }

  Pty pty;
  std::unique_ptr<serial::Port> port;
  std::unique_ptr<PortLines> lines;
};

TEST_F(PtyLineTest, TrimmingTable) {
  for (const auto& c : kTrimTable) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    lines = std::make_unique<PortLines>(*port);
    auto f = start();
    pty.Send(c.received);
    auto line = finish(f);
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, c.line);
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
  pty.Send("OLD\r\n");
  ASSERT_TRUE(pty.WaitQueued(5));
  auto f = start();
  pty.Send("NEW\r\n");
  auto line = finish(f);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "NEW");
}

TEST_F(PtyLineTest, UnplugAfterSomeBytesKeepsThem) {
  auto f = start();
  pty.Send("AB");
  ASSERT_TRUE(lines->WaitChunks(1));
  pty.CloseDevice();
  auto line = finish(f);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "AB");
  ASSERT_EQ(lines->failures.size(), 1u);
  EXPECT_TRUE(serial::HasCode(lines->failures[0], serial::ErrorCode::PortClosed));
  EXPECT_FALSE(lines->Connected());
}

TEST_F(PtyLineTest, CloseFromAnotherTaskEndsTheRead) {
  auto f = start();
  std::this_thread::sleep_for(20ms);
  lines->Close();
  auto line = finish(f);
  // Either the waiting read was interrupted (an empty line, the failure reported) or the close
  // came before it started (cancelled): never a read that goes on waiting.
  if (line) {
    EXPECT_EQ(*line, "");
    ASSERT_EQ(lines->failures.size(), 1u);
    EXPECT_EQ(lines->failures[0].Text(), "Port has been closed");
  } else {
    EXPECT_TRUE(errors::Is(line.error(), tty::ErrCaptureCancelled)) << line.error().Text();
  }
  EXPECT_FALSE(lines->Connected());
}

}  // namespace
