#include <gtest/gtest.h>

#include "model/model.h"
#include "platform/json/decoder.h"
#include "platform/json/reader.h"

namespace model {

namespace errors = platform::errors;

namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

errors::Result<AccessResponse> decode(std::string_view body) {
  AccessResponse out;
  if (auto err = Unmarshal(body, out)) return errors::Fail(err);
  return out;
}

TEST(DecodeAccessResponse, WorkedExampleGrants) {
  auto got = decode(
      R"({"user":null,"message":"","action":{"output":"1","input":"","timeout":0},"confirmation":null})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->User.has_value());
  EXPECT_FALSE(got->Confirmation.has_value());
  ASSERT_TRUE(got->Action.has_value());
  EXPECT_EQ(got->Action->Output, "1");

  auto wrong = decode(
      R"({"user":null,"message":"","actions":{"output":"1","input":"","timeout":0},"confirmation":null})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), R"(json: unknown field "actions")");
  EXPECT_NE(errors::As<json::UnknownFieldError>(wrong.error()), nullptr);
}

TEST(DecodeAccessResponse, FillsEveryField) {
  auto got =
      decode(R"({"user":{"id":7,"name":"Ann","date_start":{"seconds":1685700000,"nanos":500},)"
             R"("credentials":{"tags":[{"type":12288,"number":"ABC"}]}},"message":"hi",)"
             R"("action":{"output":"2","input":"in","timeout":4000000000},)"
             R"("confirmation":{"code":"C1","confirmed":true}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->User.has_value());
  EXPECT_EQ(got->User->id(), 7u);
  EXPECT_EQ(got->User->name(), "Ann");
  EXPECT_EQ(got->User->date_start().seconds(), 1685700000);
  EXPECT_EQ(got->User->date_start().nanos(), 500);
  ASSERT_EQ(got->User->credentials().tags_size(), 1);
  EXPECT_EQ(got->User->credentials().tags(0).number(), "ABC");
  EXPECT_EQ(got->Message, "hi");
  ASSERT_TRUE(got->Action.has_value());
  EXPECT_EQ(got->Action->Output, "2");
  EXPECT_EQ(got->Action->Input, "in");
  EXPECT_EQ(got->Action->Timeout, 4s);
  ASSERT_TRUE(got->Confirmation.has_value());
  EXPECT_EQ(got->Confirmation->Code, "C1");
  EXPECT_TRUE(got->Confirmation->Confirmed);

  // What we write reads back the same.
  auto again = Marshal(*got);
  ASSERT_TRUE(again.has_value());
  auto round = decode(*again);
  ASSERT_TRUE(round.has_value()) << round.error().Text();
  EXPECT_EQ(Marshal(*round).value(), *again);
}

TEST(DecodeAccessResponse, UnknownKeysRefusedAtEveryDepth) {
  struct Case {
    const char* body;
    const char* key;
  } cases[] = {
      {R"({"message":"","extra":1})", "extra"},
      {R"({"action":{"output":"1","delay":5}})", "delay"},
      {R"({"confirmation":{"code":"x","by":"me"}})", "by"},
      {R"({"user":{"name":"Ann","nickname":"A"},"action":{"output":"1"}})", "nickname"},
      {R"({"user":{"credentials":{"tags":[{"number":"1","colour":"red"}]}}})", "colour"},
      {R"({"user":{"date_start":{"seconds":1,"millis":2}}})", "millis"},
      // Internal bookkeeping of the shared records is no field either.
      {R"({"user":{"sizeCache":0}})", "sizeCache"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    auto* unknown = errors::As<json::UnknownFieldError>(got.error());
    ASSERT_NE(unknown, nullptr) << c.body << ": " << got.error().Text();
    EXPECT_EQ(unknown->Key(), c.key);
    EXPECT_EQ(got.error().Text(), std::string("json: unknown field \"") + c.key + "\"");
  }
}

TEST(DecodeAccessResponse, KeysMatchRegardlessOfCase) {
  auto got = decode(R"({"USER":{"NAME":"Ann"},"Message":"m","ACTION":{"OutPut":"1","TIMEOUT":5},)"
                    R"("Confirmation":{"CONFIRMED":true}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->User && got->Action && got->Confirmation);
  EXPECT_EQ(got->User->name(), "Ann");
  EXPECT_EQ(got->Message, "m");
  EXPECT_EQ(got->Action->Output, "1");
  EXPECT_EQ(got->Action->Timeout, 5ns);
  EXPECT_TRUE(got->Confirmation->Confirmed);
}

TEST(DecodeAccessResponse, NullsAndRepeatedKeys) {
  auto got = decode(R"({"user":null,"message":null,"action":null,"confirmation":null})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->User || got->Action || got->Confirmation);
  EXPECT_EQ(got->Message, "");

  // A later null drops what an earlier key filled; a later object merges into it.
  got = decode(R"({"action":{"output":"1"},"action":null})");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Action.has_value());
  got = decode(R"({"action":{"output":"1"},"action":{"input":"7"}})");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Action.has_value());
  EXPECT_EQ(got->Action->Output, "1");
  EXPECT_EQ(got->Action->Input, "7");

  got = decode("null");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Action.has_value());
}

TEST(DecodeAccessResponse, OnlyTheFirstValueIsRead) {
  for (const char* body :
       {R"({"action":{"output":"1"}} trailing text)", R"({"action":{"output":"1"}}{"action":null})",
        R"({"action":{"output":"1"}}})"}) {
    auto got = decode(body);
    ASSERT_TRUE(got.has_value()) << body << ": " << got.error().Text();
    ASSERT_TRUE(got->Action.has_value()) << body;
    EXPECT_EQ(got->Action->Output, "1");
  }
}

TEST(DecodeAccessResponse, BadBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"blanks only", " \r\n\t", "EOF"},
      {"cut off", R"({"action":{"output":"1")", "unexpected EOF"},
      {"timeout a fraction", R"({"action":{"timeout":1.5}})",
       R"(json: cannot unmarshal number 1.5 into field "action.timeout" of type int64)"},
      {"timeout a text", R"({"action":{"timeout":"4s"}})",
       R"(json: cannot unmarshal string into field "action.timeout" of type int64)"},
      {"timeout with exponent", R"({"action":{"timeout":1e9}})",
       R"(json: cannot unmarshal number 1e9 into field "action.timeout" of type int64)"},
      {"timeout too large", R"({"action":{"timeout":9223372036854775808}})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "action.timeout" of type int64)"},
      {"array", "[]", "json: cannot unmarshal array into value of type model.AccessResponse"},
      {"action a text", R"({"action":"1"})",
       R"(json: cannot unmarshal string into field "action" of type model.Action)"},
      {"output a number", R"({"action":{"output":1}})",
       R"(json: cannot unmarshal number 1 into field "action.output" of type string)"},
      {"confirmed a text", R"({"confirmation":{"confirmed":"yes"}})",
       R"(json: cannot unmarshal string into field "confirmation.confirmed" of type bool)"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(errors::Is(decode("").error(), json::ErrEndOfInput));

  auto notJson = decode("<html>oops</html>");
  ASSERT_FALSE(notJson.has_value());
  EXPECT_NE(errors::As<json::SyntaxError>(notJson.error()), nullptr) << notJson.error().Text();
}

TEST(DecodeAccessResponse, FailureLeavesTargetUntouched) {
  AccessResponse out;
  out.Message = "before";
  // The action is read before the bad key is met; none of it may stay behind as a grant.
  auto err = Unmarshal(R"({"action":{"output":"1"},"message":"x","bogus":true})", out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(out.Action.has_value());
  EXPECT_EQ(out.Message, "before");
}

}  // namespace
}  // namespace model
