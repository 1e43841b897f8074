#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/json/decoder.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"

namespace {

namespace log = platform::log;
using Kind = log::Field::Kind;

// 2023-06-02T10:49:24.123Z
constexpr std::int64_t kT = 1685702964LL * 1000000000 + 123456789;

log::Entry entry(log::Level level, std::vector<log::Field> fields, std::string_view msg,
                 int offset = 7200) {
  log::Entry e;
  e.level = level;
  e.timeNs = kT;
  e.utcOffset = offset;
  e.file = "root.cpp";
  e.line = 42;
  e.task = 1;
  e.fields = std::move(fields);
  e.message = msg;
  return e;
}

std::string json(const log::Entry& e) {
  std::string s;
  log::FormatJSON(e, s);
  return s;
}

std::string console(const log::Entry& e, bool colour) {
  std::string s;
  log::FormatConsole(e, colour, s);
  return s;
}

TEST(FormatJSON, KeyOrderAndValueKinds) {
  auto e = entry(log::Level::Info,
                 {{Kind::Text, "method", "GET"},
                  {Kind::Int, "status", {}, -17},
                  {Kind::Bool, "ok", {}, 1},
                  {Kind::Duration, "duration", {}, 1500000},
                  {Kind::Error, "error", "boom"}},
                 "Ping");
  EXPECT_EQ(json(e),
            "{\"time\":\"2023-06-02T12:49:24.123+02:00\",\"level\":\"info\","
            "\"caller\":\"root.cpp:42\",\"task\":1,\"method\":\"GET\",\"status\":-17,\"ok\":true,"
            "\"duration\":1.500000,\"error\":\"boom\",\"message\":\"Ping\"}\n");
}

TEST(FormatJSON, AbsentErrorIsNullAndEmptyMessageHasNoKey) {
  auto e = entry(log::Level::Fatal, {{Kind::NullError, "error"}}, "");
  EXPECT_EQ(json(e),
            "{\"time\":\"2023-06-02T12:49:24.123+02:00\",\"level\":\"fatal\","
            "\"caller\":\"root.cpp:42\",\"task\":1,\"error\":null}\n");
}

TEST(FormatJSON, EntryTimeZones) {
  struct Case {
    int offset;
    std::int64_t ns;
    std::string want;
  } cases[] = {
      {0, kT, "2023-06-02T10:49:24.123Z"},
      {7200, kT, "2023-06-02T12:49:24.123+02:00"},
      {-(3 * 3600 + 30 * 60), kT, "2023-06-02T07:19:24.123-03:30"},
      {0, 1685702964LL * 1000000000, "2023-06-02T10:49:24.000Z"},
      {0, -1000000000LL + 5000000, "1969-12-31T23:59:59.005Z"},
      {3600, 1685750399LL * 1000000000 + 999999999, "2023-06-03T00:59:59.999+01:00"},
  };
  for (const auto& c : cases) {
    auto e = entry(log::Level::Debug, {}, "", c.offset);
    e.timeNs = c.ns;
    auto line = json(e);
    EXPECT_EQ(line.substr(9, c.want.size() + 1), c.want + "\"") << line;
  }
}

TEST(FormatJSON, Durations) {
  struct Case {
    std::int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0"},
      {4000000000, "4000"},
      {1500000, "1.500000"},
      {1, "0.000001"},
      {123456789, "123.456789"},
      {-1500000, "-1.500000"},
      {-500000, "-0.500000"},
      {-2000000, "-2"},
      {INT64_MIN, "-9223372036854.775808"},
  };
  for (const auto& c : cases) {
    auto line = json(entry(log::Level::Info, {{Kind::Duration, "d", {}, c.ns}}, ""));
    EXPECT_NE(line.find(",\"d\":" + c.want + "}"), std::string::npos) << c.ns << " -> " << line;
  }
}

TEST(FormatJSON, TimeFields) {
  struct Case {
    std::int64_t ns;
    int offset;
    std::string want;
  } cases[] = {
      {1685702964LL * 1000000000, 0, "2023-06-02T10:49:24Z"},
      {1685702964LL * 1000000000 + 120000000, 0, "2023-06-02T10:49:24.12Z"},
      {1685702964LL * 1000000000 + 123999999, 0, "2023-06-02T10:49:24.123Z"},
      {1685702964LL * 1000000000 + 100000000, 7200, "2023-06-02T12:49:24.1+02:00"},
      {1685702964LL * 1000000000 + 999999, -3600, "2023-06-02T09:49:24-01:00"},
  };
  for (const auto& c : cases) {
    auto line = json(entry(log::Level::Info, {{Kind::Time, "at", {}, c.ns, c.offset}}, ""));
    EXPECT_NE(line.find(",\"at\":\"" + c.want + "\"}"), std::string::npos) << line;
  }
}

TEST(FormatJSON, TextEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"it's <b>", "\"it\\u0027s \\u003cb>\""},
      {"a&b>c", "\"a&b>c\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \\ufffd\""},
  };
  for (const auto& c : cases) {
    auto line = json(entry(log::Level::Info, {{Kind::Text, "k", c.in}}, c.in));
    EXPECT_NE(line.find(",\"k\":" + c.want + ",\"message\":" + c.want + "}\n"), std::string::npos)
        << line;
  }
}

// Outside text that is not UTF-8 (a code from a serial reader, a request target) must still make
// a line that JSON readers take: each invalid byte becomes \ufffd, in keys, values, error texts and
// the message alike.
TEST(FormatJSON, TextThatIsNotUTF8) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"scanned code",
       "AB\xff\xfe"
       "CD",
       R"("AB\ufffd\ufffdCD")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated at the end", "a\xf0\x9f\x98", R"("a\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"control characters", "\x01\x1b[31m\x7f", "\"\\u0001\\u001b[31m\x7f\""},
      {"line separator kept",
       "a\xe2\x80\xa8"
       "b",
       "\"a\xe2\x80\xa8"
       "b\""},
  };
  for (const auto& c : cases) {
    auto e =
        entry(log::Level::Trace, {{Kind::Text, c.in, c.in}, {Kind::Error, "error", c.in}}, c.in, 0);
    EXPECT_EQ(json(e),
              "{\"time\":\"2023-06-02T10:49:24.123Z\",\"level\":\"trace\","
              "\"caller\":\"root.cpp:42\",\"task\":1," +
                  c.want + ":" + c.want + ",\"error\":" + c.want + ",\"message\":" + c.want + "}\n")
        << c.name;
  }
}

// The whole line read back: strictly UTF-8, one JSON object whose texts hold U+FFFD where the
// invalid bytes were.
TEST(FormatJSON, LineWithInvalidBytesReadsBack) {
  const std::string code =
      "AB\xff\xfe"
      "CD";
  const std::string replaced =
      "AB\xef\xbf\xbd\xef\xbf\xbd"
      "CD";
  auto line = json(entry(log::Level::Trace,
                         {{Kind::Text, "code", code}, {Kind::Text, "uri", "/api/\xc0\xaf"}},
                         "QR: " + code));
  ASSERT_TRUE(platform::text::Valid(line)) << line;
  auto doc = platform::json::Parse(line);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  auto root = doc->Root();
  ASSERT_TRUE(root.IsObject());
  std::map<std::string, std::string> texts;
  for (auto m : root.Members()) {
    if (m.value.IsString()) texts[std::string(m.key)] = m.value.Text();
  }
  EXPECT_EQ(texts["code"], replaced);
  EXPECT_EQ(texts["uri"], "/api/\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(texts["message"], "QR: " + replaced);
}

TEST(FormatJSON, NoCallerWhenCallersAreOff) {
  auto e = entry(log::Level::Warn, {}, "x");
  e.file = {};
  EXPECT_EQ(json(e),
            "{\"time\":\"2023-06-02T12:49:24.123+02:00\",\"level\":\"warn\",\"task\":1,"
            "\"message\":\"x\"}\n");
}

TEST(FormatConsole, ColouredLine) {
  auto e = entry(
      log::Level::Info,
      {{Kind::Text, "method", "GET"}, {Kind::Int, "n", {}, 3}, {Kind::Error, "error", "bad \"x\""}},
      "Ping");
  EXPECT_EQ(console(e, true),
            "\x1b[90m2023-06-02T12:49:24.123+02:00\x1b[0m \x1b[32mINF\x1b[0m 1 root.cpp:42 "
            "\x1b[36m>\x1b[0m \x1b[36mmethod=\x1b[90m\"GET\"\x1b[0m \x1b[36mn=\x1b[90m3\x1b[0m "
            "\x1b[31merror=\"bad \\\"x\\\"\"\x1b[0m\x1b[0m Ping\n");
}

TEST(FormatConsole, PlainErrorEntryWithoutMessage) {
  auto e = entry(log::Level::Error,
                 {{Kind::Error, "error", "unknown command \"bogus\" for \"Controller\""}}, "");
  EXPECT_EQ(console(e, false),
            "2023-06-02T12:49:24.123+02:00 ERR 1 root.cpp:42 > "
            "error=\"unknown command \\\"bogus\\\" for \\\"Controller\\\"\" \n");
}

TEST(FormatConsole, LevelLabelsAndColours) {
  struct Case {
    log::Level level;
    std::string want;
  } cases[] = {
      {log::Level::Trace, "\x1b[35mTRC"}, {log::Level::Debug, "\x1b[33mDBG"},
      {log::Level::Info, "\x1b[32mINF"},  {log::Level::Warn, "\x1b[31mWRN"},
      {log::Level::Error, "\x1b[31mERR"}, {log::Level::Fatal, "\x1b[31mFTL"},
      {log::Level::Panic, "\x1b[31mPNC"}, {log::Level::None, "\x1b[90m???"},
  };
  for (const auto& c : cases) {
    auto line = console(entry(c.level, {}, "m"), true);
    EXPECT_NE(line.find(" " + c.want + "\x1b[0m 1 "), std::string::npos) << line;
  }
}

TEST(FormatConsole, ValuesQuotedWithEscapesNumbersAsInJSON) {
  const std::string code("A\tB\x01<\xff", 6);
  auto e = entry(log::Level::Debug,
                 {{Kind::Text, "code", code},
                  {Kind::NullError, "error"},
                  {Kind::Duration, "d", {}, -1500000},
                  {Kind::Bool, "b", {}, 0}},
                 "");
  EXPECT_EQ(console(e, false),
            "2023-06-02T12:49:24.123+02:00 DBG 1 root.cpp:42 > code=\"A\\tB\\x01<\\xff\" "
            "error=null d=-1.500000 b=false \n");
}

}  // namespace
