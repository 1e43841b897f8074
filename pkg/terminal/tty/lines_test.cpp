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

namespace {

namespace tty = terminal::tty;
namespace errors = platform::errors;
namespace serial = platform::serial;
using namespace std::chrono_literals;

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

// Asks for want codes; an error ends the list with "error: <text>".
std::vector<std::string> codes(tty::LineReader& lines, Script& src, std::size_t want) {
  std::vector<std::string> out;
  while (out.size() < want) {
    auto code = lines.Next(src);
    if (!code) {
      out.push_back("error: " + code.error().Text());
      break;
    }
    out.push_back(*code);
  }
  return out;
}

TEST(LineReaderTest, ChunkSequencesToCodes) {
  struct Case {
    const char* what;
    std::vector<Script::Step> steps;
    std::vector<std::string> codes;
    int resets;  // one per code that had to be read for
  } cases[] = {
      {"CR LF", {{"ABC\r\n"}}, {"ABC"}, 1},
      {"LF", {{"ABC\n"}}, {"ABC"}, 1},
      {"CR", {{"ABC\r"}}, {"ABC"}, 1},
      {"pieces", {{"AB"}, {"C"}, {"\r\n"}}, {"ABC"}, 1},
      {"a bare CR LF is no code", {{"\r\n"}, {"A\n"}}, {"A"}, 1},
      {"a lone CR is no code", {{"\r"}, {"A\r"}}, {"A"}, 1},
      {"lone LFs are no code", {{"\n"}, {"\n\n"}, {"A\n"}}, {"A"}, 1},
      {"CR and LF in two reads end one line", {{"A\r"}, {"\n"}, {"B\r\n"}}, {"A", "B"}, 2},
      {"CR and LF in two reads before a code", {{"\r"}, {"\nA\r"}}, {"A"}, 1},
      {"two codes in one read", {{"ALLOWED-1\nX2\n"}}, {"ALLOWED-1", "X2"}, 1},
      {"every line end in one read", {{"A\r\n\r\nB\rC\n\n"}}, {"A", "B", "C"}, 1},
      {"a line end inside a chunk", {{"A\nB"}, {"C"}, {"\n"}}, {"A", "C"}, 2},
      // What was left of a chunk is dropped with what came while the code before was served.
      {"an unfinished line after a code", {{"A\nB"}, {"C\n"}, {"D\n"}}, {"A", "C", "D"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script src(c.steps);
    tty::LineReader lines;
    EXPECT_EQ(codes(lines, src, c.codes.size()), c.codes);
    EXPECT_EQ(src.resets, c.resets);
    EXPECT_EQ(src.Left(), 0u);
    EXPECT_TRUE(src.failures.empty());
  }
}

// A line only counts once its end has come: a read that fails or gives nothing throws away what
// came before it, and the next code starts afresh.
TEST(LineReaderTest, AFailedReadDropsTheUnfinishedLine) {
  const auto closed = serial::NewPortError(serial::ErrorCode::PortClosed);
  const auto other = errors::New("Input/output error");
  struct Case {
    const char* what;
    std::vector<Script::Step> steps;
    errors::Error want;  // the read's own failure
    int closes;
  } cases[] = {
      {"failure after bytes", {{"ALLOWED-1"}, {"", other}}, other, 0},
      {"failure before bytes", {{"", other}}, other, 0},
      {"failure after a line end", {{"\r\n"}, {"", other}}, other, 0},
      {"closed under the read", {{"AB"}, {"", closed}}, closed, 1},
      {"closed wrapped", {{"", errors::Wrap("read", closed)}}, closed, 1},
      {"nothing delivered", {{"ABC"}, {""}}, tty::ErrEndOfInput, 0},
      {"nothing delivered at once", {{""}}, tty::ErrEndOfInput, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto steps = c.steps;
    steps.push_back({"NEXT\n"});
    Script src(steps);
    tty::LineReader lines;
    auto code = lines.Next(src);
    ASSERT_FALSE(code) << *code;
    EXPECT_TRUE(errors::Is(code.error(), c.want)) << code.error().Text();
    ASSERT_EQ(src.failures.size(), 1u);
    EXPECT_EQ(src.failures[0].Text(), code.error().Text());
    EXPECT_EQ(src.closes, c.closes);
    EXPECT_EQ(src.connected, c.closes == 0);

    // The next code is the next whole line, never the fragment before the failure.
    src.connected = true;
    auto next = lines.Next(src);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, "NEXT");
    EXPECT_EQ(src.Left(), 0u);
  }
}

TEST(LineReaderTest, FailuresOfTheLine) {
  {
    auto cause = errors::New("Input/output error");
    Script src({}, cause);
    tty::LineReader lines;
    auto line = lines.Next(src);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Text(), "could not reset input buffer: Input/output error");
    EXPECT_TRUE(errors::Is(line.error(), cause));
    EXPECT_EQ(src.reads, 0);
  }
  {
    // Closed between two reads of one line; the fragment does not survive a reopen.
    Script src({{"AB", {}, true}, {"C\n"}});
    tty::LineReader lines;
    auto line = lines.Next(src);
    ASSERT_FALSE(line);
    EXPECT_TRUE(errors::Is(line.error(), tty::ErrCaptureCancelled));
    EXPECT_EQ(line.error().Text(), "capture cancelled");
    EXPECT_EQ(src.reads, 1);
    src.connected = true;
    EXPECT_EQ(codes(lines, src, 1), std::vector<std::string>{"C"});
  }
  {
    Script src({});
    src.connected = false;
    tty::LineReader lines;
    auto line = lines.Next(src);
    ASSERT_FALSE(line);
    EXPECT_TRUE(errors::Is(line.error(), tty::ErrCaptureCancelled));
    EXPECT_EQ(src.reads, 0);
  }
  {
    // Lines already in hand are given without a read, even with the source closed meanwhile.
    Script src({{"A\nB\n"}});
    tty::LineReader lines;
    EXPECT_EQ(codes(lines, src, 1), std::vector<std::string>{"A"});
    EXPECT_EQ(codes(lines, src, 1), std::vector<std::string>{"B"});
    // Discard forgets them, as a reopened port does.
    Script again({{"A\nB\n"}, {"C\n"}});
    EXPECT_EQ(codes(lines, again, 1), std::vector<std::string>{"A"});
    lines.Discard();
    EXPECT_EQ(codes(lines, again, 1), std::vector<std::string>{"C"});
    EXPECT_EQ(again.resets, 2);
  }
}

TEST(LineReaderTest, OverlongLinesAreDropped) {
  struct Case {
    const char* what;
    std::vector<Script::Step> steps;
    std::vector<std::string> codes;
    std::size_t dropped;
  } cases[] = {
      {"at the cap", {{"01234567\n"}}, {"01234567"}, 0},
      {"past the cap, ended later",
       {{"01234"}, {"56789"}, {"abc\nde"}, {"f\r\n"}, {"OK\n"}},
       {"def", "OK"},
       1},
      {"past the cap in one chunk", {{"012345678\n"}, {"OK\r\n"}}, {"OK"}, 1},
      {"two in a row", {{"0123456789"}, {"\n"}, {"abcdefghij\r"}, {"OK\n"}}, {"OK"}, 2},
      {"a long one between two codes", {{"A\n0123456789\nB\n"}}, {"A", "B"}, 1},
      {"failure while dropping", {{"0123456789"}, {"", errors::New("x")}}, {"error: x"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script src(c.steps);
    tty::LineReader lines(8);
    EXPECT_EQ(codes(lines, src, c.codes.size()), c.codes);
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
  tty::LineReader lines;
  EXPECT_EQ(codes(lines, big, 1), std::vector<std::string>{"CODE"});
  EXPECT_EQ(big.dropped, std::vector<std::size_t>{tty::kMaxLine});
}

}  // namespace
