// The JSON form of the real records of both libraries, through the one record codec. Nothing here
// registers rules: the Vantor rules must already be in place because this binary links `records`.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Quorix/model/identification.pb.h"
#include "Quorix/model/records.h"
#include "Quorix/model/testing/record_types.h"
#include "Quorix/model/user.pb.h"
#include "platform/json/decoder.h"
#include "platform/json/proto.h"
#include "platform/json/read_expect_test.h"
#include "platform/json/reader.h"
#include "platform/json/testing/random_record.h"

namespace {

namespace json = platform::json;
namespace errors = platform::errors;
namespace pb = google::protobuf;

// A record of the named type, filled from protobuf's text form; nullptr (and a failure) when the
// type or the text is wrong.
std::unique_ptr<pb::Message> record(const std::string& type, const std::string& text) {
  // Only types compiled into this binary are in the generated pool, so the name must be a full
  // name such as Quorix.model.Tag.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) {
    ADD_FAILURE() << "no record type " << type;
    return nullptr;
  }
  // New on the shared prototype gives an empty record owned by the unique_ptr; the prototype
  // itself is never filled.
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  // Text-form parsing fails on unknown field or enum names, which catches typos in the cases.
  if (!pb::TextFormat::ParseFromString(text, m.get())) {
    ADD_FAILURE() << type << ": bad text " << text;
    return nullptr;
  }
  return m;
}

// On a failed write this records a non-fatal failure and returns an empty string, so the caller's
// comparison fails too and the test goes on.
std::string marshal(const pb::Message& m) {
  auto out = json::Marshal(m);
  // The message after << is built only when the check fails, so error() is read only from a failed
  // result.
  EXPECT_TRUE(out) << m.GetDescriptor()->full_name() << ": " << out.error().Text();
  return out ? *out : std::string();
}

// Compares field by field through reflection, so records of any type can be checked.
bool equal(const pb::Message& a, const pb::Message& b) {
  return pb::util::MessageDifferencer::Equals(a, b);
}

// ---- Writing -------------------------------------------------------------------------------

TEST(RecordsJSON, WrittenForm) {
  // type is a full record name, text is the record in protobuf text form, and want is the exact
  // JSON bytes.
  struct Case {
    std::string type, text, want;
  };
  const Case cases[] = {
      // Device records
      {"Quorix.model.Image", R"(data: "ABC")", R"({"data":"QUJD"})"},
      {"Quorix.model.Image", R"(format: IMAGE_FORMAT_PNG data: "\377\000" width: 640 res: 500)",
       R"({"format":80,"data":"/wA=","width":640,"res":500})"},
      {"Quorix.model.Capabilities", "can_capture: true", R"({"can_capture":true})"},
      {"Quorix.model.Capabilities", "", "{}"},
      {"Quorix.model.Capabilities", "resolutions: 500 resolutions: 0 indicator_type: 1",
       R"({"resolutions":[500,0],"indicator_type":1})"},
      {"Quorix.model.Description", R"(name: "r" vendor_id: 0 product_id: 0)", R"({"name":"r"})"},
      {"Quorix.model.Description", R"(serial_number: "S1" vendor_id: 1027 product_id: 24577)",
       R"({"serial_number":"S1","vendor_id":1027,"product_id":24577})"},
      {"Quorix.model.Fingerprint", "expiration_time { seconds: 1 nanos: 500000000 } created_at {}",
       R"({"expiration_time":{"seconds":1,"nanos":500000000},"created_at":{}})"},
      {"Quorix.model.Fingerprint",
       R"(finger: FINGER_UNKNOWN template: "T" algorithm: ALGORITHM_NEUROTEC duress: true)",
       R"({"finger":100,"template":"VA==","algorithm":160,"duress":true})"},
      // Identity records
      {"Quorix.model.Identification", "", "{}"},
      {"Quorix.model.Identification", "credentials {}", R"({"credentials":{}})"},
      {"Quorix.model.Identification",
       R"(credentials { tags { type: TAG_TYPE_BARCODE number: "ABC" } })",
       R"({"credentials":{"tags":[{"type":12288,"number":"ABC"}]}})"},
      {"Quorix.model.Tag", R"(type: TAG_TYPE_BARCODE number: "A&B" status: 0 default: false)",
       R"({"type":12288,"number":"A\u0026B"})"},
      {"Quorix.model.Tag", "type: 7", R"({"type":7})"},
      {"Quorix.model.Tag", "default: true status: TAG_STATUS_LOST",
       R"({"status":4,"default":true})"},
      {"Quorix.model.Identification",
       R"(custom_string { key: "b" value: "2" } custom_string { key: "a" value: "1" })",
       R"({"custom_string":{"a":"1","b":"2"}})"},
      {"Quorix.model.Identification",
       R"(biographic_integer { key: "\303\251" value: 3 } biographic_integer { key: "a" value: 1 }
          biographic_integer { key: "B" value: 2 } biographic_integer { key: "" value: 0 })",
       R"({"biographic_integer":{"":0,"B":2,"a":1,"é":3}})"},
      {"Quorix.model.Identification", R"(custom_string { key: "<k>" value: "&" })",
       R"({"custom_string":{"\u003ck\u003e":"\u0026"}})"},
      {"Quorix.model.User",
       "date_end { seconds: 253402300799 } admin_level: ADMIN_LEVEL_ADMINISTRATOR enabled: true",
       R"({"date_end":{"seconds":253402300799},"admin_level":65535,"enabled":true})"},
      {"Quorix.model.Network", R"(ip: "192.168.1.10" port: 70000)",
       R"({"ip":"192.168.1.10","port":70000})"},
      {"Quorix.model.Query", "limit: 2147483647", R"({"limit":2147483647})"},
      {"Quorix.model.Filter", R"(value: "#id#")", R"({"value":"#id#"})"},
      // UTF-8 and escaping
      {"Quorix.model.Tag", R"(number: "<a>&\342\200\250\342\200\251")",
       R"({"number":"\u003ca\u003e\u0026\u2028\u2029"})"},
      {"Quorix.model.Tag", R"(name: "a\377b\300")", R"({"name":"a\ufffdb\ufffd"})"},
      {"Quorix.model.Tag", R"(name: "q\"\\\n\r\t\001\037/\177")",
       "{\"name\":\"q\\\"\\\\\\n\\r\\t\\u0001\\u001f/\x7f\"}"},
      {"Quorix.model.Tag", R"(name: "\303\251\342\202\254\360\237\230\200")", R"({"name":"é€😀"})"},
      // Other records
      {"Quorix.model.Log", R"(latitude: 51.5 altitude: 0.25 speed: 0.1 details: "x")",
       R"({"latitude":51.5,"altitude":0.25,"speed":0.1,"details":"x"})"},
      {"Quorix.model.Data", R"(fingerprints { image { data: "A" } quality: -1 quality: 0 })",
       R"({"fingerprints":[{"image":[{"data":"QQ=="}],"quality":[-1,0]}]})"},
      {"Vantor.model.Configuration", "id: 3", R"({"id":3,"Data":null})"},
      {"Vantor.model.Configuration", "", R"({"Data":null})"},
      {"Vantor.model.Configuration", R"(sap_idoc { path: "in" })",
       R"({"Data":{"SapIdoc":{"path":"in"}}})"},
      {"Vantor.model.Configuration",
       R"(id: 1 type: CONFIGURATION_TYPE_PLUGIN_SAP_RFC name: "n" sap_rfc { client: "100" })",
       R"({"id":1,"type":16400,"name":"n","Data":{"SapRfc":{"client":"100"}}})"},
      {"Vantor.model.Configuration",
       R"(common { name { key: "b" value: "2" } name { key: "a" value: "1" } })",
       R"({"Data":{"Common":{"name":{"a":"1","b":"2"}}}})"},
      {"Vantor.model.Configuration", "database {}", R"({"Data":{"Database":{}}})"},
      {"Vantor.model.Configuration", "synchronization { enabled: true }",
       R"({"Data":{"Synchronization":{"enabled":true}}})"},
      {"Vantor.model.Filter", R"(property: "user" value: "42" operator: "=" condition: "AND")",
       R"({"property":"user","value":"42","operator":"=","condition":"AND"})"},
      {"Vantor.model.Query", R"(filters { value: "7" } columns: "a" export: PDF)",
       R"({"filters":[{"value":"7"}],"columns":["a"],"export":2})"},
      {"Vantor.model.Version", R"(gitVersion: "g" buildDate { seconds: -62135596800 })",
       R"({"gitVersion":"g","buildDate":{"seconds":-62135596800}})"},
      {"Vantor.model.File", R"(length: -1 data: "xy")", R"({"length":-1,"data":"eHk="})"},
      {"Vantor.model.VisitLog", "Visit_place { id: 1 }", R"({"Visit_place":{"id":1}})"},
      {"Vantor.model.PermissionItem",
       R"(routes { method: "GET" permission: PERMISSION_CRUD_READ })",
       R"({"routes":[{"method":"GET","permission":2}]})"},
      {"Vantor.model.User",
       R"(groups_id: 0 groups_id: 4294967295 groups_name: "" thumbnail: "\000")",
       R"({"groups_id":[0,4294967295],"groups_name":[""],"thumbnail":"AA=="})"},
      {"Vantor.model.Log", "in_out: INOUT_IN_OUT latitude: -0.0", R"({"in_out":3})"},
      {"Vantor.model.UserGroup", "parent { parent {} } childs {}",
       R"({"parent":{"parent":{}},"childs":[{}]})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so every row is reported; only a record that
  // fails to build stops it.
  for (const auto& c : cases) {
    auto m = record(c.type, c.text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(marshal(*m), c.want) << c.type << " { " << c.text << " }";
  }
}

// What the reader loop sends for a scanned code: exact bytes, and the same record back.
TEST(RecordsJSON, IdentificationOfAScannedCode) {
  Quorix::model::Identification id;
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
  tag->set_number("A&B");
  const std::string want = R"({"credentials":{"tags":[{"type":12288,"number":"A\u0026B"}]}})";
  ASSERT_EQ(marshal(id), want);

  Quorix::model::Identification back;
  // Strict reading: every key the writer produced must name a field, or the read fails.
  auto err = json::Unmarshal(want, back, {.disallowUnknownFields = true});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(equal(id, back)) << back.ShortDebugString();
  EXPECT_EQ(back.credentials().tags(0).number(), "A&B");
}

TEST(RecordsJSON, ZeroRecordOfEveryTypeIsAnEmptyObject) {
  const auto types = records::testing::AllRecordTypes();
  // Pins the number of record types; a type that is added or removed must be counted here and in
  // the random round-trip test.
  ASSERT_EQ(types.size(), 87u);
  for (const pb::Descriptor* d : types) {
    // A fresh record holds only zero values, so nothing but the Configuration's Data may be
    // written.
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // The one-of of the Vantor Configuration is always written.
    const char* want = d->full_name() == "Vantor.model.Configuration" ? R"({"Data":null})" : "{}";
    EXPECT_EQ(marshal(*m), want) << d->full_name();
  }
}

// Every float and double field of every record, alone or inside a list, and records nested in
// others: a value that is not a finite number fails the write of the whole record.
TEST(RecordsJSON, NonFiniteFloatsFailTheWrite) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  int fields = 0;
  for (const pb::Descriptor* d : records::testing::AllRecordTypes()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      bool isDouble = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE;
      if (!isDouble && f->cpp_type() != pb::FieldDescriptor::CPPTYPE_FLOAT) continue;
      // Counts the fields tried, so the total below shows that none was missed or added unnoticed.
      ++fields;
      // Each bad value gets a fresh record, so exactly one field holds it.
      for (double bad : {kNaN, kInf, -kInf}) {
        std::unique_ptr<pb::Message> m(
            pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
        const pb::Reflection* r = m->GetReflection();
        // A repeated field gets a finite 1 first, so the bad value is the second element and one
        // bad element must fail the whole list.
        if (f->is_repeated()) {
          isDouble ? r->AddDouble(m.get(), f, 1) : r->AddFloat(m.get(), f, 1);
          // NaN and both infinities keep their kind when narrowed to float.
          isDouble ? r->AddDouble(m.get(), f, bad) : r->AddFloat(m.get(), f, float(bad));
        } else {
          isDouble ? r->SetDouble(m.get(), f, bad) : r->SetFloat(m.get(), f, float(bad));
        }
        auto out = json::Marshal(*m);
        // *out is streamed only when the write wrongly succeeded, so it is never read from a
        // failed result.
        ASSERT_FALSE(out) << f->full_name() << " = " << bad << " written as " << *out;
        EXPECT_NE(out.error().Text().find("unsupported value"), std::string::npos)
            << out.error().Text();
      }
    }
  }
  // Quorix Log (2 double, 4 float), Vantor Log (the same), VaccineRecord (2 double).
  EXPECT_EQ(fields, 14);

  struct Case {
    std::string type, text;
  };
  // Bad values below the top level: in the second record of a list, and in one nested record while
  // a sibling record holds a finite value.
  const Case nested[] = {
      {"Quorix.model.EUDCC",
       "covid_cert { vaccine_records { doses: 1 } vaccine_records { dose_series: inf } }"},
      {"Vantor.model.Historic", "log_in { latitude: 1 } log_out { longitude: nan }"},
      {"Vantor.model.Historic", R"(user { code: "u" } log_out { mdcourse: -inf })"},
  };
  for (const auto& c : nested) {
    auto m = record(c.type, c.text);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(json::Marshal(*m)) << c.type << " { " << c.text << " }";
  }
  // The largest finite numbers are fine.
  auto big = record("Quorix.model.Log", "latitude: 1.7976931348623157e308 speed: 3.4028235e38");
  ASSERT_NE(big, nullptr);
  // The largest finite values are written in exponent form with an explicit + sign.
  EXPECT_EQ(marshal(*big), R"({"latitude":1.7976931348623157e+308,"speed":3.4028235e+38})");
}

// ---- Reading -------------------------------------------------------------------------------

TEST(RecordsJSON, Reading) {
  // start is a text-form record that the JSON is read onto, so a case can show what reading keeps,
  // changes or clears; want is the record expected afterwards.
  struct Case {
    std::string type, start, json, want;
  };
  // Keys match field names in any case but not in camelCase, and unknown keys are skipped. Null
  // clears records, lists, maps and bytes but leaves strings and numbers alone, and a null inside
  // a list reads as zero. Maps merge new keys into the old ones, while lists are replaced. Bad
  // UTF-8 reads as U+FFFD.
  const Case cases[] = {
      {"Quorix.model.Description", "", R"({"Serial_Number":"A1"})", R"(serial_number: "A1")"},
      {"Quorix.model.Description", "", R"({"serialNumber":"A1"})", ""},
      {"Quorix.model.Image", R"(data: "xyz" size: 3)", R"({"data":null})", "size: 3"},
      {"Quorix.model.Image", "size: 5", R"({"size":null})", "size: 5"},
      {"Quorix.model.User", "", R"({"enabled":true,"date_end":{"seconds":253402300799}})",
       "enabled: true date_end { seconds: 253402300799 }"},
      {"Quorix.model.User", "", R"({"id":1})", "id: 1"},
      {"Quorix.model.Network", "", R"({"ip":"192.168.1.10","port":70000})",
       R"(ip: "192.168.1.10" port: 70000)"},
      {"Quorix.model.Network", "", R"({"server":"10.0.0.1","server_port":8080})",
       R"(server: "10.0.0.1" server_port: 8080)"},
      {"Quorix.model.Network", "", R"({"mask":"x","ip":"1"})", R"(ip: "1")"},
      {"Quorix.model.Identification", "credentials { tags {} }", R"({"credentials":null})", ""},
      {"Quorix.model.Identification", "credentials { tags {} }", R"({"credentials":{"tags":null}})",
       "credentials {}"},
      {"Quorix.model.Identification", R"(custom_string { key: "a" value: "1" })",
       R"({"custom_string":null})", ""},
      {"Quorix.model.Identification", R"(custom_string { key: "a" value: "1" })",
       R"({"custom_string":{"b":"2"}})",
       R"(custom_string { key: "a" value: "1" } custom_string { key: "b" value: "2" })"},
      {"Quorix.model.Identification", R"(code: "c" thumbnail: "t")", R"({"code":null})",
       R"(code: "c" thumbnail: "t")"},
      {"Quorix.model.Identification", "",
       R"({"CREDENTIALS":{"Tags":[{"TYPE":12305,"NUMBER":"q"}]}})",
       R"(credentials { tags { type: TAG_TYPE_BARCODE_QR_CODE number: "q" } })"},
      {"Quorix.model.Identification", "", R"({"credentials":{}})", "credentials {}"},
      {"Quorix.model.Tag", "", R"({"type":7,"expiration_time":{"seconds":1,"nanos":500000000}})",
       "type: 7 expiration_time { seconds: 1 nanos: 500000000 }"},
      {"Quorix.model.Tag", "", R"({"expiration_time":{}})", "expiration_time {}"},
      {"Quorix.model.Tag", "expiration_time { seconds: 5 }", R"({"expiration_time":null})", ""},
      {"Quorix.model.Tag", "", R"({"number":"A\u0026B \u00e9\ud83d\ude00 \u2028"})",
       R"(number: "A&B \303\251\360\237\230\200 \342\200\250")"},
      {"Quorix.model.Tag", "", "{\"name\":\"a\xff\"}", R"(name: "a\357\277\275")"},
      {"Quorix.model.Capabilities", "", R"({"resolutions":[500,null]})",
       "resolutions: 500 resolutions: 0"},
      {"Quorix.model.Log", "", R"({"latitude":-12.5,"speed":1e-3})",
       "latitude: -12.5 speed: 0.001"},
      {"Vantor.model.Version", "", R"({"GITVERSION":"x","git_version":"y"})", R"(gitVersion: "x")"},
      {"Vantor.model.VisitLog", "", R"({"visit_place":{"id":1},"visit":{"id":2}})",
       "Visit_place { id: 1 } visit { id: 2 }"},
      {"Vantor.model.User", "groups_id: 1", R"({"groups_id":[2,3]})", "groups_id: 2 groups_id: 3"},
  };
  for (const auto& c : cases) {
    auto m = record(c.type, c.start);
    auto want = record(c.type, c.want);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(want, nullptr);
    // Not strict, so keys that name no field, such as mask and serialNumber, are skipped.
    auto err = json::Unmarshal(c.json, *m);
    ASSERT_FALSE(err) << c.type << " " << c.json << ": " << err.Text();
    // Compared in full, so a field that the read should have kept or cleared shows in the diff.
    EXPECT_TRUE(equal(*m, *want)) << c.type << " " << c.json << "\n got: " << m->ShortDebugString()
                                  << "\nwant: " << want->ShortDebugString();
  }
}

TEST(RecordsJSON, ReadingFailures) {
  // strict sets disallowUnknownFields; field is empty when the whole document has the wrong kind.
  struct Case {
    std::string type, json;
    bool strict;
    std::string field;  // KindError's field path, or "unknown: <key>"
  };
  // Wrong kinds fail rather than convert: a time given as a string, a bool or number given as a
  // string, an enum by name, a fraction or out-of-range value for an integer field, and base64 of
  // the wrong length. The path joins record levels with dots and leaves out list positions, as in
  // credentials.tags.number.
  const Case cases[] = {
      {"Quorix.model.User", R"({"date_start":"2023-06-02T10:00:00Z"})", false, "date_start"},
      {"Quorix.model.User", R"({"enabled":"true"})", false, "enabled"},
      {"Quorix.model.Network", R"({"port":-1})", false, "port"},
      {"Quorix.model.Network", R"({"port":1.5})", false, "port"},
      {"Quorix.model.Network", R"({"port":4294967296})", false, "port"},
      {"Quorix.model.Network", R"({"ip":"1","mask":"x"})", true, "unknown: mask"},
      {"Quorix.model.Description", R"({"serialNumber":"A1"})", true, "unknown: serialNumber"},
      {"Quorix.model.Tag", R"({"type":"TAG_TYPE_BARCODE"})", false, "type"},
      {"Quorix.model.Tag", R"({"type":12288.5})", false, "type"},
      {"Quorix.model.Tag", R"({"expiration_time":{"seconds":1e20}})", false,
       "expiration_time.seconds"},
      {"Quorix.model.Image", R"({"data":"QUJ"})", false, "data"},
      {"Quorix.model.Identification", R"({"credentials":{"tags":[{"number":5}]}})", false,
       "credentials.tags.number"},
      {"Quorix.model.Identification", R"({"credentials":[]})", false, "credentials"},
      {"Quorix.model.Identification", R"({"custom_integer":{"a":-1}})", false, "custom_integer"},
      {"Quorix.model.Identification", R"("x")", false, ""},
      {"Quorix.model.Fingerprint", R"({"created_at":{"seconds":"1"}})", false,
       "created_at.seconds"},
      {"Vantor.model.Log", R"({"latitude":"1.5"})", false, "latitude"},
      {"Vantor.model.File", R"({"length":1.5})", false, "length"},
      {"Vantor.model.User", R"({"groups_id":[1,-2]})", false, "groups_id"},
  };
  for (const auto& c : cases) {
    auto m = record(c.type, "");
    ASSERT_NE(m, nullptr);
    auto err = json::Unmarshal(c.json, *m, {.disallowUnknownFields = c.strict});
    // Every row must fail; the streamed record shows what was read instead.
    ASSERT_TRUE(err) << c.type << " " << c.json << " read as " << m->ShortDebugString();
    // The prefix "unknown: " is 9 characters, so substr(9) turns "unknown: mask" into the expected
    // key mask.
    if (c.field.starts_with("unknown: ")) {
      auto* u = errors::As<json::UnknownFieldError>(err);
      ASSERT_NE(u, nullptr) << c.json << ": " << err.Text();
      EXPECT_EQ(u->Key(), c.field.substr(9));
      continue;
    }
    // Any other failure must be a kind error whose dotted path matches.
    auto* k = errors::As<json::KindError>(err);
    ASSERT_NE(k, nullptr) << c.json << ": " << err.Text();
    EXPECT_EQ(k->Field(), c.field) << c.json << ": " << err.Text();
  }
}

// Timestamps read from JSON turn into calendar times only when valid.
TEST(RecordsJSON, TimestampsReadFromJSON) {
  Quorix::model::User u;
  auto err = json::Unmarshal(
      R"({"date_start":{"seconds":1685700000,"nanos":500},"date_end":{"seconds":253402300799}})",
      u);
  ASSERT_FALSE(err) << err.Text();
  auto start = records::AsTime(u.date_start());
  ASSERT_TRUE(start) << start.error().Text();
  // Trailing zeros of the fraction are dropped: 500 nanos is .000000500 and prints as .0000005,
  // and whole seconds print with no fraction at all.
  EXPECT_EQ(start->Text(), "2023-06-02T10:00:00.0000005Z");
  auto end = records::AsTime(u.date_end());
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(end->Text(), "9999-12-31T23:59:59Z");

  // Just past 9999-12-31T23:59:59Z, a full second of nanos, negative nanos, and one second before
  // 0001-01-01T00:00:00Z.
  for (const char* text :
       {R"({"date_end":{"seconds":253402300800}})", R"({"date_end":{"nanos":1000000000}})",
        R"({"date_end":{"nanos":-1}})", R"({"date_end":{"seconds":-62135596801}})"}) {
    Quorix::model::User bad;
    // ASSERT_FALSE means the read succeeds: the reader keeps an out-of-range timestamp as it is,
    // and only Valid and AsTime refuse it.
    ASSERT_FALSE(json::Unmarshal(text, bad)) << text;
    ASSERT_TRUE(bad.has_date_end()) << text;
    EXPECT_FALSE(records::Valid(bad.date_end())) << text;
    EXPECT_FALSE(records::AsTime(bad.date_end())) << text;
  }
}

// ---- The Vantor rules ----------------------------------------------------------------------

TEST(VantorRules, ConfigurationDataReading) {
  struct Case {
    std::string name, start, json;
    bool strict;
    std::string want;  // text form, or "error: <field>", or "unknown: <key>"
  };
  // Data is matched in any case and must be either null, which clears whichever member is held, or
  // an object with keys for the member already held in the record. An object of any size, even an
  // empty one, fails when no member is held. Keys for other members are skipped, or refused when
  // strict, and member names are not accepted as top-level keys.
  const Case cases[] = {
      {"an object needs a member to fill", "", R"({"Data":{"SapIdoc":{"path":"p"}}})", false,
       "error: Data"},
      {"even an empty one", "id: 1", R"({"Data":{}})", false, "error: Data"},
      {"null without a member", "", R"({"id":3,"Data":null})", false, "id: 3"},
      {"null clears the member", R"(id: 1 sap_idoc { path: "x" })", R"({"Data":null})", false,
       "id: 1"},
      {"the held member is filled", "sap_idoc {}",
       R"({"Data":{"SapIdoc":{"path":"p","delete":true}}})", false,
       R"(sap_idoc { path: "p" delete: true })"},
      {"keys regardless of case", "sap_rfc {}", R"({"data":{"saprfc":{"CLIENT":"1"}}})", false,
       R"(sap_rfc { client: "1" })"},
      {"other members' keys are skipped", "database {}",
       R"({"Data":{"Common":{"name":{}},"Database":{"port":5432}}})", false,
       "database { port: 5432 }"},
      {"or refused when strict", "database {}", R"({"Data":{"Common":{}}})", true,
       "unknown: Common"},
      {"member names are not keys", "", R"({"common":{}})", true, "unknown: common"},
      {"a map inside the member", "common {}", R"({"Data":{"Common":{"name":{"b":"2"}}}})", false,
       R"(common { name { key: "b" value: "2" } })"},
      {"wrong kind for Data", "sap_idoc {}", R"({"Data":5})", false, "error: Data"},
      {"wrong kind inside the member", "synchronization {}",
       R"({"Data":{"Synchronization":{"enabled":"yes"}}})", false,
       "error: Data.Synchronization.enabled"},
      {"fields beside Data keep the member", R"(id: 1 sap_idoc { path: "x" })", R"({"id":2})",
       false, R"(id: 2 sap_idoc { path: "x" })"},
  };
  for (const auto& c : cases) {
    auto m = record("Vantor.model.Configuration", c.start);
    ASSERT_NE(m, nullptr);
    auto err = json::Unmarshal(c.json, *m, {.disallowUnknownFields = c.strict});
    // A true result means the row expected a failure and is done; otherwise the read must succeed
    // and the record must match.
    if (json::testing::ExpectReadFailure(err, c.want, c.name)) continue;
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto want = record("Vantor.model.Configuration", c.want);
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(equal(*m, *want)) << c.name << "\n got: " << m->ShortDebugString()
                                  << "\nwant: " << want->ShortDebugString();
  }
}

TEST(VantorRules, FilterIdValueAndIdMarker) {
  struct Case {
    std::string type, start, json;
    bool strict;
    std::string want;  // text form, or "error: <field>", or "unknown: <key>"
  };
  const std::string vf = "Vantor.model.Filter";
  // idValue, in any case, must be a whole number within int64. A nonzero value sets value to its
  // digits, sets operator to =, and forces condition AND even over a given OR, in either key
  // order. A value of exactly #id#, whether read or already held, is cleared; other spellings
  // stay. Zero or null idValue changes nothing. The rule also covers filters in a Vantor Query
  // list, where a null element reads as an empty filter, but not the Query's top level or the
  // Quorix Filter.
  const Case cases[] = {
      {vf, "", R"({"property":"user","idValue":42})", true,
       R"(property: "user" value: "42" operator: "=" condition: "AND")"},
      {vf, "", R"({"value":"#id#","operator":"like"})", true, R"(operator: "like")"},
      {vf, "", R"({"value":"#id#","idValue":7})", true,
       R"(value: "7" operator: "=" condition: "AND")"},
      {vf, "", R"({"idValue":7,"value":"#id#"})", true,
       R"(value: "7" operator: "=" condition: "AND")"},
      {vf, "", R"({"value":"#ID#"})", true, R"(value: "#ID#")"},
      {vf, "", R"({"value":" #id#"})", true, R"(value: " #id#")"},
      {vf, "", R"({"idValue":-9223372036854775808,"condition":"OR"})", true,
       R"(value: "-9223372036854775808" operator: "=" condition: "AND")"},
      {vf, "", R"({"idValue":0,"value":"v","operator":"<"})", true, R"(value: "v" operator: "<")"},
      {vf, "", R"({"IDVALUE":3})", true, R"(value: "3" operator: "=" condition: "AND")"},
      {vf, "", R"({"idValue":null,"value":"v"})", true, R"(value: "v")"},
      {vf, R"(value: "#id#")", R"({"property":"p"})", true, R"(property: "p")"},
      {vf, "", R"({"idValue":1.5})", false, "error: idValue"},
      {vf, "", R"({"idValue":"7"})", false, "error: idValue"},
      {vf, "", R"({"idValue":9223372036854775808})", false, "error: idValue"},
      {"Vantor.model.Query", "", R"({"filters":[{"value":"#id#"},{"idValue":5},null]})", true,
       R"(filters {} filters { value: "5" operator: "=" condition: "AND" } filters {})"},
      {"Vantor.model.Query", "", R"({"filters":[{"idValue":true}]})", false,
       "error: filters.idValue"},
      {"Vantor.model.Query", "", R"({"idValue":1})", true, "unknown: idValue"},
      // The Quorix Filter has no such rule.
      {"Quorix.model.Filter", "", R"({"value":"#id#","idValue":7})", false, R"(value: "#id#")"},
      {"Quorix.model.Filter", "", R"({"idValue":7})", true, "unknown: idValue"},
  };
  for (const auto& c : cases) {
    auto m = record(c.type, c.start);
    ASSERT_NE(m, nullptr);
    auto err = json::Unmarshal(c.json, *m, {.disallowUnknownFields = c.strict});
    if (json::testing::ExpectReadFailure(err, c.want, c.json)) continue;
    ASSERT_FALSE(err) << c.json << ": " << err.Text();
    auto want = record(c.type, c.want);
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(equal(*m, *want)) << c.json << "\n got: " << m->ShortDebugString()
                                  << "\nwant: " << want->ShortDebugString();
  }

  // idValue is read, never written.
  auto f = record(vf, "");
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(json::Unmarshal(R"({"idValue":7})", *f));
  // The filter read from idValue 7 writes back as value "7" with its operator and condition, and
  // with no idValue key.
  EXPECT_EQ(marshal(*f), R"({"value":"7","operator":"=","condition":"AND"})");
}

// ---- Round trips of every record type ------------------------------------------------------

// Checks a record's written form against its schema: keys are field names in number order, no
// field with its zero value is written, map keys come in byte order, and the Vantor
// Configuration's one-of sits under "Data" at the place of its first member.
void checkForm(json::Value v, const pb::Descriptor* d, const std::string& path) {
  ASSERT_TRUE(v.IsObject()) << path;
  // Only the Vantor Configuration writes a one-of as a single "Data" key.
  const bool oneofObject = d->full_name() == "Vantor.model.Configuration";
  bool sawData = false;
  // last is the field number of the previous key; keys must come with strictly rising numbers.
  int last = 0;
  for (auto [key, value] : v.Members()) {
    const std::string at = path + "." + std::string(key);
    if (oneofObject && key == "Data") {
      sawData = true;
      const pb::OneofDescriptor* o = d->FindOneofByName("data");
      ASSERT_NE(o, nullptr);
      // Data takes its place in the order from the smallest number of any member of the one-of.
      int first = o->field(0)->number();
      for (int i = 0; i < o->field_count(); ++i) first = std::min(first, o->field(i)->number());
      EXPECT_GT(first, last) << at;
      // A null Data leaves last at that smallest number for the keys that follow.
      last = first;
      if (value.IsNull()) continue;
      ASSERT_TRUE(value.IsObject()) << at;
      // A non-null Data holds exactly one key, for the held member.
      ASSERT_EQ(value.Size(), 1u) << at;
      auto [name, member] = *value.Members().begin();
      const pb::FieldDescriptor* f = nullptr;
      for (int i = 0; i < o->field_count(); ++i) {
        // Member keys are the Go camel-case form of the member name; for example, sap_idoc becomes
        // SapIdoc.
        if (json::GoCamelCase(o->field(i)->name()) == name) f = o->field(i);
      }
      ASSERT_NE(f, nullptr) << at << "." << name;
      // After a member, later keys must come past the member's own number, not just past the
      // smallest.
      last = f->number();
      checkForm(member, f->message_type(), at + "." + std::string(name));
      continue;
    }
    const pb::FieldDescriptor* f = d->FindFieldByName(std::string(key));
    ASSERT_NE(f, nullptr) << at << " names no field";
    EXPECT_GT(f->number(), last) << at << " out of number order";
    last = f->number();
    bool isRecord = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_map()) {
      ASSERT_TRUE(value.IsObject()) << at;
      // Empty maps and lists count as zero values and must never be written.
      EXPECT_GT(value.Size(), 0u) << at << ": empty map written";
      std::string previous;
      bool firstKey = true;
      const pb::FieldDescriptor* vf = f->message_type()->map_value();
      for (auto [k, e] : value.Members()) {
        // Strictly greater, so keys must be in rising byte order and no key may repeat.
        EXPECT_TRUE(firstKey || std::string(k) > previous) << at << ": map key " << k;
        previous = std::string(k);
        firstKey = false;
        if (vf->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          checkForm(e, vf->message_type(), at + "[" + previous + "]");
        }
      }
    } else if (f->is_repeated()) {
      ASSERT_TRUE(value.IsArray()) << at;
      EXPECT_GT(value.Size(), 0u) << at << ": empty list written";
      if (isRecord) {
        for (json::Value e : value.Elements()) checkForm(e, f->message_type(), at + "[]");
      }
    } else if (isRecord) {
      checkForm(value, f->message_type(), at);
    } else {
      bool zero = value.IsNull() || (value.IsBool() && !value.Bool()) ||
                  (value.IsString() && value.Text().empty()) ||
                  (value.IsNumber() && value.Text() == "0");
      EXPECT_FALSE(zero) << at << ": zero value written";
    }
  }
  if (oneofObject) {
    // Configuration must always carry Data, whether null or not.
    EXPECT_TRUE(sawData) << path << ": no Data";
  }
}

// The reader turns the "#id#" placeholder of a Vantor Filter into an empty value, so that is what
// a record holding it reads back as.
void clearIdMarkers(pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // Only the value field of a Vantor Filter holds the marker, and it must match #id# exactly.
  if (d->full_name() == "Vantor.model.Filter") {
    const pb::FieldDescriptor* value = d->FindFieldByName("value");
    if (r->GetString(m, value) == "#id#") r->ClearField(&m, value);
  }
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    // Walks every set record field and record list; map fields are skipped.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i)
        clearIdMarkers(*r->MutableRepeatedMessage(&m, f, i));
    } else {
      clearIdMarkers(*r->MutableMessage(&m, f));
    }
  }
}

TEST(RecordsJSON, RandomRoundTripsOfEveryType) {
  // 40 records for each of the 87 types, 3480 in all.
  constexpr int kPerType = 40;
  const auto types = records::testing::AllRecordTypes();
  ASSERT_EQ(types.size(), 87u);
  for (size_t t = 0; t < types.size(); ++t) {
    const pb::Descriptor* d = types[t];
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    // Each type gets its own fixed seed, its index plus one, so a failing record comes back on
    // every run; reordering the type list changes which records are made.
    std::mt19937_64 rng(t + 1);
    for (int i = 0; i < kPerType; ++i) {
      std::unique_ptr<pb::Message> filled(prototype->New());
      json::testing::FillRandom(*filled, rng, 3);
      // Through the binary form so that each map key is held once.
      std::unique_ptr<pb::Message> orig(prototype->New());
      ASSERT_TRUE(orig->ParseFromString(filled->SerializeAsString()));
      auto text = json::Marshal(*orig);
      ASSERT_TRUE(text) << d->full_name() << ": " << text.error().Text();

      auto doc = json::Parse(*text);
      ASSERT_TRUE(doc) << doc.error().Text() << "\n" << *text;
      checkForm(doc->Root(), d, d->full_name());
      // checkForm is void and uses ASSERT, which only leaves checkForm itself; HasFatalFailure
      // catches that and stops this test with the JSON text.
      if (testing::Test::HasFatalFailure()) FAIL() << *text;

      std::unique_ptr<pb::Message> back(prototype->New());
      // Reading an object under Data fails unless the record already holds a member, so back is
      // prepared from orig first.
      json::testing::PrepareOneofs(*orig, *back);
      // Strict, so every key written must be one the reader knows.
      auto err = json::Unmarshal(*text, *back, {.disallowUnknownFields = true});
      ASSERT_FALSE(err) << d->full_name() << ": " << err.Text() << "\n" << *text;

      std::unique_ptr<pb::Message> want(orig->New());
      want->CopyFrom(*orig);
      // -0.0 is left out like a zero (see the Vantor Log case), so it cannot come back; want is
      // adjusted to what the reader can rebuild.
      json::testing::ClearNegativeZeros(*want);
      // Likewise, a #id# filter value reads back empty.
      clearIdMarkers(*want);
      ASSERT_TRUE(equal(*want, *back))
          << d->full_name() << " #" << i << "\n json: " << *text
          << "\n want: " << want->ShortDebugString() << "\n back: " << back->ShortDebugString();
      auto again = json::Marshal(*back);
      ASSERT_TRUE(again);
      // Unless the reader changed the record, writing it again gives the same text.
      if (equal(*want, *orig)) {
        EXPECT_EQ(*again, *text) << d->full_name();
      }
    }
  }
}

}  // namespace
