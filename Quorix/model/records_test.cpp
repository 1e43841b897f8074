/*
 * Checks the shared record helpers against generated records of both libraries: enumeration names
 * and numbers in both directions, timestamp validity and conversion to calendar time, and the
 * one-line debug text with its escaping. Most tests are tables whose rows carry their own input
 * and expected output. SCOPED_TRACE labels each row, so a failure points at the row and not just
 * the loop. Records are built through the generated setters. Ts builds raw timestamps, including
 * invalid ones, so the refusals of Valid, CheckValid and AsTime can be exercised.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Quorix/model/device.pb.h"
#include "Quorix/model/identification.pb.h"
#include "Quorix/model/log.pb.h"
#include "Quorix/model/records.h"
#include "Quorix/model/user.pb.h"
#include "Vantor/model/configuration.pb.h"
#include "Vantor/model/device.pb.h"
#include "Vantor/model/log.pb.h"
#include "Vantor/model/useraccount.pb.h"
#include "Vantor/model/usergroup.pb.h"

namespace {

using google::protobuf::GetEnumDescriptor;
using google::protobuf::Timestamp;

// Sets both fields without any checking, so rows can build timestamps before year 1, after 9999,
// or with negative or whole-second nanos, which FromTime never produces.
Timestamp Ts(std::int64_t seconds, std::int32_t nanos) {
  Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

// ---- Enumerations -------------------------------------------------------------------------

TEST(EnumName, NamedAndUnnamedNumbers) {
  // The row holds a descriptor rather than a template type, so numbers of several enumerations
  // from both libraries fit in one table.
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int number;
    std::string name;
  };
  // Unnamed numbers come back as decimal text, including negative ones. INT_MIN is included
  // because it is the one int with no positive counterpart, so its text -2147483648 checks that
  // the sign survives.
  const std::vector<Case> cases = {
      {GetEnumDescriptor<Quorix::model::TagType>(), 12288, "TAG_TYPE_BARCODE"},
      {GetEnumDescriptor<Quorix::model::TagType>(), 12305, "TAG_TYPE_BARCODE_QR_CODE"},
      {GetEnumDescriptor<Quorix::model::TagType>(), 0, "TAG_TYPE_INVALID"},
      {GetEnumDescriptor<Quorix::model::State>(), 1, "STATE_READY"},
      {GetEnumDescriptor<Quorix::model::State>(), 7, "7"},
      {GetEnumDescriptor<Quorix::model::TagStatus>(), 2, "2"},  // the gap in TagStatus
      {GetEnumDescriptor<Quorix::model::State>(), -5, "-5"},
      {GetEnumDescriptor<Quorix::model::State>(), std::numeric_limits<int>::min(), "-2147483648"},
      {GetEnumDescriptor<Quorix::model::Event>(), 0, "EVENT_INVALID"},
      {GetEnumDescriptor<Vantor::model::Event>(), 0, "UNKNOWN_Event"},
      {GetEnumDescriptor<Vantor::model::Event>(), 61442, "MANUAL_ATTENDANCE_OPERATOR"},
      {GetEnumDescriptor<Vantor::model::InOut>(), 3, "INOUT_IN_OUT"},
  };
  for (const auto& c : cases) {
    // The streamed full name and number label a failing row, since an expected name such as "7"
    // alone does not say which enumeration was asked.
    EXPECT_EQ(records::EnumName(*c.type, c.number), c.name)
        << c.type->full_name() << " " << c.number;
  }
  // The typed form gives the same answer and keeps numbers a field may hold without a name.
  EXPECT_EQ(records::EnumName(Vantor::model::INOUT_OUT), "INOUT_OUT");
  // The cast stores a number with no name in the enum type. The typed overload passes it on as int
  // to the descriptor form, which prints the digits.
  EXPECT_EQ(records::EnumName(static_cast<Quorix::model::State>(7)), "7");
}

// A generated enum setter keeps a number the schema does not name, so a field value can lie
// outside the declared list, and EnumName must still print it.
TEST(EnumName, FieldKeepsAnUnnamedNumber) {
  Quorix::model::Description d;
  d.set_modality(static_cast<Quorix::model::Modality>(7));
  EXPECT_EQ(d.modality(), 7);
  EXPECT_EQ(records::EnumName(d.modality()), "7");
}

TEST(EnumNumber, NamesAndRefusals) {
  // ok chooses what is checked: the returned number for accepted names, the error text for refused
  // ones. number is only read when ok is true.
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    std::string name;
    bool ok;
    int number;
  };
  const std::vector<Case> cases = {
      {GetEnumDescriptor<Quorix::model::TagType>(), "TAG_TYPE_BARCODE", true, 12288},
      {GetEnumDescriptor<Quorix::model::AdminLevel>(), "ADMIN_LEVEL_ADMINISTRATOR", true, 65535},
      {GetEnumDescriptor<Quorix::model::Technology>(), "TECHNOLOGY_PREASURE", true, 4},
      {GetEnumDescriptor<Vantor::model::AdminDevice>(), "USER", true, 0},
      {GetEnumDescriptor<Quorix::model::TagType>(), "tag_type_barcode", false, 0},  // exact only
      {GetEnumDescriptor<Quorix::model::TagType>(), "12288", false, 0},  // names, not numbers
      {GetEnumDescriptor<Quorix::model::TagType>(), "", false, 0},
      {GetEnumDescriptor<Quorix::model::Technology>(), "TECHNOLOGY_PRESSURE", false, 0},
      {GetEnumDescriptor<Vantor::model::InOut>(), "TAG_TYPE_BARCODE", false, 0},  // other enum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->full_name() + " " + c.name);
    auto number = records::EnumNumber(*c.type, c.name);
    // ASSERT stops the row before a missing value is dereferenced or the error of a present value
    // is read.
    ASSERT_EQ(number.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*number, c.number);
    } else {
      // Every refusal must name the enumeration's full name, so a log line shows which type
      // rejected the name, for example Vantor.model.InOut for a TagType name.
      EXPECT_NE(number.error().Text().find(c.type->full_name()), std::string::npos)
          << number.error().Text();
    }
  }
  // The typed form runs the same descriptor lookup, then casts the number back to the enum type,
  // so it can be compared with the generated constant.
  auto inout = records::EnumNumber<Vantor::model::InOut>("INOUT_IN");
  ASSERT_TRUE(inout.has_value());
  EXPECT_EQ(*inout, Vantor::model::INOUT_IN);
}

TEST(EnumNumber, UnknownNameIsQuotedSafely) {
  // The refused name holds a newline and a double quote. The expected error shows both escaped
  // inside the quotes, so caller input cannot split the message into two lines or close its
  // quoting early.
  auto number = records::EnumNumber<Quorix::model::State>("BAD\nLINE\"");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Text(), R"(Quorix.model.State has no value named "BAD\nLINE\"")");
}

// ---- Timestamps ---------------------------------------------------------------------------

TEST(Timestamp, Validity) {
  struct Case {
    std::string what;
    std::int64_t seconds;
    std::int32_t nanos;
    bool valid;
  };
  // The rows sit on both edges of the range. The first second of year 1 is valid, but the second
  // before it is not, even with the largest nanos. The last nanosecond of 9999 is valid, but the
  // next whole second is not. The int64 extremes check that far values are refused too.
  const std::vector<Case> cases = {
      {"epoch", 0, 0, true},
      {"first second", -62135596800, 0, true},
      {"before year 1", -62135596801, 999999999, false},
      {"last nanosecond", 253402300799, 999999999, true},
      {"year 10000", 253402300800, 0, false},
      {"far future", std::numeric_limits<std::int64_t>::max(), 0, false},
      {"far past", std::numeric_limits<std::int64_t>::min(), 0, false},
      {"negative nanos", 10, -1, false},
      {"a whole second of nanos", 10, 1000000000, false},
      {"largest nanos", 10, 999999999, true},
  };
  // Each row goes through all four entry points: both Valid overloads, CheckValid and AsTime. They
  // must agree on every boundary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Timestamp ts = Ts(c.seconds, c.nanos);
    EXPECT_EQ(records::Valid(ts), c.valid);
    EXPECT_EQ(records::Valid(&ts), c.valid);
    // CheckValid returns an Error that converts to true when something is wrong, so its truth
    // value is the negation of validity.
    EXPECT_EQ(static_cast<bool>(records::CheckValid(&ts)), !c.valid);
    auto t = records::AsTime(ts);
    EXPECT_EQ(t.has_value(), c.valid);
  }
  // nullptr stands for an absent field. It fails every check and gets its own message, distinct
  // from the range messages.
  EXPECT_FALSE(records::Valid(nullptr));
  EXPECT_FALSE(records::AsTime(nullptr).has_value());
  EXPECT_EQ(records::CheckValid(nullptr).Text(), "timestamp is absent");
}

TEST(Timestamp, InvalidIsNeverACalendarTime) {
  // Each kind of invalid input has its own message. Seconds past the end or before the start name
  // the calendar bound they cross. Nanos of one whole second are reported as out of range.
  for (const auto& [ts, text] :
       {std::pair{Ts(253402300800, 0), "timestamp seconds 253402300800 after 9999-12-31"},
        std::pair{Ts(-62135596801, 0), "timestamp seconds -62135596801 before 0001-01-01"},
        std::pair{Ts(5, 1000000000), "timestamp nanos 1000000000 out of range"}}) {
    auto t = records::AsTime(ts);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), text);
  }
}

TEST(Timestamp, CalendarTimes) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string text;
    int year;
    unsigned month, day;
  };
  // The rows cover the trimmed fraction (500000000 ns prints as .5 and 500 ns as .0000005), both
  // range edges, the leap day of 2000, 1900, and negative seconds with a forward fraction: -1 s
  // plus 250 ms is 23:59:59.25 on the last day of 1969.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z", 1970, 1, 1},
      {1, 500000000, "1970-01-01T00:00:01.5Z", 1970, 1, 1},
      {1685700000, 500, "2023-06-02T10:00:00.0000005Z", 2023, 6, 2},
      {253402300799, 0, "9999-12-31T23:59:59Z", 9999, 12, 31},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z", 9999, 12, 31},
      {-62135596800, 0, "0001-01-01T00:00:00Z", 1, 1, 1},
      {-1, 0, "1969-12-31T23:59:59Z", 1969, 12, 31},
      {-1, 250000000, "1969-12-31T23:59:59.25Z", 1969, 12, 31},
      {951782400, 0, "2000-02-29T00:00:00Z", 2000, 2, 29},
      {-2208988800, 0, "1900-01-01T00:00:00Z", 1900, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = records::AsTime(Ts(c.seconds, c.nanos));
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->Text(), c.text);
    // Seconds and nanos must come back exactly as stored, so AsTime neither normalizes nor shifts
    // a valid timestamp.
    EXPECT_EQ(t->seconds.time_since_epoch().count(), c.seconds);
    EXPECT_EQ(t->nanos.count(), c.nanos);
    EXPECT_EQ(t->Date(),
              std::chrono::year_month_day(std::chrono::year(c.year), std::chrono::month(c.month),
                                          std::chrono::day(c.day)));
  }
}

// Both ends of the range lie outside the span of system_clock, so only the split seconds/nanos
// form can compare them with the current time.
TEST(Timestamp, CalendarTimesOrderAcrossTheWholeRange) {
  // A user valid from year 1 to 9999 compared with "now": outside system_clock's own span.
  auto first = *records::AsTime(Ts(-62135596800, 0));
  auto last = *records::AsTime(Ts(253402300799, 999999999));
  auto now = records::CalendarTime::FromSystem(std::chrono::system_clock::now());
  EXPECT_LT(first, now);
  EXPECT_LT(now, last);
  // The defaulted comparison orders by seconds first and uses nanos only to break ties, so 10 s +
  // 1 ns < 10 s + 2 ns < 11 s + 0 ns, and equal fields compare equal.
  auto a = *records::AsTime(Ts(10, 1));
  auto b = *records::AsTime(Ts(10, 2));
  auto c = *records::AsTime(Ts(11, 0));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a, *records::AsTime(Ts(10, 1)));
}

TEST(Timestamp, FromSystemTime) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point tp;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Whole seconds, milliseconds and single nanoseconds after the epoch map straight to seconds and
  // nanos. -2 s has no fraction, so its nanos stay 0.
  const std::vector<Case> cases = {
      {system_clock::time_point{}, 0, 0},
      {system_clock::time_point{seconds(1) + milliseconds(500)}, 1, 500000000},
      {system_clock::time_point{seconds(1685700000) + nanoseconds(500)}, 1685700000, 500},
      // Before 1970 the fraction still counts forward from the whole second below.
      {system_clock::time_point{-milliseconds(500)}, -1, 500000000},
      {system_clock::time_point{-seconds(2)}, -2, 0},
  };
  // Every converted time must also pass Valid, so a pre-1970 conversion that left negative nanos
  // would fail here as well as on the exact comparison.
  for (const auto& c : cases) {
    Timestamp ts = records::FromTime(c.tp);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    EXPECT_TRUE(records::Valid(ts));
  }
}

TEST(Timestamp, NowIsValidAndCurrent) {
  // Now is bracketed between two system-clock readings. Both checks use <=, because all three
  // readings can fall on the same clock tick.
  auto before = records::CalendarTime::FromSystem(std::chrono::system_clock::now());
  Timestamp now = records::Now();
  auto after = records::CalendarTime::FromSystem(std::chrono::system_clock::now());
  auto t = records::AsTime(now);
  ASSERT_TRUE(t.has_value());
  EXPECT_LE(before, *t);
  EXPECT_LE(*t, after);
}

// ---- Debug text ---------------------------------------------------------------------------

Quorix::model::Identification BarcodeIdentification(const std::string& code) {
  // Builds an identification whose only set field is one barcode tag carrying the given text, so
  // the text appears at a known place in DebugText output.
  Quorix::model::Identification id;
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
  tag->set_number(code);
  return id;
}

TEST(DebugText, Records) {
  struct Case {
    std::string what;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string text;
  };
  // Each row builds its record through a factory returning Message, so records of different
  // generated types share one table.
  const std::vector<Case> cases = {
      {"empty record", [] { return std::make_unique<Quorix::model::Identification>(); }, "{}"},
      {"scanned code",
       [] { return std::make_unique<Quorix::model::Identification>(BarcodeIdentification("ABC")); },
       R"({credentials:{tags:[{type:TAG_TYPE_BARCODE number:"ABC"}]}})"},
      {"present but empty record",
       [] {
         auto id = std::make_unique<Quorix::model::Identification>();
         // Calling the mutable accessor makes credentials present, so DebugText prints it as {}
         // instead of leaving it out like an absent record.
         id->mutable_credentials();
         return id;
       },
       "{credentials:{}}"},
      {"unnamed enumeration number",
       [] {
         auto d = std::make_unique<Quorix::model::Description>();
         // 42 has no name in Technology, so the output shows the bare number. vendor_id follows
         // because it has a higher field number.
         d->set_technology(static_cast<Quorix::model::Technology>(42));
         d->set_vendor_id(1234);
         return d;
       },
       "{technology:42 vendor_id:1234}"},
      {"fields in number order, maps by key",
       [] {
         // The keys go in out of order and code is set last. The output still lists code (field 1)
         // first, then each map by key bytes, so "B" (0x42) comes before "a" (0x61).
         auto id = std::make_unique<Quorix::model::Identification>();
         (*id->mutable_custom_string())["b"] = "2";
         (*id->mutable_custom_string())["a"] = "1";
         (*id->mutable_custom_string())["B"] = "3";
         (*id->mutable_biographic_integer())["z"] = 7;
         id->set_code("c1");
         return id;
       },
       R"({code:"c1" biographic_integer:map["z":7] custom_string:map["B":"3" "a":"1" "b":"2"]})"},
      {"lists and bytes",
       [] {
         auto c = std::make_unique<Quorix::model::Capabilities>();
         c->set_can_capture(true);
         c->add_resolutions(500);
         c->add_resolutions(1000);
         return c;
       },
       "{can_capture:true resolutions:[500 1000]}"},
      {"timestamps",
       [] {
         auto u = std::make_unique<Quorix::model::User>();
         u->set_id(1);
         *u->mutable_date_start() = Ts(0, 0);  // present at the epoch, unlike an absent one
         *u->mutable_date_end() = Ts(253402300799, 0);
         u->set_enabled(true);
         return u;
       },
       "{id:1 date_start:1970-01-01T00:00:00Z date_end:9999-12-31T23:59:59Z enabled:true}"},
      {"invalid timestamp shows its fields",
       [] {
         // An invalid timestamp is not turned into a date. It prints as a plain record with its
         // raw seconds and nanos, so the bad -3 stays visible.
         auto u = std::make_unique<Quorix::model::User>();
         *u->mutable_date_end() = Ts(253402300800, -3);
         return u;
       },
       "{date_end:{seconds:253402300800 nanos:-3}}"},
      {"floating point, also not finite",
       [] {
         // NaN and negative infinity print as nan and -inf. altitude is a float field, and 1.5 is
         // exact in float, so it prints without extra digits.
         auto l = std::make_unique<Quorix::model::Log>();
         l->set_latitude(std::nan(""));
         l->set_longitude(-std::numeric_limits<double>::infinity());
         l->set_altitude(1.5f);
         l->set_event(Quorix::model::VERIFY_DURESS_CARD_FACCE);
         return l;
       },
       "{event:VERIFY_DURESS_CARD_FACCE latitude:nan longitude:-inf altitude:1.5}"},
      {"one-of member",
       [] {
         // sap_idoc is a one-of member. Only the set member appears, and the unset members of the
         // same one-of print nothing.
         auto c = std::make_unique<Vantor::model::Configuration>();
         c->set_id(3);
         c->mutable_sap_idoc()->set_path("in");
         return c;
       },
       R"({id:3 sap_idoc:{path:"in"}})"},
      {"Vantor enumerations",
       [] {
         // in_out is set before type, yet type is printed first, because the output follows field
         // numbers and not the order of the calls.
         auto l = std::make_unique<Vantor::model::Log>();
         l->set_in_out(Vantor::model::INOUT_IN);
         l->set_type(Vantor::model::GPS);
         return l;
       },
       "{type:GPS in_out:INOUT_IN}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // make() is called once per row. The returned record lives until the end of the full
    // expression, long enough for DebugText to read it.
    EXPECT_EQ(records::DebugText(*c.make()), c.text);
  }
}

TEST(DebugText, EscapesWhatWouldBreakOrForgeALogLine) {
  // The string with an embedded NUL is built with an explicit length of 9, so the NUL and the
  // bytes after it stay in the input.
  struct Case {
    std::string what;
    std::string input;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "ABC-123", R"("ABC-123")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line ends and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control bytes", std::string("a\0b\x1b[31m\x7f", 9), R"("a\x00b\x1b[31m\x7f")"},
      {"valid UTF-8 kept", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"line and paragraph separators", "a\xe2\x80\xa8\x62\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"C1 control", "a\xc2\x85z", R"("a\u0085z")"},
      {"invalid bytes", "a\xff\xfe", R"("a\xff\xfe")"},
      {"cut sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(records::Quote(c.input), c.quoted);
    // The same text goes through Quote and through DebugText inside a tag number, so both paths
    // must produce the same escaping.
    EXPECT_EQ(records::DebugText(BarcodeIdentification(c.input)),
              "{credentials:{tags:[{type:TAG_TYPE_BARCODE number:" + c.quoted + "}]}}");
  }
}

TEST(DebugText, BytesAreEscapedBytewise) {
  Quorix::model::Identification id;
  // data is a bytes field, so it is escaped byte by byte. The valid two-byte UTF-8 sequence
  // \xc3\xa9 still comes out as \x escapes, unlike the string rows above, where valid UTF-8 is
  // kept.
  id.set_data(std::string("A\0\xc3\xa9\n", 5));
  EXPECT_EQ(records::DebugText(id), R"({data:"A\x00\xc3\xa9\n"})");
}

TEST(DebugText, DeepNestingIsCut) {
  Vantor::model::UserGroup root;
  Vantor::model::UserGroup* g = &root;
  // Builds a parent chain 1000 levels deep whose ids count the depth from 1. The innermost parent
  // is present but has no id.
  for (int i = 0; i < 1000; ++i) {
    g->set_id(static_cast<std::uint32_t>(i + 1));
    g = g->mutable_parent();
  }
  std::string text = records::DebugText(root);
  // The output must stay on one line even when it is cut.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("{...}"), std::string::npos);
  // Depth levels printed, then the cut.
  EXPECT_NE(text.find("id:" + std::to_string(records::kDebugTextDepth)), std::string::npos);
  // The ids count depth, so finding id:32 but not id:33 shows that exactly kDebugTextDepth levels
  // are printed before {...}.
  EXPECT_EQ(text.find("id:" + std::to_string(records::kDebugTextDepth + 1)), std::string::npos);
}

}  // namespace
