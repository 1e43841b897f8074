/*
 * Table-driven tests for the UTF-8 helpers and the escaping writers. They cover Decode on valid
 * and malformed input, AppendValid and Valid with one replacement per bad byte, and AppendRune
 * round trips. They also cover the peer and log JSON flavours side by side, TOML basic strings,
 * and AppendQuoted under several QuoteStyle settings. Several tests start from a non-empty prefix
 * to show that the writers append to out.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text/escape.h"
#include "platform/text/utf8.h"

namespace {

namespace text = platform::text;
using namespace std::string_literals;

TEST(Utf8, DecodeLengthAndRune) {
  struct Case {
    std::string in;
    size_t len;
    char32_t rune;
  } cases[] = {
      {"A", 1, U'A'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xf0\x9f\x98\x80 and more", 4, 0x1F600},
      // Not UTF-8: 0 whatever follows.
      {"\x80", 0, 0},              // lone continuation byte
      {"\xbf", 0, 0},              // lone continuation byte
      {"\xc3", 0, 0},              // truncated at the end
      {"\xe2\x82", 0, 0},          // truncated at the end
      {"\xf0\x9f\x98", 0, 0},      // truncated at the end
      {"\xc3(", 0, 0},             // continuation missing
      {"\xe2\x28\xa1", 0, 0},      // continuation missing
      {"\xc0\xaf", 0, 0},          // overlong /
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong U+FFFF
      {"\xed\xa0\x80", 0, 0},      // surrogate U+D800
      {"\xed\xbf\xbf", 0, 0},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0, 0},  // U+110000
      {"\xf5\x80\x80\x80", 0, 0},  // above U+10FFFF
      {"\xff", 0, 0},              // never in UTF-8
      {"\xfe", 0, 0},              // never in UTF-8
  };
  for (const auto& c : cases) {
    char32_t rune = 0;
    // The rune is compared only when a length is expected, because Decode writes it only on
    // success.
    size_t len = text::Decode(c.in, 0, &rune);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
    if (c.len != 0) {
      EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.in);
    }
  }
}

// Replacements match rejected bytes. In a surrogate sequence the lead fails on its second byte,
// and each continuation byte then fails alone, so three bytes give three replacements.
TEST(Utf8, ValidAndReplacedOnePerByte) {
  struct Case {
    std::string in, valid;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"AB\xff\xfe"
       "CD",
       "AB\xef\xbf\xbd\xef\xbf\xbd"
       "CD"},
      {"\x80x", "\xef\xbf\xbdx"},
      {"x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Only the lead byte is dropped: what follows is read again on its own.
      {"\xe2(\xc3\xa9", "\xef\xbf\xbd(\xc3\xa9"},
      {"nul\0end"s, "nul\0end"s},
  };
  for (const auto& c : cases) {
    // The '>' prefix would be lost if AppendValid overwrote out.
    std::string out = ">";
    text::AppendValid(out, c.in);
    EXPECT_EQ(out, ">" + c.valid) << testing::PrintToString(c.in);
    // Valid must be true exactly when AppendValid changed nothing.
    EXPECT_EQ(text::Valid(c.in), c.in == c.valid) << testing::PrintToString(c.in);
    // Repaired output must itself pass Valid.
    EXPECT_TRUE(text::Valid(out));
  }
}

TEST(Utf8, AppendRuneRoundTrips) {
  // The values sit on each side of every length change: 0x7F and 0x80 cross one to two bytes,
  // 0x7FF and 0x800 two to three, and 0xFFFF and 0x10000 three to four. 0x10FFFF is the largest.
  for (char32_t cp : {U'\0', U'A', char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800),
                      char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF)}) {
    std::string s;
    text::AppendRune(s, cp);
    char32_t back = 0;
    // Requiring the decoded length to equal s.size() catches both a wrong byte count and trailing
    // bytes.
    ASSERT_EQ(text::Decode(s, 0, &back), s.size()) << static_cast<unsigned>(cp);
    EXPECT_EQ(back, cp);
  }
}

// One table for both JSON flavours, so that what they share and where they part is seen at once.
TEST(JSONString, PeerAndLogRules) {
  // Only the html and line separators rows differ. Peer escapes <, > and & and both separators;
  // log escapes ' and < and leaves > and & and the separators raw. Both leave 0x7F unescaped.
  struct Case {
    const char* name;
    std::string in, peer, log;
  } cases[] = {
      {"plain", "plain text", R"("plain text")", R"("plain text")"},
      {"empty", "", R"("")", R"("")"},
      {"quotes and backslash", R"(say "hi" C:\dir)", R"("say \"hi\" C:\\dir")",
       R"("say \"hi\" C:\\dir")"},
      {"short escapes", "a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {"other controls", "\b\f\x01\x1f\x7f", "\"\\u0008\\u000c\\u0001\\u001f\x7f\"",
       "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {"nul", "nul\0end"s, R"("nul\u0000end")", R"("nul\u0000end")"},
      {"html", "it's <b>&</b>", R"("it's \u003cb\u003e\u0026\u003c/b\u003e")",
       R"("it\u0027s \u003cb>&\u003c/b>")"},
      {"valid multi-byte", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")",
       "\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9\""},
      {"scanned code",
       "AB\xff\xfe"
       "CD",
       R"("AB\ufffd\ufffdCD")", R"("AB\ufffd\ufffdCD")"},
      {"lone continuation", "x\x80y", R"("x\ufffdy")", R"("x\ufffdy")"},
      {"truncated at the end", "x\xe2\x82", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then escape", "\xff\"", R"("\ufffd\"")", R"("\ufffd\"")"},
  };
  for (const auto& c : cases) {
    std::string peer = "[", log = "[";
    text::AppendJSONString(peer, c.in);
    text::AppendJSONLogString(log, c.in);
    EXPECT_EQ(peer, "[" + c.peer) << c.name;
    EXPECT_EQ(log, "[" + c.log) << c.name;
    EXPECT_TRUE(text::Valid(peer)) << c.name;
    EXPECT_TRUE(text::Valid(log)) << c.name;
  }
}

TEST(TOMLBasicString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"it's", R"("it's")"},
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x7f", R"("\u0001\u001F\u007F")"},
      {"nul\0"s, R"("nul\u0000")"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    text::AppendTOMLBasicString(out, c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
  }
}

TEST(Quoted, Styles) {
  // The default style gives C named escapes such as \a and \v, and \x escapes for other controls
  // and for invalid bytes.
  const text::QuoteStyle console{};
  const text::QuoteStyle error{.formatChars = true};
  // Without namedControls only \n, \r and \t keep short forms, and the rest become \x escapes.
  const text::QuoteStyle record{.namedControls = false};
  // With binary, even the bytes of a valid multi-byte sequence are escaped one by one.
  const text::QuoteStyle binary{.namedControls = false, .binary = true};
  struct Case {
    std::string in;
    text::QuoteStyle style;
    std::string want;
  } cases[] = {
      {"plain", console, R"("plain")"},
      {R"(a "b" \c)", console, R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", console, R"("\a\b\f\n\r\t\v")"},
      {"\a\b\f\n\r\t\v", record, R"("\x07\x08\x0c\n\r\t\x0b")"},
      {"\x01\x1f\x7f", console, R"("\x01\x1f\x7f")"},
      {"nul\0"s, record, R"("nul\x00")"},
      {"A\tB\x01<\xff", console, R"("A\tB\x01<\xff")"},
      {"AB\xff\xfe"
       "CD",
       record, R"("AB\xff\xfeCD")"},
      {"x\xe2\x82", console, R"("x\xe2\x82")"},
      {"\xc0\xaf \xed\xa0\x80", console, R"("\xc0\xaf \xed\xa0\x80")"},
      // C1 controls and line separators change the layout: escaped in every style.
      {"\xc2\x85|\xc2\x9f|\xe2\x80\xa8|\xe2\x80\xa9", console, R"("\u0085|\u009f|\u2028|\u2029")"},
      {"\xc2\x85", record, R"("\u0085")"},
      // Visible text stays as it is.
      {"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80", console,
       "\"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80\""},
      // Soft hyphen and byte order mark: only error texts show them.
      {"a\xc2\xad"
       "b\xef\xbb\xbf",
       console,
       "\"a\xc2\xad"
       "b\xef\xbb\xbf\""},
      {"a\xc2\xad"
       "b\xef\xbb\xbf",
       error, R"("a\u00adb\ufeff")"},
      {"\xc3\xa9\x80", binary, R"("\xc3\xa9\x80")"},
      {"a\"\n", binary, R"("a\"\n")"},
  };
  // Unlike the JSON writers, AppendQuoted shows each invalid byte as a \x escape instead of
  // replacing it.
  for (const auto& c : cases) {
    std::string out;
    text::AppendQuoted(out, c.in, c.style);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
