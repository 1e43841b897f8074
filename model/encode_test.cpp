/*
 * Checks the JSON text that Marshal writes for the model's request and response bodies, and the
 * one-line DebugText forms, against literal expected texts. The fixture sets the local zone to two
 * hours east for every test, so each timestamp carries +02:00, including the zero default that
 * prints as 02:00 on 1970-01-01. Helpers build an access request with one barcode tag and a
 * heartbeat with two named outputs. The marshal helper turns a failed encoding into a test failure
 * and an empty text, so the comparisons that follow fail rather than crash.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Quorix/model/records.h"
#include "model/model.h"
#include "model/testing/zone.h"

namespace model {

namespace errors = platform::errors;

namespace {

using namespace std::chrono_literals;
using testing::kExampleSeconds;
using testing::kPlusTwo;
using testing::ScopedZone;

// Builds a model Time from whole seconds and a fraction exactly as given, without normalizing
// them, so tests can pass seconds far outside system_clock's range or fractions beyond one second.
Time at(long long seconds, long long nanos = 0) {
  return Time{std::chrono::sys_seconds(std::chrono::seconds(seconds)),
              std::chrono::nanoseconds(nanos)};
}

Quorix::model::Identification scanned(const std::string& code) {
  Quorix::model::Identification id;
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
  tag->set_number(code);
  return id;
}

StatusRequest heartbeat(Time ts) {
  StatusRequest req;
  req.SerialNumber = "1234567890";
  req.Timestamp = ts;
  req.IOActions =
      IOActions{std::nullopt, std::vector<IOAssociation>{{"enterOut", "1"}, {"exitOut", "2"}}};
  return req;
}

template <typename T>
std::string marshal(const T& v) {
  auto got = Marshal(v);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? *got : std::string();
}

class Encode : public ::testing::Test {
 protected:
  // Constructed before each test body and destroyed after it, which puts the previous TZ back, so
  // the zone does not leak into other tests.
  ScopedZone zone_{kPlusTwo};
};

TEST_F(Encode, WorkedExamples) {
  AccessRequest req{"1234567890", scanned("ABC"), 0, Vantor::model::INOUT_IN,
                    at(kExampleSeconds, 123456700)};
  // Every field appears in declaration order under its camel-case key. The identification is
  // nested in the record codec's form, with its tag type written as a number. The 123456700 ns
  // fraction prints as .1234567, with its trailing zeros trimmed.
  EXPECT_EQ(
      marshal(req),
      R"({"serialNumber":"1234567890","identification":{"credentials":{"tags":[{"type":12288,)"
      R"("number":"ABC"}]}},"workcode":0,"inOut":1,"ts":"2023-06-02T10:15:30.1234567+02:00"})");

  // The 500000000 ns fraction becomes .5. The absent inputs list writes as null, while the outputs
  // list keeps its order.
  EXPECT_EQ(marshal(heartbeat(at(kExampleSeconds, 500000000))),
            R"({"serialNumber":"1234567890","model":"","version":"","uptime":0,"temperature":0,)"
            R"("ip":"","ts":"2023-06-02T10:15:30.5+02:00","ioActions":{"inputs":null,"outputs":)"
            R"([{"name":"enterOut","io":"1"},{"name":"exitOut","io":"2"}]}})");

  AccessResponse grant;
  grant.Action = Action{"1", "", 0ns};
  // The zero timeout writes as 0, the absent user and confirmation as null, and the empty message
  // as an empty string.
  EXPECT_EQ(marshal(grant),
            R"({"user":null,"message":"","action":{"output":"1","input":"","timeout":0},)"
            R"("confirmation":null})");
}

TEST_F(Encode, NothingLeftOut) {
  // With default values the empty identification record writes as {}, and a zero Time writes as
  // the epoch seen from the +02:00 zone.
  EXPECT_EQ(marshal(AccessRequest{}),
            R"({"serialNumber":"","identification":{},"workcode":0,"inOut":0,)"
            R"("ts":"1970-01-01T02:00:00+02:00"})");
  EXPECT_EQ(marshal(StatusRequest{}),
            R"({"serialNumber":"","model":"","version":"","uptime":0,"temperature":0,"ip":"",)"
            R"("ts":"1970-01-01T02:00:00+02:00","ioActions":null})");
  EXPECT_EQ(marshal(AccessResponse{}),
            R"({"user":null,"message":"","action":null,"confirmation":null})");
  // Present but empty is not absent.
  EXPECT_EQ(marshal(IOActions{std::vector<IOAssociation>{}, std::nullopt}),
            R"({"inputs":[],"outputs":null})");
  // emplace makes the parts present with default values: the empty User record writes as {}, and
  // the default Confirmation writes with both of its fields.
  AccessResponse empties;
  empties.User.emplace();
  empties.Confirmation.emplace();
  EXPECT_EQ(
      marshal(empties),
      R"({"user":{},"message":"","action":null,"confirmation":{"code":"","confirmed":false}})");
}

TEST_F(Encode, ScalarForms) {
  StatusRequest req = heartbeat(at(kExampleSeconds));
  req.Model = "T-1";
  req.Version = "2.0";
  // 4 s of uptime writes as 4000000000, because durations are counted in nanoseconds.
  req.Uptime = 4s;
  req.Temperature = 36.6f;  // shortest form of the float, not of the double it widens to
  req.Ip = "10.0.0.7";
  req.IOActions->Inputs = std::vector<IOAssociation>{{"sensor", "70"}};
  EXPECT_EQ(marshal(req),
            R"({"serialNumber":"1234567890","model":"T-1","version":"2.0","uptime":4000000000,)"
            R"("temperature":36.6,"ip":"10.0.0.7","ts":"2023-06-02T10:15:30+02:00","ioActions":)"
            R"({"inputs":[{"name":"sensor","io":"70"}],"outputs":[{"name":"enterOut","io":"1"},)"
            R"({"name":"exitOut","io":"2"}]}})");

  struct FloatCase {
    float v;
    const char* want;
  } floats[] = {{0.1f, "0.1"},
                {-2.5f, "-2.5"},
                {1e-7f, "1e-7"},
                {1e21f, "1e+21"},
                {1e20f, "100000000000000000000"}};
  // Each float is matched together with its neighbouring keys, so the match covers the whole
  // number and not just a prefix. The table expects exponent form for 1e-7 and from 1e21 up, and
  // plain digits for 1e20.
  for (const auto& c : floats) {
    StatusRequest s;
    s.Temperature = c.v;
    std::string got = marshal(s);
    EXPECT_NE(got.find(std::string(",\"temperature\":") + c.want + ",\"ip\""), std::string::npos)
        << c.want << " in " << got;
  }

  AccessResponse resp;
  // The quote inside Input is escaped, and the -1 ns timeout keeps its sign.
  resp.Action = Action{"2", "in\"1", -1ns};
  resp.Confirmation = Confirmation{"X", true};
  EXPECT_EQ(marshal(resp),
            R"({"user":null,"message":"","action":{"output":"2","input":"in\"1","timeout":-1},)"
            R"("confirmation":{"code":"X","confirmed":true}})");

  // Directions are numbers, also ones the enumeration has no name for.
  AccessRequest out{"", {}, -5, Vantor::model::INOUT_OUT, at(kExampleSeconds)};
  // INOUT_OUT writes as 2, and the negative workcode keeps its sign.
  EXPECT_NE(marshal(out).find(R"("workcode":-5,"inOut":2,)"), std::string::npos);
  out.InOut = static_cast<Vantor::model::InOut>(77);
  EXPECT_NE(marshal(out).find(R"("inOut":77,)"), std::string::npos);
}

TEST_F(Encode, TextsAreEscapedForEmbedding) {
  AccessRequest req{"a&b<c>\xe2\x80\xa8\"\\\n\xff", scanned("Q&A"), 0, Vantor::model::INOUT_IN,
                    at(kExampleSeconds)};
  std::string got = marshal(req);
  EXPECT_EQ(got.substr(0, 58), R"({"serialNumber":"a\u0026b\u003cc\u003e\u2028\"\\\n\ufffd",)");
  // The same escaping reaches texts nested inside the identification record.
  EXPECT_NE(got.find(R"("number":"Q\u0026A")"), std::string::npos) << got;
}

TEST_F(Encode, SharedUserInRecordForm) {
  AccessResponse resp;
  resp.User.emplace();
  resp.User->set_id(7);
  resp.User->set_name("Ann");
  resp.User->set_enabled(true);
  resp.User->mutable_date_start()->set_seconds(1685700000);
  resp.User->mutable_date_start()->set_nanos(500);
  resp.User->mutable_date_end();  // present at the epoch: {}
  resp.Message = "welcome";
  // The shared User keeps its record field names, such as date_start. Its timestamps write as
  // seconds and nanos objects rather than as RFC 3339 texts.
  EXPECT_EQ(
      marshal(resp),
      R"({"user":{"id":7,"name":"Ann","date_start":{"seconds":1685700000,"nanos":500},)"
      R"("date_end":{},"enabled":true},"message":"welcome","action":null,"confirmation":null})");
}

TEST_F(Encode, Failures) {
  // 253402300800 is the first second past 9999-12-31 in UTC, and two hours east is later still, so
  // the timestamp cannot be written.
  AccessRequest req{"1234567890", scanned("ABC"), 0, Vantor::model::INOUT_IN, at(253402300800)};
  auto got = Marshal(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrYearOutOfRange)) << got.error().Text();

  // In UTC still the year 0, but two hours east it is already the year -1.
  StatusRequest s = heartbeat(at(-62167219200 + 7199));
  // Here local time is -62167219200 + 7199 + 7200, well inside the year 0. After the change it is
  // -62167219201, one second before 0000-01-01, so encoding fails.
  ASSERT_TRUE(Marshal(s).has_value());
  s.Timestamp = at(-62167219200 - 7201);
  got = Marshal(s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrYearOutOfRange)) << got.error().Text();

  {
    // Here the zone is 24:30 east, an offset that two hour digits cannot show, so encoding fails
    // even for an ordinary date.
    ScopedZone far("<+2430>-24:30");
    got = Marshal(heartbeat(at(kExampleSeconds)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), ErrZoneOutOfRange)) << got.error().Text();
  }

  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    s = heartbeat(at(kExampleSeconds));
    s.Temperature = bad;
    got = Marshal(s);
    ASSERT_FALSE(got.has_value()) << bad;
    // NaN and infinity have no JSON number form. rfind at position 0 checks that the error text
    // starts with the fixed prefix.
    EXPECT_EQ(got.error().Text().rfind("json: unsupported value: ", 0), 0u) << got.error().Text();
  }
}

TEST_F(Encode, DebugTexts) {
  AccessResponse resp;
  resp.User.emplace();
  resp.User->set_name("Ann");
  resp.Message = "line\nbreak";
  // 1500ms prints as 1.5s in the debug text, while the wire form counts nanoseconds.
  resp.Action = Action{"1", "", 1500ms};
  EXPECT_EQ(DebugText(resp),
            "{User:" + records::DebugText(*resp.User) +
                R"( Message:"line\nbreak" Action:{Output:"1" Input:"" Timeout:1.5s} )"
                "Confirmation:<nil>}");
  // Absent optional parts print as <nil>, and the empty message prints as a quoted empty text.
  EXPECT_EQ(DebugText(AccessResponse{}),
            R"({User:<nil> Message:"" Action:<nil> Confirmation:<nil>})");

  StatusRequest hb = heartbeat(at(kExampleSeconds, 500000000));
  hb.Temperature = 21.5f;
  // Uptime prints as 0s, and the timestamp prints as RFC 3339 text without quotes.
  EXPECT_EQ(DebugText(hb),
            R"({SerialNumber:"1234567890" Model:"" Version:"" Uptime:0s Temperature:21.5 Ip:"" )"
            R"(Timestamp:2023-06-02T10:15:30.5+02:00 IOActions:{Inputs:<nil> )"
            R"(Outputs:[{Name:"enterOut" IO:"1"} {Name:"exitOut" IO:"2"}]}})");

  AccessRequest req{"1234567890", scanned("ABC"), 0, Vantor::model::INOUT_OUT, at(kExampleSeconds)};
  // Unlike the JSON form, the debug text prints the direction by its enumerator name.
  EXPECT_EQ(DebugText(req), "{SerialNumber:\"1234567890\" Identification:" +
                                records::DebugText(req.Identification) +
                                " Workcode:0 InOut:INOUT_OUT Timestamp:2023-06-02T10:15:30+02:00}");
  // A time the wire cannot carry still shows in the debug text.
  req.Timestamp = at(253402300800, 7);
  // 253402300800 s plus 7 ns lies past the year 9999. Instead of failing, the debug text falls
  // back to @seconds.nanoseconds with nine fraction digits.
  EXPECT_NE(DebugText(req).find("Timestamp:@253402300800.000000007}"), std::string::npos);
}

}  // namespace
}  // namespace model
