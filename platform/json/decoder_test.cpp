/*
 * Checks the JSON decoder through its public calls. Parse reads only the first value of its input,
 * while a Decoder hands out values one by one through Next and tells with More whether anything
 * but whitespace is left. The helper outcome folds a result into one string, so table-driven cases
 * can tell a clean end, a value cut short and a syntax error with its offset apart. Later tests
 * cover the depth limit, repeated failure, the parsed tree, where offsets point, string repair and
 * moving a Document.
 */
#include "platform/json/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = platform::json;
namespace errors = platform::errors;

namespace {

// What a parse ended with, in one comparable line.
std::string outcome(const errors::Result<json::Document>& r) {
  // Checked in this order: success, a clean end, a value cut short, then a syntax error with its
  // offset. Any other error shows its text, so the failing case still says what happened.
  if (r) return "ok";
  if (errors::Is(r.error(), json::ErrEndOfInput)) return "EOF";
  if (errors::Is(r.error(), json::ErrUnexpectedEndOfInput)) return "unexpected EOF";
  if (auto* s = errors::As<json::SyntaxError>(r.error())) {
    return "syntax at " + std::to_string(s->Offset());
  }
  return "other: " + r.error().Text();
}

TEST(Decoder, OutcomeOfFirstValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Syntax offsets count one past the faulty byte: in {"ip":x} the x at index 6 is reported at 7,
  // and in [1 2] the 2 at index 3 is reported at 4. Empty or whitespace-only input is a clean end;
  // input that stops inside a value is not.
  const Case cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{}", "ok"},
      {"  {\"a\":[1,2,{}]}  ", "ok"},
      {"{\"a\":1} trailing garbage", "ok"},  // only the first value is read
      {"12", "ok"},
      {"\"x\"", "ok"},
      {"null", "ok"},
      {"{", "unexpected EOF"},
      {"{\"ip\":\"192.168", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"{\"a\" ", "unexpected EOF"},
      {"x", "syntax at 1"},
      {"{\"ip\":x}", "syntax at 7"},
      {"{\"a\":1,}", "syntax at 8"},
      {"[1 2]", "syntax at 4"},
      {"{'a':1}", "syntax at 2"},
      {"{\"a\":01}", "syntax at 7"},
      {"[NaN]", "syntax at 2"},
      {"\"a\tb\"", "syntax at 3"},  // raw control character inside a string
      {std::string("{\"a\":\0}", 7), "syntax at 6"},
      {std::string(" \0", 2), "syntax at 2"},  // a NUL byte is not the end of the input
      {"\xef\xbb\xbf{}", "syntax at 1"},       // no byte-order mark
      // A bad escape is counted up to the faulty byte, not the backslash before it.
      {"{\"a\":\"\\x\"}", "syntax at 8"},
      {"\"\\u12x4\"", "syntax at 6"},
      {"\"\\uZ000\"", "syntax at 4"},
      {"\"ok\\n\\q\"", "syntax at 7"},
      {"\"\\ud800\\u12x4\"", "syntax at 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(json::Parse(c.in)), c.want) << c.in;
}

TEST(Decoder, DeepNestingIsAnErrorNotACrash) {
  std::string deep(1'000'000, '[');
  auto r = json::Parse(deep);
  ASSERT_FALSE(r);
  auto* s = errors::As<json::SyntaxError>(r.error());
  ASSERT_NE(s, nullptr) << r.error().Text();
  EXPECT_EQ(s->Msg(), "exceeded max depth");
  // Reported at 1001, one past the byte at index 1000, far before the end of the million-byte
  // input.
  EXPECT_EQ(s->Offset(), 1001u);

  // The limit itself is allowed, one more is not.
  json::Options opts{.maxDepth = 3};
  // [[{}]] nests three levels and passes; the next line puts an array inside the object, a fourth
  // level, and fails.
  EXPECT_TRUE(json::Parse("[[{}]]", opts));
  EXPECT_FALSE(json::Parse("[[{\"a\":[]}]]", opts));
}

TEST(Decoder, ValuesOneAfterAnother) {
  json::Decoder d(R"( {"a":1} [2]  "three" )");
  std::vector<json::Kind> kinds;
  for (;;) {
    auto doc = d.Next();
    // The only failure accepted is the clean end after the third value.
    if (!doc) {
      EXPECT_TRUE(errors::Is(doc.error(), json::ErrEndOfInput)) << doc.error().Text();
      break;
    }
    kinds.push_back(doc->Root().kind());
  }
  EXPECT_EQ(kinds, (std::vector{json::Kind::Object, json::Kind::Array, json::Kind::String}));
  EXPECT_FALSE(d.More());
}

TEST(Decoder, WhatFollowsTheFirstValue) {
  struct Case {
    std::string in;
    bool more;
    std::string second;
  };
  // More looks only for something other than whitespace: it is true for {} x although x is no
  // value, and the second Next then fails at 4, one past the x at index 3.
  const Case cases[] = {
      {R"({"ip":"192.168.1.10","port":8080})", false, "EOF"},
      {"{} \n\t ", false, "EOF"},
      {R"({"ip":"192.168.1.10","port":8080}{})", true, "ok"},
      {"{} x", true, "syntax at 4"},
      {"{} {", true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    json::Decoder d(c.in);
    ASSERT_TRUE(d.Next()) << c.in;
    EXPECT_EQ(d.More(), c.more) << c.in;
    EXPECT_EQ(outcome(d.Next()), c.second) << c.in;
  }
}

TEST(Decoder, FailureIsSticky) {
  json::Decoder d("[1,]{}");
  auto first = d.Next();
  ASSERT_FALSE(first);
  auto again = d.Next();
  ASSERT_FALSE(again);
  // After the error in [1,] the decoder does not go on to the {} that follows; the second call
  // gives an equal error.
  EXPECT_EQ(first.error(), again.error());
}

TEST(Decoder, TreeContents) {
  auto doc = json::Parse(R"({"s":"a\u0026b\n","n":-12.5e3,"t":true,"f":false,"z":null,)"
                         R"("arr":[1,[2,3],{"k":"v"}],"e":{}})");
  ASSERT_TRUE(doc) << doc.error().Text();
  json::Value root = doc->Root();
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.Size(), 7u);
  std::vector<std::string> keys;
  for (auto [k, v] : root.Members()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "n", "t", "f", "z", "arr", "e"}));

  // On a miss it records a failure and returns an empty Value, so the remaining expectations still
  // run.
  auto member = [&](std::string_view key) {
    for (auto [k, v] : root.Members()) {
      if (k == key) return v;
    }
    ADD_FAILURE() << "no member " << key;
    return json::Value();
  };
  EXPECT_EQ(member("s").Text(), "a&b\n");
  EXPECT_TRUE(member("n").IsNumber());
  EXPECT_EQ(member("n").Text(), "-12.5e3");  // the literal, untouched
  EXPECT_TRUE(member("t").Bool());
  EXPECT_FALSE(member("f").Bool());
  EXPECT_TRUE(member("z").IsNull());
  EXPECT_EQ(member("e").Size(), 0u);
  EXPECT_EQ(member("e").Members().begin(), member("e").Members().end());

  std::vector<std::string> flat;
  for (json::Value e : member("arr").Elements()) {
    if (e.IsArray()) {
      for (json::Value x : e.Elements()) flat.emplace_back(x.Text());
    } else if (e.IsObject()) {
      for (auto [k, v] : e.Members()) flat.push_back(std::string(k) + "=" + std::string(v.Text()));
    } else {
      flat.emplace_back(e.Text());
    }
  }
  EXPECT_EQ(flat, (std::vector<std::string>{"1", "2", "3", "k=v"}));
}

TEST(Decoder, OffsetsPointPastScalarsAndInsideBrackets) {
  //                    0123456789012345678901234
  auto doc = json::Parse(R"({"port":"8080","a":[ 1 ]})");
  ASSERT_TRUE(doc);
  // Scalars point one past their last byte, containers one past their opening bracket: "8080" ends
  // at index 13, giving 14; the array's [ is at 19, giving 20; the root's { at 0 gives 1.
  std::vector<size_t> offsets;
  for (auto [k, v] : doc->Root().Members()) offsets.push_back(v.Offset());
  EXPECT_EQ(offsets, (std::vector<size_t>{14, 20}));
  EXPECT_EQ(doc->Root().Offset(), 1u);

  // Offsets count from the start of the whole input, also for later values.
  json::Decoder d("{}  [true]");
  ASSERT_TRUE(d.Next());
  auto second = d.Next();
  ASSERT_TRUE(second);
  // The second value's [ is at index 4 of the whole input, giving 5, and true ends at index 8,
  // giving 9.
  EXPECT_EQ(second->Root().Offset(), 5u);
  EXPECT_EQ((*second->Root().Elements().begin()).Offset(), 9u);
}

TEST(Decoder, StringsAreMadeValidUTF8) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Valid text passes through and an invalid byte becomes the replacement character. Escapes are
  // written out as UTF-8, and an escaped NUL becomes a real NUL byte, hence the explicit length of
  // 1.
  const Case cases[] = {
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\\u0000\"", std::string("\0", 1)},
      // A surrogate without its partner reads as U+FFFD, as standard decoders read it.
      {"\"\\ud800\"", "\xef\xbf\xbd"},
      {"\"\\uDC00x\"", "\xef\xbf\xbdx"},
      {"\"\\ud800\\u0041\"",
       "\xef\xbf\xbd"
       "A"},
      {"\"\\udc00\\ud800\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\\\\ud800\"", "\\ud800"},  // an escaped backslash: plain text follows
  };
  for (const auto& c : cases) {
    auto doc = json::Parse(c.in);
    ASSERT_TRUE(doc) << c.in;
    EXPECT_EQ(doc->Root().Text(), c.want) << c.in;
  }
  auto doc = json::Parse("{\"k\xfe\":1}");
  ASSERT_TRUE(doc);
  // Keys are repaired the same way as string values.
  EXPECT_EQ((*doc->Root().Members().begin()).key, "k\xef\xbf\xbd");
}

TEST(Decoder, DocumentSurvivesMove) {
  auto doc = json::Parse(R"(["a","b"])");
  ASSERT_TRUE(doc);
  // Values are taken only after the move, so the parsed contents must stay reachable through the
  // moved-to Document.
  json::Document moved = std::move(*doc);
  json::Value root = moved.Root();
  std::string joined;
  for (json::Value v : root.Elements()) joined += v.Text();
  EXPECT_EQ(joined, "ab");
}

}  // namespace
