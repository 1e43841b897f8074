/*
 * Tests the JSON form of protobuf records: json::Marshal output is compared text for text,
 * json::Unmarshal results are compared with records built from protobuf text format, and errors
 * are checked by type and by their field path. parseText and marshal turn failures into test
 * failures instead of aborting, so one bad case still lets the rest of a table run.
 * registerTestRules installs process-wide rules for jsontest.Config and jsontest.Filter, and each
 * test that depends on them calls it first because test order is not fixed. The round-trip tests
 * write random records, read them back and write them again.
 */
#include "platform/json/proto.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>

#include "platform/json/read_expect_test.h"
#include "platform/json/testing/random_record.h"
#include "records.pb.h"

namespace json = platform::json;
namespace errors = platform::errors;
namespace pb = google::protobuf;

namespace {

// A text that fails to parse is reported along with the text itself, and the record is still
// returned so the table loop carries on.
template <typename T>
T parseText(const std::string& text) {
  T m;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// On failure the error text is reported and an empty string comes back, which no expected JSON
// equals, so the case fails instead of dereferencing an empty result.
std::string marshal(const pb::Message& m) {
  auto out = json::Marshal(m);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : std::string();
}

// The rules that the records libraries switch on for their own types, applied to test records.
void registerTestRules() {
  // Registration is global and several tests reach this function, so call_once keeps the rules
  // from being registered twice whatever order the tests run in.
  static std::once_flag once;
  std::call_once(once, [] {
    // With this rule the members of Config's oneof are written and read as one object under the
    // key "Data", keyed by camel-cased member names, as the oneof cases below show.
    json::RegisterRules("jsontest.Config", {.oneofsAsObjects = true});
    json::MessageRules filter;
    // idValue is accepted as a key of Filter without being one of its fields: it reaches afterRead
    // and is never written.
    filter.extraKeys = {"idValue"};
    // Runs after the Filter object has been read, with the extra keys it carried; an error
    // returned here fails the whole read.
    filter.afterRead = [](pb::Message& m, const json::ExtraKeys& extra, json::Reader& r) {
      // Stays 0 when idValue is absent or null, and 0 means no id, so {"idValue":0,"value":"v"}
      // keeps value "v"; with {"idValue":1,"idValue":null} the record ends empty, so the null is
      // what reaches this hook.
      int64_t id = 0;
      if (auto v = extra.Get("idValue")) {
        // Puts the key on the reader's path so a wrong kind reports field "idValue":
        // {"idValue":"7"} gives a KindError with that field.
        json::Reader::Scope scope(r, "idValue");
        if (auto err = r.Int(*v, id)) return err;
      }
      auto& f = static_cast<jsontest::Filter&>(m);
      // Case-sensitive: "#ID#" is kept as read, while "#id#" is cleared even when no id follows.
      if (f.value() == "#id#") f.clear_value();
      // A nonzero id overrides whatever operator and condition the JSON gave:
      // {"idValue":-5,"operator":"like","condition":"OR"} ends as value "-5", operator "=",
      // condition "AND".
      if (id != 0) {
        f.set_value(std::to_string(id));
        f.set_operator_("=");
        f.set_condition("AND");
      }
      return errors::Error();
    };
    json::RegisterRules("jsontest.Filter", std::move(filter));
  });
}

// Each case fixes the exact text Marshal writes: proto field names as keys, fields in field-number
// order, zero scalars and absent records left out, present records written even when empty.
TEST(ProtoWrite, FormOfRecords) {
  registerTestRules();
  struct Case {
    std::string name;
    std::unique_ptr<pb::Message> msg;
    std::string want;
  };
  auto id = [](const std::string& t) {
    return std::make_unique<jsontest::Identification>(parseText<jsontest::Identification>(t));
  };
  auto sc = [](const std::string& t) {
    return std::make_unique<jsontest::Scalars>(parseText<jsontest::Scalars>(t));
  };
  auto tag = [](const std::string& t) {
    return std::make_unique<jsontest::Tag>(parseText<jsontest::Tag>(t));
  };
  auto cfg = [](const std::string& t) {
    return std::make_unique<jsontest::Config>(parseText<jsontest::Config>(t));
  };
  std::vector<Case> cases;
  cases.push_back({"zero record", id(""), "{}"});
  cases.push_back({"one barcode tag",
                   id(R"(credentials { tags { type: TAG_TYPE_BARCODE number: "A&B" } })"),
                   R"({"credentials":{"tags":[{"type":12288,"number":"A\u0026B"}]}})"});
  cases.push_back({"present but empty record", id("credentials {}"), R"({"credentials":{}})"});
  // Scalars set to their zero value are not written, so this record becomes {}.
  cases.push_back({"zero scalars left out", tag(R"(status: 0 default: false name: "")"), "{}"});
  cases.push_back({"keyword field name", tag("default: true duress: true"),
                   R"({"duress":true,"default":true})"});
  // Map entries are written sorted by key bytes, and a zero value inside a map is still written,
  // unlike a zero field.
  cases.push_back(
      {"map keys in byte order, values always written",
       id(R"(biographic_string { key: "b" value: "2" } biographic_string { key: "a" value: "" }
                         custom_integer { key: "k" value: 0 })"),
       R"({"biographic_string":{"a":"","b":"2"},"custom_integer":{"k":0}})"});
  cases.push_back({"bytes in standard Base64", id(R"(data: "ABC")"), R"({"data":"QUJD"})"});
  // Timestamps are written as objects of seconds and nanos, and a timestamp at zero is still a
  // present record, written as {}.
  cases.push_back({"timestamp 1.5 s after the epoch",
                   tag("expiration_time { seconds: 1 nanos: 500000000 }"),
                   R"({"expiration_time":{"seconds":1,"nanos":500000000}})"});
  cases.push_back(
      {"timestamp at the epoch", tag("expiration_time {}"), R"({"expiration_time":{}})"});
  // The text format lists the fields in another order; output follows field numbers: i32, u32,
  // u64.
  cases.push_back({"keys in number order, not declaration order", sc("u64: 4 i32: 1 u32: 3"),
                   R"({"i32":1,"u32":3,"u64":4})"});
  cases.push_back({"unnamed enumeration number", sc("kind: 7"), R"({"kind":7})"});
  // List elements are written even when zero, and an empty record element is written as {}.
  cases.push_back({"lists keep zero elements", sc("ints: 0 ints: -1 tags {} texts: ''"),
                   R"({"ints":[0,-1],"texts":[""],"tags":[{}]})"});
  // Integer keys sort as strings, so "-1" comes before "10", which comes before "9".
  cases.push_back(
      {"integer map keys in byte order",
       sc(R"(by_int { key: 9 value: "b" } by_int { key: 10 value: "a" } by_int { key: -1 value: "" })"),
       R"({"by_int":{"-1":"","10":"a","9":"b"}})"});
  cases.push_back({"bool and 64-bit map keys",
                   sc("by_flag { key: true value: 1 } by_flag { key: false value: 0 } "
                      "by_big { key: 18446744073709551615 value: 0.5 }"),
                   R"({"by_flag":{"false":0,"true":1},"by_big":{"18446744073709551615":0.5}})"});
  cases.push_back({"extreme integers",
                   sc("i32: -2147483648 i64: -9223372036854775808 u64: 18446744073709551615 "
                      "s32: -1 f64: 1"),
                   R"({"i32":-2147483648,"i64":-9223372036854775808,"u64":18446744073709551615,)"
                   R"("s32":-1,"f64":1})"});
  // -0.0 counts as zero and is left out; 1e21 is written with an exponent as 1e+21.
  cases.push_back({"floating point", sc("real32: 36.6 real64: -0.0 reals: 0 reals: 1e21"),
                   R"({"real32":36.6,"reals":[0,1e+21]})"});
  cases.push_back({"escaping in strings", sc(R"(text: "<\xe2\x80\xa8>" texts: "\"")"),
                   R"({"text":"\u003c\u2028\u003e","texts":["\""]})"});
  // With oneofsAsObjects, "Data" is written as null when no member is set, even on an otherwise
  // empty record.
  cases.push_back({"oneof object: no member", cfg("id: 3"), R"({"id":3,"Data":null})"});
  cases.push_back({"oneof object: zero record", cfg(""), R"({"Data":null})"});
  cases.push_back({"oneof object: record member", cfg(R"(sap_idoc { path: "in" })"),
                   R"({"Data":{"SapIdoc":{"path":"in"}}})"});
  // The Data key comes after the ordinary fields, and each member key is the camel-cased member
  // name, such as SapIdoc or Common.
  cases.push_back({"oneof object: after the fields before it",
                   cfg(R"(id: 1 name: "n" common { name { key: "k" value: "v" } })"),
                   R"({"id":1,"name":"n","Data":{"Common":{"name":{"k":"v"}}}})"});
  // A set scalar member is written even at its zero value, because which member is set is itself
  // part of the record.
  cases.push_back({"oneof object: zero scalar member still written", cfg(R"(note_text: "")"),
                   R"({"Data":{"NoteText":""}})"});
  // Without a registered rule, oneof members are ordinary fields under their own names.
  cases.push_back({"plain oneof members are fields",
                   std::make_unique<jsontest::PlainConfig>(
                       parseText<jsontest::PlainConfig>("id: 2 sap_idoc {}")),
                   R"({"id":2,"sap_idoc":{}})"});
  // Filter's idValue is read but never written back; only real fields appear.
  cases.push_back({"extra keys are never written",
                   std::make_unique<jsontest::Filter>(
                       parseText<jsontest::Filter>(R"(value: "42" operator: "=")")),
                   R"({"value":"42","operator":"="})"});
  for (const auto& c : cases) EXPECT_EQ(marshal(*c.msg), c.want) << c.name;
}

// Unknown fields survive binary parsing, but Marshal writes only fields that the schema declares.
TEST(ProtoWrite, FieldsUnknownToTheSchemaAreNotWritten) {
  jsontest::Tag t;
  t.set_number("x");
  std::string wire;
  ASSERT_TRUE(t.SerializeToString(&wire));
  wire += std::string("\xc8\x06\x01", 3);  // field 99, varint 1
  jsontest::Tag parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  // Confirms the extra field was really kept, so the check below tests the writer and not the
  // parser.
  ASSERT_FALSE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  EXPECT_EQ(marshal(parsed), R"({"number":"x"})");
}

// Through reflection a map field can hold two entry records with the same key "k", which normal
// map access never produces.
TEST(ProtoWrite, MapKeyAddedTwiceThroughReflectionIsWrittenOnce) {
  jsontest::Identification m;
  const auto* f = m.GetDescriptor()->FindFieldByName("biographic_string");
  for (const char* v : {"1", "2"}) {
    pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
    entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(), "k");
    entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_value(), v);
  }
  // A map keeps the later of two entries with one key.
  EXPECT_EQ(marshal(m), R"({"biographic_string":{"k":"2"}})");
}

// A NaN or infinity in a plain field, a float field or a list element fails Marshal for the whole
// record, with "unsupported value" in the error text.
TEST(ProtoWrite, NonFiniteFloatingPointFailsTheWholeRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<jsontest::Log> logs(4);
  logs[0].set_latitude(nan);
  logs[1].set_altitude(static_cast<float>(-inf));
  logs[2].add_samples(1);
  logs[2].add_samples(static_cast<float>(inf));
  // logs[3] has a valid field before the bad one, so not even a partly written text may come back.
  logs[3].set_user(1);
  logs[3].set_latitude(inf);
  for (const auto& l : logs) {
    auto out = json::Marshal(l);
    // The streamed *out is evaluated only when the assertion fails, that is when a text was
    // returned.
    ASSERT_FALSE(out) << *out;
    EXPECT_NE(out.error().Text().find("unsupported value"), std::string::npos)
        << out.error().Text();
  }
  // A non-finite value inside a map value fails the record too.
  jsontest::Scalars nested;
  (*nested.mutable_by_big())[1] = nan;
  EXPECT_FALSE(json::Marshal(nested));
}

// Reading: the record a JSON text gives, from a starting record.
TEST(ProtoRead, Identification) {
  struct Case {
    std::string name, start, json, want;
  };
  // null acts by kind: it clears bytes, maps, lists and records but leaves strings; records merge
  // into existing ones, lists are replaced whole, and maps merge with the later duplicate key
  // winning.
  const Case cases[] = {
      {"keys match regardless of case", "",
       R"({"CODE":"c","Credentials":{"TAGS":[{"Number":"1"}]}})",
       R"(code: "c" credentials { tags { number: "1" } })"},
      {"camel-case JSON names are not field names", "", R"({"biographicString":{"a":"1"}})", ""},
      {"null empties bytes", R"(data: "xyz")", R"({"data":null})", ""},
      {"null keeps a string", R"(code: "c")", R"({"code":null})", R"(code: "c")"},
      {"null makes a record absent", "credentials {}", R"({"credentials":null})", ""},
      {"null empties a map", R"(biographic_string { key: "a" value: "1" })",
       R"({"biographic_string":null})", ""},
      {"null empties a list", R"(credentials { tags {} })", R"({"credentials":{"tags":null}})",
       "credentials {}"},
      {"fields not named keep their values", R"(code: "c" data: "d")", R"({"data":"QUJD"})",
       R"(code: "c" data: "ABC")"},
      {"a record merges", R"(credentials { passwords: "p" })", R"({"credentials":{"tags":[{}]}})",
       R"(credentials { passwords: "p" tags {} })"},
      {"a list is replaced", R"(credentials { tags { name: "x" } })",
       R"({"credentials":{"tags":[{"number":"y"}]}})", R"(credentials { tags { number: "y" } })"},
      {"a map merges, the later key wins", R"(biographic_string { key: "a" value: "1" })",
       R"({"biographic_string":{"b":"2","a":"3","b":"4"}})",
       R"(biographic_string { key: "a" value: "3" } biographic_string { key: "b" value: "4" })"},
      {"a null list element is a zero element", "", R"({"credentials":{"tags":[null,{}]}})",
       "credentials { tags {} tags {} }"},
      {"a timestamp is an object", "",
       R"({"credentials":{"tags":[{"expiration_time":{"seconds":253402300799}}]}})",
       "credentials { tags { expiration_time { seconds: 253402300799 } } }"},
      {"an empty object is a present record", "", R"({"credentials":{}})", "credentials {}"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own record, so merging is tested against that starting value.
    auto m = parseText<jsontest::Identification>(c.start);
    auto err = json::Unmarshal(c.json, m);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto want = parseText<jsontest::Identification>(c.want);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(m, want))
        << c.name << "\n got: " << m.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

TEST(ProtoRead, Scalars) {
  struct Case {
    std::string json, want;
  };
  // Map key "01" reads as 1 and is then overwritten by "1", and "-0" reads as 0; 1e-400 underflows
  // to zero, so real64 stays unset; a null list element becomes 0, and a null bytes element
  // becomes empty.
  const Case cases[] = {
      {R"({"i32":-5,"u64":18446744073709551615,"flag":true,"kind":7})",
       "i32: -5 u64: 18446744073709551615 flag: true kind: 7"},
      {R"({"ints":[1,null,3]})", "ints: 1 ints: 0 ints: 3"},
      {R"({"by_int":{"01":"a","1":"b","-0":"z"}})",
       R"(by_int { key: 1 value: "b" } by_int { key: 0 value: "z" })"},
      {R"({"by_flag":{"true":1}})", "by_flag { key: true value: 1 }"},
      {R"({"by_name":{"k":null}})", R"(by_name { key: "k" value {} })"},
      {R"({"real32":0.1,"real64":1e-400})", "real32: 0.1"},
      {R"({"blobs":["QUJD",null]})", R"(blobs: "ABC" blobs: "")"},
      {R"({"ts":{"seconds":-62135596800,"nanos":0}})", "ts { seconds: -62135596800 }"},
  };
  for (const auto& c : cases) {
    jsontest::Scalars m;
    auto err = json::Unmarshal(c.json, m);
    ASSERT_FALSE(err) << c.json << ": " << err.Text();
    auto want = parseText<jsontest::Scalars>(c.want);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(m, want))
        << c.json << "\n got: " << m.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

TEST(ProtoRead, WrongKindsFailWithFieldPath) {
  struct Case {
    std::string json, field, type, found;
  };
  // Found keeps a number's literal text (1e3, 4294967296), nested fields report a dotted path such
  // as tags.number, and a top-level value has an empty path; "1e3" fails int64 because integers
  // must have no exponent.
  const Case cases[] = {
      {R"({"kind":"TAG_TYPE_BARCODE"})", "kind", "jsontest.TagType", "string"},
      {R"({"kind":1.5})", "kind", "jsontest.TagType", "number 1.5"},
      {R"({"u32":-1})", "u32", "uint32", "number -1"},
      {R"({"u32":4294967296})", "u32", "uint32", "number 4294967296"},
      {R"({"i32":2147483648})", "i32", "int32", "number 2147483648"},
      {R"({"i64":1e3})", "i64", "int64", "number 1e3"},
      {R"({"flag":"true"})", "flag", "bool", "string"},
      {R"({"flag":1})", "flag", "bool", "number 1"},
      {R"({"text":5})", "text", "string", "number 5"},
      {R"({"text":{}})", "text", "string", "object"},
      {R"({"blob":"!!"})", "blob", "bytes", "string (not Base64)"},
      {R"({"real32":1e39})", "real32", "float32", "number 1e39"},
      {R"({"real64":"1.5"})", "real64", "float64", "string"},
      {R"({"ints":{}})", "ints", "list of int32", "object"},
      {R"({"ints":[1,"2"]})", "ints", "int32", "string"},
      {R"({"tags":[1]})", "tags", "jsontest.Tag", "number 1"},
      {R"({"tags":[{"number":1}]})", "tags.number", "string", "number 1"},
      {R"({"by_int":{"x":"a"}})", "by_int", "int32", "number x"},
      {R"({"by_int":[]})", "by_int", "map of string", "array"},
      {R"({"by_name":{"k":{"type":"x"}}})", "by_name.type", "jsontest.TagType", "string"},
      {R"({"ts":"2023-06-02T10:00:00Z"})", "ts", "google.protobuf.Timestamp", "string"},
      {R"({"ts":{"seconds":"1"}})", "ts.seconds", "int64", "string"},
      {R"(["i32"])", "", "jsontest.Scalars", "array"},
  };
  for (const auto& c : cases) {
    jsontest::Scalars m;
    auto err = json::Unmarshal(c.json, m);
    auto* k = errors::As<json::KindError>(err);
    ASSERT_NE(k, nullptr) << c.json << ": " << err.Text();
    EXPECT_EQ(k->Field(), c.field) << c.json;
    EXPECT_EQ(k->Type(), c.type) << c.json;
    EXPECT_EQ(k->Found(), c.found) << c.json;
  }
}

TEST(ProtoRead, UnknownKeysSkippedOrRefused) {
  // The unknown key sits inside credentials; lax reading skips it but still marks credentials
  // present.
  const std::string body = R"({"code":"c","credentials":{"tagz":[]}})";
  jsontest::Identification lax;
  ASSERT_FALSE(json::Unmarshal(body, lax));
  EXPECT_EQ(lax.code(), "c");
  EXPECT_TRUE(lax.has_credentials());

  jsontest::Identification strict;
  auto err = json::Unmarshal(body, strict, {.disallowUnknownFields = true});
  auto* u = errors::As<json::UnknownFieldError>(err);
  ASSERT_NE(u, nullptr) << err.Text();
  // The error text names only the key, not its path.
  EXPECT_EQ(err.Text(), R"(json: unknown field "tagz")");
}

TEST(ProtoRead, InputErrorsAndFirstValueOnly) {
  jsontest::Tag t;
  // Empty or blank input is end of input, a cut-off text is unexpected end of input, and a
  // trailing comma is a syntax error.
  EXPECT_TRUE(errors::Is(json::Unmarshal("", t), json::ErrEndOfInput));
  EXPECT_TRUE(errors::Is(json::Unmarshal("  \n", t), json::ErrEndOfInput));
  EXPECT_TRUE(errors::Is(json::Unmarshal(R"({"number":"1)", t), json::ErrUnexpectedEndOfInput));
  EXPECT_NE(errors::As<json::SyntaxError>(json::Unmarshal(R"({"number":1,})", t)), nullptr);
  // Only the first JSON value is read; whatever follows, even text that is not JSON, is ignored.
  auto err = json::Unmarshal(R"({"number":"1"} {"number":"2"} junk)", t);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.number(), "1");
  // A top-level null leaves the record alone.
  ASSERT_FALSE(json::Unmarshal("null", t));
  EXPECT_EQ(t.number(), "1");
}

// 998 nested records read and write back to the same text, while 1000 fail as a syntax error.
TEST(ProtoRead, DeepRecordsAreBoundedByTheNestingLimit) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"parent":)";
    s += "{}";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  jsontest::Node n;
  ASSERT_FALSE(json::Unmarshal(nested(998), n));
  EXPECT_EQ(marshal(n), nested(998));
  jsontest::Node deep;
  auto err = json::Unmarshal(nested(1000), deep);
  EXPECT_NE(errors::As<json::SyntaxError>(err), nullptr) << err.Text();
}

// The Data object fills only the member already set in the record, and the keys of other members
// are skipped or refused like unknown keys; member field names are not keys of the record.
TEST(ProtoRules, OneofAsObjectReading) {
  registerTestRules();
  struct Case {
    std::string name, start, json;
    bool strict;
    std::string want;  // text form, or "error: <field>" for a KindError, "unknown: <key>"
  };
  const Case cases[] = {
      {"needs a member to fill", "", R"({"Data":{"SapIdoc":{"path":"p"}}})", false, "error: Data"},
      {"even for an empty object", "id: 1", R"({"Data":{}})", false, "error: Data"},
      {"null with no member is fine", "", R"({"id":3,"Data":null})", false, "id: 3"},
      {"null clears the member", R"(sap_idoc { path: "x" })", R"({"Data":null})", false, ""},
      {"fills the held member", "sap_idoc {}", R"({"Data":{"SapIdoc":{"path":"p"}}})", false,
       R"(sap_idoc { path: "p" })"},
      {"keys match regardless of case", "sap_idoc {}", R"({"data":{"sapidoc":{"PATH":"p"}}})",
       false, R"(sap_idoc { path: "p" })"},
      {"other members' keys are skipped", "sap_idoc {}",
       R"({"Data":{"Common":{"name":{}},"SapIdoc":{"delete":true}}})", false,
       "sap_idoc { delete: true }"},
      {"... or refused when strict", "sap_idoc {}", R"({"Data":{"Common":{}}})", true,
       "unknown: Common"},
      {"member names are not keys of the record", "", R"({"sap_idoc":{}})", true,
       "unknown: sap_idoc"},
      {"scalar member", R"(note_text: "")", R"({"Data":{"NoteText":"hi"}})", false,
       R"(note_text: "hi")"},
      {"wrong kind", "sap_idoc {}", R"({"Data":5})", false, "error: Data"},
      {"wrong kind inside the member", "sap_idoc {}", R"({"Data":{"SapIdoc":{"delete":0}}})", false,
       "error: Data.SapIdoc.delete"},
  };
  for (const auto& c : cases) {
    auto m = parseText<jsontest::Config>(c.start);
    auto err = json::Unmarshal(c.json, m, {.disallowUnknownFields = c.strict});
    // Cases whose want names a failure are checked inside this call and then skipped.
    if (json::testing::ExpectReadFailure(err, c.want, c.name)) continue;
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto want = parseText<jsontest::Config>(c.want);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(m, want))
        << c.name << "\n got: " << m.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

TEST(ProtoRules, ExtraKeyAndAfterReadHook) {
  registerTestRules();
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"({"property":"user","idValue":42})",
       R"(property: "user" value: "42" operator: "=" condition: "AND")"},
      {R"({"value":"#id#","operator":"like"})", R"(operator: "like")"},
      {R"({"value":"#id#","idValue":7})", R"(value: "7" operator: "=" condition: "AND")"},
      {R"({"value":"#ID#"})", R"(value: "#ID#")"},
      {R"({"idValue":-5,"operator":"like","condition":"OR"})",
       R"(value: "-5" operator: "=" condition: "AND")"},
      {R"({"IDVALUE":3})", R"(value: "3" operator: "=" condition: "AND")"},
      {R"({"idValue":0,"value":"v"})", R"(value: "v")"},
      {R"({"idValue":1,"idValue":null})", ""},
  };
  for (const auto& c : cases) {
    jsontest::Filter f;
    auto err = json::Unmarshal(c.json, f, {.disallowUnknownFields = true});
    ASSERT_FALSE(err) << c.json << ": " << err.Text();
    auto want = parseText<jsontest::Filter>(c.want);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(f, want))
        << c.json << "\n got: " << f.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
  jsontest::Filter f;
  auto err = json::Unmarshal(R"({"idValue":"7"})", f);
  auto* k = errors::As<json::KindError>(err);
  ASSERT_NE(k, nullptr) << err.Text();
  EXPECT_EQ(k->Field(), "idValue");

  jsontest::Config c;
  // idValue is registered only for Filter, so on Config it is an ordinary unknown key: skipped
  // when lax, refused when strict.
  EXPECT_FALSE(json::Unmarshal(R"({"idValue":1})", c, {.disallowUnknownFields = false}));
  EXPECT_NE(errors::As<json::UnknownFieldError>(
                json::Unmarshal(R"({"idValue":1})", c, {.disallowUnknownFields = true})),
            nullptr)
      << "extra keys belong to the record type that registered them";
}

TEST(ProtoRules, CamelCaseOfNames) {
  struct Case {
    std::string in, want;
  };
  // Pins edge cases of the name conversion: leading underscores, digits after an underscore,
  // doubled underscores and names already in camel case.
  const Case cases[] = {{"data", "Data"},
                        {"sap_rfc", "SapRfc"},
                        {"sap_idoc", "SapIdoc"},
                        {"synchronization", "Synchronization"},
                        {"_x", "XX"},
                        {"a_1", "A_1"},
                        {"gitVersion", "GitVersion"},
                        {"a__b", "A_B"}};
  for (const auto& c : cases) EXPECT_EQ(json::GoCamelCase(c.in), c.want) << c.in;
}

// Written records read back equal, and writing again gives the same text.
template <typename T>
void roundTrips(int count, uint64_t seed) {
  registerTestRules();
  // A fixed seed per type makes every failure reproducible.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < count; ++i) {
    T m;
    json::testing::FillRandom(m, rng, 3);
    // Through the binary form so that maps hold each key once.
    T orig;
    // Serializing and parsing again leaves one entry per map key, so the record compared below
    // holds only what the JSON can carry.
    ASSERT_TRUE(orig.ParseFromString(m.SerializeAsString()));
    auto text = json::Marshal(orig);
    ASSERT_TRUE(text) << text.error().Text() << "\n" << orig.ShortDebugString();
    T back;
    // Reading a oneof object fills only the member already set, so back must hold the same member
    // before it is read.
    json::testing::PrepareOneofs(orig, back);
    // Strict reading makes the round trip fail on any key that Marshal writes but reading cannot
    // place.
    auto err = json::Unmarshal(*text, back, {.disallowUnknownFields = true});
    ASSERT_FALSE(err) << err.Text() << "\n" << *text;
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(orig, back))
        << T::descriptor()->full_name() << " #" << i << "\n json: " << *text
        << "\n orig: " << orig.ShortDebugString() << "\n back: " << back.ShortDebugString();
    auto again = json::Marshal(back);
    ASSERT_TRUE(again);
    // Writing the read record again must give identical text, so the output does not depend on how
    // the record was built.
    ASSERT_EQ(*again, *text);
  }
}

// Each type gets its own seed, so the random records differ from type to type.
TEST(ProtoRoundTrip, RandomRecordsOfEveryTestType) {
  roundTrips<jsontest::Tag>(300, 1);
  roundTrips<jsontest::Credentials>(300, 2);
  roundTrips<jsontest::Identification>(300, 3);
  roundTrips<jsontest::Scalars>(500, 4);
  roundTrips<jsontest::Node>(300, 5);
  roundTrips<jsontest::Config>(300, 6);
  roundTrips<jsontest::PlainConfig>(300, 7);
  roundTrips<jsontest::Log>(300, 8);
}

}  // namespace
