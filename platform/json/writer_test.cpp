/*
 * Checks the output of AppendString, AppendDouble, AppendFloat and Writer: escaping of HTML
 * characters and control bytes, replacement of invalid UTF-8, the switch between plain and
 * exponent notation for floating values, failure on non-finite values, and placement of commas and
 * colons in nested structures.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace json = platform::json;

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

TEST(WriterString, Escapes) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // A malformed sequence becomes one U+FFFD per byte, not per sequence: the truncated start of a
  // three-byte sequence gives two, an encoded surrogate three.
  const Case cases[] = {
      {"plain", "ABC", R"("ABC")"},
      {"empty", "", R"("")"},
      {"html characters", "A&B <b>", R"("A\u0026B \u003cb\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control characters", std::string("\x01\x08\x0c\x1f", 4),
       R"("\u0001\u0008\u000c\u001f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"valid multibyte kept as is", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"each bad byte replaced", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"DEL is not escaped", "\x7f", "\"\x7f\""},
      {"slash is not escaped", "a/b", R"("a/b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.name;
}

TEST(WriterNumbers, FloatingPointShortestForm) {
  struct Case {
    double v;
    bool single;
    std::string want;
  };
  // Single-precision cases use the float's own shortest digits: 123456789 is stored as 123456792
  // in a float, whose shortest digits 1.2345679 are padded with a zero to 123456790.
  // 9007199254740993 is not a double and rounds to 9007199254740992 when the literal is read.
  const Case cases[] = {
      {0, false, "0"},
      {1, false, "1"},
      {-2.5, false, "-2.5"},
      {0.1, false, "0.1"},
      {0.1f, true, "0.1"},  // as a float32 it is 0.1, not 0.10000000149011612
      {0.1f, false, "0.10000000149011612"},
      {1e20, false, "100000000000000000000"},
      {1e21, false, "1e+21"},
      {0.000001, false, "0.000001"},
      {0.0000001, false, "1e-7"},
      {1.5e-300, false, "1.5e-300"},
      {123456789, true, "123456790"},
      {3.4028234663852886e38, true, "3.4028235e+38"},
      {36.6, true, "36.6"},
      {0.000123, false, "0.000123"},
      {-123.456, false, "-123.456"},
      {1e-6, true, "0.000001"},
      {9007199254740993.0, false, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err =
        c.single ? json::AppendFloat(out, static_cast<float>(c.v)) : json::AppendDouble(out, c.v);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want) << c.v << (c.single ? " as float32" : "");
  }
}

TEST(WriterNumbers, NonFiniteValuesFailAndWriteNothing) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    json::Writer w;
    w.BeginArray();
    w.Int(1);
    // Error converts to true when set; after both failures the text must still be [1], with no
    // dangling comma.
    EXPECT_TRUE(w.Double(v)) << v;
    EXPECT_TRUE(w.Float(static_cast<float>(v))) << v;
    w.EndArray();
    EXPECT_EQ(w.str(), "[1]");
  }
}

TEST(Writer, CompactStructureWithSeparators) {
  json::Writer w;
  w.BeginObject();
  w.Key("serialNumber");
  w.String("1234567890");
  w.Key("ioActions");
  w.BeginObject();
  w.Key("inputs");
  w.Null();
  w.Key("outputs");
  w.BeginArray();
  for (auto [name, io] : {std::pair{"enterOut", "1"}, std::pair{"exitOut", "2"}}) {
    w.BeginObject();
    w.Key(name);
    w.String(io);
    w.EndObject();
  }
  // An empty array as the last element checks that commas come only between elements and that an
  // empty container opens its own first flag.
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
  w.Key("n");
  // The minimum int64 is written as an expression because 9223372036854775808 does not fit a
  // signed literal.
  w.Int(-9223372036854775807 - 1);
  w.Key("u");
  w.Uint(18446744073709551615u);
  w.Key("ok");
  w.Bool(false);
  w.Key("raw");
  w.Raw("{}");
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"serialNumber":"1234567890","ioActions":{"inputs":null,"outputs":[{"enterOut":"1"},)"
      R"({"exitOut":"2"},[]]},"n":-9223372036854775808,"u":18446744073709551615,)"
      R"("ok":false,"raw":{}})");
}

TEST(Writer, KeysAreEscapedToo) {
  json::Writer w;
  w.BeginObject();
  w.Key("a<b");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a\u003cb":1})");
}

}  // namespace
