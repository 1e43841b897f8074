/*
 * Decodes a small two-level record (an Answer holding an optional Action and a list of ports)
 * through Reader::Object, then checks the scalar readers and Quote on their own. readAnswer parses
 * the body, builds one Reader with the same options and passes it down to readAction, so nested
 * objects are read just as strictly. Each Object call maps a member key to an index in a fixed
 * name table and hands that index and the value to a callback.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace json = platform::json;
namespace errors = platform::errors;

namespace {

// A record of our own decoded with Reader::Object, shaped like an events-server answer.
struct Action {
  std::string output;
  // int64 so the 4000000000 of the first test fits; the integer-range test shows an int32 target
  // refuses anything above 2147483647.
  int64_t timeout = 0;
};
struct Answer {
  std::string message;
  // A pointer so that a JSON null can empty it, unlike the plain fields, which null leaves alone.
  std::unique_ptr<Action> action;
  bool confirmed = false;
  std::vector<uint32_t> ports;
};

errors::Error readAction(json::Reader& r, json::Value v, std::unique_ptr<Action>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  // An Action already present is reused, so members missing from the JSON keep their earlier
  // values.
  if (!out) out = std::make_unique<Action>();
  // The callback's index is a position in this table: 0 is output and 1 is timeout, so any other
  // index means timeout.
  static constexpr std::string_view names[] = {"output", "timeout"};
  return r.Object(v, "Action", names, [&](size_t i, json::Value f) -> errors::Error {
    if (i == 0) return r.String(f, out->output);
    return r.Int(f, out->timeout);
  });
}

errors::Error readAnswer(std::string_view body, Answer& a, json::Options opts) {
  auto doc = json::Parse(body, opts);
  // A parse failure returns before any field of a is touched.
  if (!doc) return doc.error();
  json::Reader r(opts);
  static constexpr std::string_view names[] = {"message", "action", "confirmed", "ports"};
  return r.Object(doc->Root(), "Answer", names, [&](size_t i, json::Value f) -> errors::Error {
    switch (i) {
      case 0:
        return r.String(f, a.message);
      case 1:
        return readAction(r, f, a.action);
      case 2:
        return r.Bool(f, a.confirmed);
      default:
        // Case 3 is ports: null leaves the list, a non-array is reported against the type name
        // "[]uint32", and old elements are cleared only once an array is seen. A bad element
        // returns at once, keeping the elements before it.
        if (f.IsNull()) return {};
        if (!f.IsArray()) return r.Mismatch(f, "[]uint32");
        a.ports.clear();
        for (json::Value e : f.Elements()) {
          uint32_t p = 0;
          if (auto err = r.Uint(e, p)) return err;
          a.ports.push_back(p);
        }
        return {};
    }
  });
}

const json::Options kStrict{.disallowUnknownFields = true};

// Keys that differ from the table only in case (MESSAGE, Action, TimeOut) still fill their fields
// at both levels.
TEST(ReaderObject, FillsFieldsMatchingKeysExactlyThenIgnoringCase) {
  Answer a;
  auto err = readAnswer(
      R"({"MESSAGE":"hi","Action":{"output":"1","TimeOut":4000000000},"confirmed":true,"ports":[1,2]})",
      a, kStrict);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.message, "hi");
  ASSERT_TRUE(a.action);
  EXPECT_EQ(a.action->output, "1");
  EXPECT_EQ(a.action->timeout, 4000000000);
  EXPECT_TRUE(a.confirmed);
  EXPECT_EQ(a.ports, (std::vector<uint32_t>{1, 2}));
}

TEST(ReaderObject, ExactMatchWinsOverCaseInsensitiveOne) {
  static constexpr std::string_view names[] = {"Name", "name"};
  // "name" matches index 1 exactly even though index 0 matches it ignoring case; prefixes and a
  // trailing blank match nothing.
  EXPECT_EQ(json::Reader::Match(names, "name"), 1u);
  EXPECT_EQ(json::Reader::Match(names, "Name"), 0u);
  EXPECT_EQ(json::Reader::Match(names, "NAME"), 0u);  // first in order among the others
  EXPECT_EQ(json::Reader::Match(names, "nam"), std::nullopt);
  EXPECT_EQ(json::Reader::Match(names, "name "), std::nullopt);
}

TEST(ReaderObject, NullLeavesValuesAndEmptiesReferences) {
  Answer a;
  a.message = "kept";
  a.action = std::make_unique<Action>();
  a.ports = {9};
  // confirmed stays false only because it started false: null writes nothing to strings or bools,
  // resets the Action pointer and leaves the port list as it was.
  auto err =
      readAnswer(R"({"message":null,"action":null,"confirmed":null,"ports":null})", a, kStrict);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.message, "kept");
  EXPECT_FALSE(a.action);
  EXPECT_EQ(a.ports, std::vector<uint32_t>{9});
}

TEST(ReaderObject, UnknownKeysAtAnyDepthAreRefusedWhenStrict) {
  struct Case {
    std::string body;
    std::string key;
  };
  const Case cases[] = {
      {R"({"actions":{}})", "actions"},
      {R"({"action":{"output":"1","extra":0}})", "extra"},
      {R"({"message":"","a\"b":1})", "a\"b"},
  };
  // Each body is decoded twice: strictly it must fail naming the unknown key, nested keys
  // included, and with default options it must succeed.
  for (const auto& c : cases) {
    Answer a;
    auto err = readAnswer(c.body, a, kStrict);
    auto* u = errors::As<json::UnknownFieldError>(err);
    ASSERT_NE(u, nullptr) << c.body << ": " << err.Text();
    // Key() holds the key unescaped, while the error text quotes it with a backslash escape, as
    // the final check spells out.
    EXPECT_EQ(u->Key(), c.key);
    EXPECT_TRUE(err.Text().starts_with("json: unknown field \"")) << err.Text();

    Answer lax;
    EXPECT_FALSE(readAnswer(c.body, lax, {})) << "unknown keys are skipped unless refused";
  }
  Answer a;
  EXPECT_EQ(readAnswer(R"({"a\"b":1})", a, kStrict).Text(), R"(json: unknown field "a\"b")");
}

TEST(ReaderObject, WrongKindNamesFieldPathAndOffset) {
  struct Case {
    std::string body;
    std::string found, type, field;
    size_t offset;
  };
  // Offset is just past the offending token: the end of a scalar, or one past the opening bracket
  // of an array or object. For {"message":5} the 5 sits at 11, giving 12; for {"action":[]} the [
  // sits at 10, giving 11. Field is the dotted key path, empty at the root, and list elements
  // report the list's key.
  const Case cases[] = {
      {R"({"message":5})", "number 5", "string", "message", 12},
      {R"({"action":{"timeout":1.5}})", "number 1.5", "int64", "action.timeout", 24},
      {R"({"action":{"timeout":"4s"}})", "string", "int64", "action.timeout", 25},
      {R"({"action":[]})", "array", "Action", "action", 11},
      {R"({"confirmed":"true"})", "string", "bool", "confirmed", 19},
      {R"({"ports":[1,-1]})", "number -1", "uint32", "ports", 14},
      {R"({"ports":[4294967296]})", "number 4294967296", "uint32", "ports", 20},
      {R"({"ports":{}})", "object", "[]uint32", "ports", 10},
      {R"([])", "array", "Answer", "", 1},
      {R"("x")", "string", "Answer", "", 3},
  };
  for (const auto& c : cases) {
    Answer a;
    auto err = readAnswer(c.body, a, kStrict);
    auto* k = errors::As<json::KindError>(err);
    ASSERT_NE(k, nullptr) << c.body << ": " << err.Text();
    EXPECT_EQ(k->Found(), c.found) << c.body;
    EXPECT_EQ(k->Type(), c.type) << c.body;
    EXPECT_EQ(k->Field(), c.field) << c.body;
    EXPECT_EQ(k->Offset(), c.offset) << c.body;
  }
}

TEST(ReaderObject, FirstErrorInDocumentOrderWins) {
  Answer a;
  // Decoding stops at the first bad member, so whichever of the unknown key and the wrong-kind
  // value comes first decides the error type.
  auto err = readAnswer(R"({"bogus":1,"message":5})", a, kStrict);
  EXPECT_NE(errors::As<json::UnknownFieldError>(err), nullptr) << err.Text();
  err = readAnswer(R"({"message":5,"bogus":1})", a, kStrict);
  EXPECT_NE(errors::As<json::KindError>(err), nullptr) << err.Text();
}

TEST(ReaderScalars, IntegerRanges) {
  struct Case {
    std::string lit;
    std::optional<int64_t> i32, i64;
    std::optional<uint64_t> u32, u64;
  };
  // Each target starts at 7 and must still hold 7 after a refused read. "-0" is a zero for signed
  // types but refused for unsigned ones, and 1e3 and 1.0 are refused although integral.
  const Case cases[] = {
      {"0", 0, 0, 0u, 0u},
      {"-0", 0, 0, std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647, 2147483647u, 2147483647u},
      {"2147483648", std::nullopt, 2147483648, 2147483648u, 2147483648u},
      {"-2147483648", -2147483648LL, -2147483648LL, std::nullopt, std::nullopt},
      {"4294967295", std::nullopt, 4294967295LL, 4294967295u, 4294967295u},
      {"9223372036854775807", std::nullopt, 9223372036854775807LL, std::nullopt,
       9223372036854775807u},
      {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  json::Reader r;
  for (const auto& c : cases) {
    auto doc = json::Parse(c.lit);
    ASSERT_TRUE(doc) << c.lit;
    json::Value v = doc->Root();
    int32_t i32 = 7;
    int64_t i64 = 7;
    uint32_t u32 = 7;
    uint64_t u64 = 7;
    EXPECT_EQ(!r.Int(v, i32), c.i32.has_value()) << c.lit << " int32";
    EXPECT_EQ(!r.Int(v, i64), c.i64.has_value()) << c.lit << " int64";
    EXPECT_EQ(!r.Uint(v, u32), c.u32.has_value()) << c.lit << " uint32";
    EXPECT_EQ(!r.Uint(v, u64), c.u64.has_value()) << c.lit << " uint64";
    EXPECT_EQ(i32, c.i32.value_or(7)) << c.lit;
    EXPECT_EQ(i64, c.i64.value_or(7)) << c.lit;
    EXPECT_EQ(u32, c.u32.value_or(7)) << c.lit;
    EXPECT_EQ(u64, c.u64.value_or(7)) << c.lit;
  }
}

TEST(ReaderScalars, FloatingPoint) {
  struct Case {
    std::string lit;
    std::optional<double> f64;
    std::optional<float> f32;
  };
  // float32 refuses values too large for it (1e39, the double maximum) yet reads 1e-50 as zero;
  // 1e-400 is zero even as a double.
  const Case cases[] = {
      {"0", 0.0, 0.0f},
      {"1.5", 1.5, 1.5f},
      {"-2e3", -2000.0, -2000.0f},
      {"0.1", 0.1, 0.1f},
      {"1e39", 1e39, std::nullopt},  // beyond float32
      {"1e-50", 1e-50, 0.0f},        // too small for float32 reads as zero
      {"1e-400", 0.0, 0.0f},
      {"1.7976931348623157e308", 1.7976931348623157e308, std::nullopt},
  };
  json::Reader r;
  for (const auto& c : cases) {
    auto doc = json::Parse(c.lit);
    ASSERT_TRUE(doc) << c.lit;
    double d = 7;
    float f = 7;
    EXPECT_EQ(!r.Float(doc->Root(), d), c.f64.has_value()) << c.lit;
    EXPECT_EQ(!r.Float(doc->Root(), f), c.f32.has_value()) << c.lit;
    EXPECT_EQ(d, c.f64.value_or(7)) << c.lit;
    EXPECT_EQ(f, c.f32.value_or(7)) << c.lit;
  }
}

TEST(ReaderScalars, Bytes) {
  struct Case {
    std::string json;
    std::optional<std::string> want;
  };
  // Standard Base64 with padding; the JSON \n becomes a newline character, which is skipped,
  // whereas a blank is refused. Unlike String, null empties the output; a failure is a KindError
  // and leaves it untouched.
  const Case cases[] = {
      {R"("QUJD")", "ABC"},
      {R"("")", ""},
      {R"("QQ==")", "A"},
      {R"("QUI=")", "AB"},
      {R"("QU\nJD")", "ABC"},  // line ends are skipped
      {R"(null)", ""},
      {R"("QQ")", std::nullopt},  // padding is required
      {R"("QU JD")", std::nullopt},
      {R"("Q===")", std::nullopt},
      {R"("QUJD====")", std::nullopt},
      {R"("_-8=")", std::nullopt},  // URL alphabet is not standard Base64
      {R"(65)", std::nullopt},
  };
  json::Reader r;
  for (const auto& c : cases) {
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    std::string out = "old";
    auto err = r.Bytes(doc->Root(), out);
    if (c.want) {
      EXPECT_FALSE(err) << c.json << ": " << err.Text();
      EXPECT_EQ(out, *c.want) << c.json;
    } else {
      EXPECT_NE(errors::As<json::KindError>(err), nullptr) << c.json;
      EXPECT_EQ(out, "old") << c.json;
    }
  }
}

TEST(Quote, LikeGoPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"serverPort", R"("serverPort")"},   {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"}, {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  {"bad\xff", R"("bad\xff")"},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.want) << c.in;
}

}  // namespace
