// This binary names no generated record in its code: everything it checks must come from the
// descriptor files that linking `records` (through a library, as the program does) registers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Every lookup uses the generated pool, which holds only the descriptor files whose generated code
// is linked in. A file that is not linked shows up as a null lookup.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Base names of the Quorix schema files. A path is built as prefix + name + ".proto", and the
// first test pins the count at 27, so adding or removing a file needs a change here too.
const std::vector<std::string> kQuorixFiles = {"biometric",
                                               "configuration",
                                               "credentials",
                                               "data",
                                               "database",
                                               "dbversion",
                                               "device",
                                               "endpoint",
                                               "eudcc",
                                               "fingerprint",
                                               "identification",
                                               "image",
                                               "log",
                                               "network",
                                               "password",
                                               "plugin",
                                               "query",
                                               "scanning",
                                               "schedule",
                                               "tag",
                                               "terminal",
                                               "terminalinformation",
                                               "terminalstatus",
                                               "user",
                                               "userinformation",
                                               "version",
                                               "workcode"};

// Base names of the Vantor schema files, with the same path rule. Some names match Quorix names,
// but they resolve to separate files and packages. The first test pins the count at 29.
const std::vector<std::string> kVantorFiles = {"configuration",
                                               "database",
                                               "device",
                                               "devicegroup",
                                               "endpoint",
                                               "file",
                                               "issue",
                                               "log",
                                               "menu",
                                               "permission",
                                               "policy",
                                               "policyaccount",
                                               "policypassword",
                                               "policysecurity",
                                               "profile",
                                               "query",
                                               "report",
                                               "sap",
                                               "synchronization",
                                               "user",
                                               "useraccount",
                                               "usercompany",
                                               "usercompanycategory",
                                               "usercompanycontract",
                                               "usercompanyplace",
                                               "usergroup",
                                               "version",
                                               "visit",
                                               "workcode"};

// Collects the descriptors of both libraries' files and skips names the pool lacks. The other
// tests walk this list, and the first test pins it at 56, so a skipped file fails there instead of
// quietly shrinking the others.
std::vector<const FileDescriptor*> AllRecordFiles() {
  std::vector<const FileDescriptor*> files;
  for (const auto& [prefix, names] :
       {std::pair{"Quorix/model/", &kQuorixFiles}, std::pair{"Vantor/model/", &kVantorFiles}}) {
    for (const auto& name : *names) {
      if (const auto* f = Pool().FindFileByName(prefix + name + ".proto")) files.push_back(f);
    }
  }
  return files;
}

TEST(Registration, EveryDescriptorFileIsInTheGeneratedPool) {
  // Fixing the list sizes first ties the later total of 56 to these lists, so a lookup that found
  // fewer files is not hidden by a shorter list.
  ASSERT_EQ(kQuorixFiles.size(), 27u);
  ASSERT_EQ(kVantorFiles.size(), 29u);
  for (const auto& [prefix, package, names] :
       {std::tuple{"Quorix/model/", "Quorix.model", &kQuorixFiles},
        std::tuple{"Vantor/model/", "Vantor.model", &kVantorFiles}}) {
    for (const auto& name : *names) {
      const std::string path = std::string(prefix) + name + ".proto";
      SCOPED_TRACE(path);
      const FileDescriptor* file = Pool().FindFileByName(path);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->package(), package);
      // Each file must use proto3 syntax and belong to its library's package, so records of the
      // two libraries never share a full name.
      EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    }
  }
  EXPECT_EQ(AllRecordFiles().size(), 56u);
  for (const char* support :
       {"google/protobuf/timestamp.proto", "protoc-gen-openapiv2/options/annotations.proto"}) {
    EXPECT_NE(Pool().FindFileByName(support), nullptr) << support;
  }
}

// Every record of a file is usable without generated code in sight: it has a prototype that can
// be instantiated and starts in its zero state.
TEST(Registration, EveryRecordHasAGeneratedPrototype) {
  // Map entries are counted apart from records, because their prototype is not empty and they are
  // not standalone records.
  int records = 0;
  int mapEntries = 0;
  // A depth-first walk with an explicit stack. Each popped type pushes its own nested types, so
  // nesting of any depth is reached.
  std::vector<const Descriptor*> pending;
  for (const auto* file : AllRecordFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  while (!pending.empty()) {
    const Descriptor* d = pending.back();
    pending.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
    // A null prototype means no generated class is linked for the descriptor, and the record could
    // not be instantiated through reflection.
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    // Map entries (the binary form of a map) always carry their key and value; records start empty.
    if (d->options().map_entry()) {
      ++mapEntries;
      continue;
    }
    // A serialized size of 0 is the check, because any set scalar or present sub-record in the
    // prototype would add bytes.
    EXPECT_EQ(prototype->ByteSizeLong(), 0u) << d->full_name();
    ++records;
  }
  // 87 records in the two libraries, and 5 map entries (4 in Identification, 1 in the Vantor
  // ConfigurationCommon).
  EXPECT_EQ(records, 87);
  EXPECT_EQ(mapEntries, 5);
}

// The expected form of one field. type_name is compared only for record and enumeration types.
// kind separates plain, repeated and map fields, because a map also reports itself as repeated.
struct FieldShape {
  int number;
  std::string name;
  FieldDescriptor::Type type;
  std::string type_name = {};  // record or enumeration, full name
  enum Kind { kSingular, kRepeated, kMap } kind = kSingular;
};

// fields must list every field of the record. The check compares the counts and then walks both
// lists by index.
struct RecordShape {
  std::string record;
  std::vector<FieldShape> fields;  // in declaration order
};

// Short aliases for the field types, so the shape tables stay within line width.
constexpr auto kU32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kStr = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kMsg = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kDouble = FieldDescriptor::TYPE_DOUBLE;
constexpr auto kFloat = FieldDescriptor::TYPE_FLOAT;
constexpr auto kI64 = FieldDescriptor::TYPE_INT64;
// The full name of the well-known timestamp record, compared with the element type's full name.
const std::string kTs = "google.protobuf.Timestamp";

TEST(Registration, RecordsHaveTheirSchemaFields) {
  // The rows cover a sample of records from both libraries, including nested types. Number gaps,
  // such as ScheduleDay's 1 and 3 and Configuration's missing 4 and 9, are part of the expected
  // shape.
  const std::vector<RecordShape> shapes = {
      {"Quorix.model.Image",
       {{1, "format", kEnum, "Quorix.model.ImageFormat"},
        {2, "data", kBytes},
        {3, "size", kU32},
        {4, "width", kU32},
        {5, "height", kU32},
        {6, "res", kU32},
        {7, "bpp", kU32}}},
      {"Quorix.model.Description",
       {{1, "serial_number", kStr},
        {2, "name", kStr},
        {3, "modality", kEnum, "Quorix.model.Modality"},
        {4, "technology", kEnum, "Quorix.model.Technology"},
        {5, "firmware_version", kStr},
        {6, "hardware_version", kStr},
        {7, "vendor_name", kStr},
        {8, "vendor_id", kU32},
        {9, "product_name", kStr},
        {10, "product_id", kU32}}},
      {"Quorix.model.Identification",
       {{1, "code", kStr},
        {2, "credentials", kMsg, "Quorix.model.Credentials"},
        {3, "data", kBytes},
        {4, "thumbnail", kBytes},
        {5, "biographic_string", kMsg, "Quorix.model.Identification.BiographicStringEntry",
         FieldShape::kMap},
        {6, "biographic_integer", kMsg, "Quorix.model.Identification.BiographicIntegerEntry",
         FieldShape::kMap},
        {7, "custom_string", kMsg, "Quorix.model.Identification.CustomStringEntry",
         FieldShape::kMap},
        {8, "custom_integer", kMsg, "Quorix.model.Identification.CustomIntegerEntry",
         FieldShape::kMap}}},
      {"Quorix.model.Identification.BiographicIntegerEntry",
       {{1, "key", kStr}, {2, "value", kU32}}},
      {"Quorix.model.Credentials",
       {{1, "fingerprints", kMsg, "Quorix.model.Fingerprint", FieldShape::kRepeated},
        {2, "tags", kMsg, "Quorix.model.Tag", FieldShape::kRepeated},
        {3, "passwords", kMsg, "Quorix.model.Password", FieldShape::kRepeated}}},
      {"Quorix.model.Tag",
       {{1, "type", kEnum, "Quorix.model.TagType"},
        {2, "name", kStr},
        {3, "number", kStr},
        {4, "duress", kBool},
        {5, "status", kEnum, "Quorix.model.TagStatus"},
        {6, "default", kBool},
        {7, "expiration_time", kMsg, kTs},
        {8, "created_at", kMsg, kTs},
        {9, "updated_at", kMsg, kTs}}},
      {"Quorix.model.User",
       {{1, "id", kU32},
        {2, "code", kStr},
        {3, "name", kStr},
        {4, "surname", kStr},
        {5, "photo", kBytes},
        {6, "message", kStr},
        {7, "date_start", kMsg, kTs},
        {8, "date_end", kMsg, kTs},
        {9, "admin_level", kEnum, "Quorix.model.AdminLevel"},
        {10, "enabled", kBool},
        {11, "schedule_id", kU32},
        {12, "credentials", kMsg, "Quorix.model.Credentials"}}},
      {"Quorix.model.Network",
       {{1, "connection_mode", kEnum, "Quorix.model.ConnectionMode"},
        {2, "use_dhcp", kBool},
        {3, "use_dns", kBool},
        {4, "ip", kStr},
        {5, "gateway", kStr},
        {6, "subnetmask", kStr},
        {7, "server", kStr},
        {8, "port", kU32},
        {9, "server_port", kU32},
        {10, "mac", kStr}}},
      {"Quorix.model.Log",
       {{1, "user", kU32},
        {2, "ts", kMsg, kTs},
        {3, "event", kEnum, "Quorix.model.Event"},
        {4, "event_time", kU32},
        {5, "workcode", kU32},
        {6, "gps_valid", kEnum, "Quorix.model.GpsValid"},
        {7, "gps_indicator", kEnum, "Quorix.model.GpsIndicator"},
        {8, "satellites", kU32},
        {9, "latitude", kDouble},
        {10, "longitude", kDouble},
        {11, "altitude", kFloat},
        {12, "speed", kFloat},
        {13, "course", kFloat},
        {14, "mdcourse", kFloat},
        {15, "details", kStr}}},
      {"Quorix.model.ScheduleDay",
       {{1, "day", kEnum, "Quorix.model.Day"},
        {3, "time_segment", kMsg, "Quorix.model.ScheduleTimeSegment", FieldShape::kRepeated}}},
      {"Vantor.model.Filter",
       {{1, "property", kStr},
        {2, "value", kStr},
        {3, "type", kStr},
        {4, "operator", kStr},
        {5, "condition", kStr}}},
      {"Vantor.model.Configuration",
       {{1, "id", kU32},
        {2, "type", kEnum, "Vantor.model.ConfigurationType"},
        {3, "name", kStr},
        {5, "common", kMsg, "Vantor.model.ConfigurationCommon"},
        {6, "database", kMsg, "Vantor.model.Database"},
        {7, "sap_rfc", kMsg, "Vantor.model.SapRfc"},
        {8, "sap_idoc", kMsg, "Vantor.model.SapIdoc"},
        {10, "synchronization", kMsg, "Vantor.model.Synchronization"}}},
      {"Vantor.model.Version",
       {{1, "version", kStr},
        {2, "version_number", kU32},
        {3, "gitVersion", kStr},
        {4, "gitCommit", kStr},
        {5, "buildDate", kMsg, kTs}}},
      {"Vantor.model.File",
       {{1, "id", kU32},
        {2, "object_type", kEnum, "Vantor.model.FileObjectType"},
        {3, "object_id", kU32},
        {4, "filename", kStr},
        {5, "length", kI64},
        {6, "data", kBytes},
        {7, "content_type", kStr},
        {8, "sha256", kStr},
        {9, "thumbnail", kBytes},
        {10, "created_at", kMsg, kTs},
        {11, "updated_at", kMsg, kTs},
        {12, "deleted_at", kMsg, kTs}}},
      {"Vantor.model.PermissionItem.Route",
       {{1, "method", kStr}, {2, "permission", kEnum, "Vantor.model.PermissionCRUD"}}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.record);
    const Descriptor* d = Pool().FindMessageTypeByName(shape.record);
    ASSERT_NE(d, nullptr);
    // The count is asserted first, so indexing the expected list by descriptor index cannot run
    // past its end.
    ASSERT_EQ(d->field_count(), static_cast<int>(shape.fields.size()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const FieldShape& want = shape.fields[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(f->name(), want.name);
      EXPECT_EQ(f->number(), want.number);
      EXPECT_EQ(f->type(), want.type);
      EXPECT_EQ(f->is_map(), want.kind == FieldShape::kMap);
      // kMap and kRepeated both expect is_repeated, because the map field in the descriptor is a
      // repeated entry record.
      EXPECT_EQ(f->is_repeated(), want.kind != FieldShape::kSingular);
      // Presence is allowed only for record fields and one-of members. Any other field with
      // presence fails, so a plain scalar cannot tell zero from unset.
      EXPECT_FALSE(f->has_presence() && f->containing_oneof() == nullptr && f->type() != kMsg)
          << "scalar fields carry no presence";
      // The element type's full name is compared, so a record or enumeration moved to another
      // package or renamed fails even when the wire type stays the same.
      if (want.type == kMsg) {
        EXPECT_EQ(f->message_type()->full_name(), want.type_name);
      } else if (want.type == kEnum) {
        EXPECT_EQ(f->enum_type()->full_name(), want.type_name);
      }
    }
  }
}

TEST(Registration, ConfigurationMembersShareOneOneof) {
  const Descriptor* d = Pool().FindMessageTypeByName("Vantor.model.Configuration");
  ASSERT_NE(d, nullptr);
  // Exactly one one-of is allowed. A second one would let two configuration kinds be set at once.
  ASSERT_EQ(d->oneof_decl_count(), 1);
  const auto* data = d->oneof_decl(0);
  EXPECT_EQ(data->name(), "data");
  std::vector<std::string> members;
  for (int i = 0; i < data->field_count(); ++i) members.push_back(data->field(i)->name());
  // The members are compared in declaration order. Setting one of them clears the others, which is
  // why DebugText shows only the set member.
  EXPECT_EQ(members, (std::vector<std::string>{"common", "database", "sap_rfc", "sap_idoc",
                                               "synchronization"}));
  // id, type and name stay outside the one-of, so they can be set together with any member.
  for (const char* plain : {"id", "type", "name"}) {
    EXPECT_EQ(d->FindFieldByName(plain)->containing_oneof(), nullptr) << plain;
  }
}

// values holds name and number pairs in declaration order, so reordering fails, not just a changed
// name or number.
struct EnumShape {
  std::string name;
  std::vector<std::pair<std::string, int>> values;  // in declaration order
};

TEST(Registration, EnumerationsHaveTheirSchemaValues) {
  // The rows include gaps (TagStatus has no 2) and large numbers (65535 for administrator).
  // records_test relies on the gap when it expects TagStatus 2 to print as the digits "2".
  const std::vector<EnumShape> shapes = {
      {"Quorix.model.State",
       {{"STATE_INVALID", 0}, {"STATE_READY", 1}, {"STATE_BUSY", 2}, {"STATE_FAILURE", 3}}},
      {"Quorix.model.Technology",
       {{"TECHNOLOGY_INVALID", 0},
        {"TECHNOLOGY_OPTICAL", 1},
        {"TECHNOLOGY_CAPACITIVE", 2},
        {"TECHNOLOGY_THERMAL", 3},
        {"TECHNOLOGY_PREASURE", 4}}},
      {"Quorix.model.TagStatus",
       {{"TAG_STATUS_INVALID", 0},
        {"TAG_STATUS_VALID", 1},
        {"TAG_STATUS_FORBIDDEN", 3},
        {"TAG_STATUS_LOST", 4},
        {"TAG_STATUS_STOLEN", 5},
        {"TAG_STATUS_DESTROYED", 6}}},
      {"Quorix.model.AdminLevel",
       {{"ADMIN_LEVEL_INVALID", 0}, {"ADMIN_LEVEL_USER", 1}, {"ADMIN_LEVEL_ADMINISTRATOR", 65535}}},
      {"Quorix.model.ConnectionMode",
       {{"CONNECTION_MODE_INVALID", 0},
        {"CONNECTION_MODE_DIRECT", 1},
        {"CONNECTION_MODE_SERVER", 2}}},
      {"Quorix.model.ImageFormat",
       {{"IMAGE_FORMAT_INVALID", 0},
        {"IMAGE_FORMAT_RAW", 32},
        {"IMAGE_FORMAT_ISO_19794_4", 33},
        {"IMAGE_FORMAT_ANSI_381", 34},
        {"IMAGE_FORMAT_PNG", 80},
        {"IMAGE_FORMAT_BMP", 81},
        {"IMAGE_FORMAT_JPEG", 82}}},
      {"Vantor.model.InOut",
       {{"INOUT_UNDEFINED", 0}, {"INOUT_IN", 1}, {"INOUT_OUT", 2}, {"INOUT_IN_OUT", 3}}},
      {"Vantor.model.AdminDevice", {{"USER", 0}, {"ADMINISTRATOR", 65535}}},
      {"Vantor.model.IssueCategory", {{"ISSUE_CATEGORY_COMMENT", 0}, {"ISSUE_CATEGORY_CARD", 80}}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const EnumDescriptor* e = Pool().FindEnumTypeByName(shape.name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> got;
    // Values are read by index, in declaration order, not sorted by number.
    for (int i = 0; i < e->value_count(); ++i)
      got.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(got, shape.values);
  }
}

TEST(Registration, EventListsOfBothLibraries) {
  struct Case {
    std::string name;
    int count;
    std::string zero;
    std::string last;
  };
  // Each Event enumeration is pinned by its count, first name and last name rather than a full
  // list: 219 and 222 values.
  for (const auto& c :
       {Case{"Quorix.model.Event", 219, "EVENT_INVALID", "BATTERY"},
        Case{"Vantor.model.Event", 222, "UNKNOWN_Event", "MANUAL_ATTENDANCE_OPERATOR"}}) {
    SCOPED_TRACE(c.name);
    const EnumDescriptor* e = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value_count(), c.count);
    EXPECT_EQ(e->value(0)->name(), c.zero);
    EXPECT_EQ(e->value(e->value_count() - 1)->name(), c.last);
    // The typo is part of the schema.
    ASSERT_NE(e->FindValueByName("VERIFY_DURESS_CARD_FACCE"), nullptr);
    EXPECT_EQ(e->FindValueByName("VERIFY_DURESS_CARD_FACCE")->number(), 4618);
    // GLOBAL_APB_EXCUSED comes after the interlock events although its number is lower.
    const auto* excused = e->FindValueByName("GLOBAL_APB_EXCUSED");
    const auto* interlock = e->FindValueByName("ZONE_INTERLOCK_ALARM_CLEAR");
    ASSERT_NE(excused, nullptr);
    ASSERT_NE(interlock, nullptr);
    EXPECT_EQ(excused->number(), 32768);
    // index() is the declaration position, so this places the value directly after the interlock
    // value.
    EXPECT_EQ(excused->index(), interlock->index() + 1);
    // Apart from that one value, numbers rise strictly in declaration order, which also rules out
    // duplicate numbers. previous starts at -1 so a first value of 0 passes, and the skip keeps
    // the lower number from breaking the rise.
    int previous = -1;
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i) == excused) continue;
      EXPECT_GT(e->value(i)->number(), previous) << e->value(i)->name();
      previous = e->value(i)->number();
    }
  }
}

TEST(Registration, ImportsOfTheSchemaFiles) {
  // Each row lists a file's imports in the order the pool reports them, so adding, dropping or
  // reordering an import fails.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Quorix/model/identification.proto", {"Quorix/model/credentials.proto"}},
      {"Quorix/model/credentials.proto",
       {"Quorix/model/fingerprint.proto", "Quorix/model/tag.proto", "Quorix/model/password.proto"}},
      {"Quorix/model/user.proto",
       {"google/protobuf/timestamp.proto", "Quorix/model/credentials.proto"}},
      {"Quorix/model/query.proto", {"protoc-gen-openapiv2/options/annotations.proto"}},
      {"Quorix/model/scanning.proto",
       {"Quorix/model/data.proto", "Quorix/model/credentials.proto"}},
      {"Vantor/model/query.proto", {"protoc-gen-openapiv2/options/annotations.proto"}},
      {"Vantor/model/log.proto",
       {"google/protobuf/timestamp.proto", "Vantor/model/user.proto", "Vantor/model/device.proto",
        "Vantor/model/workcode.proto"}},
      {"Vantor/model/configuration.proto",
       {"Vantor/model/database.proto", "Vantor/model/sap.proto",
        "Vantor/model/synchronization.proto"}},
      {"Vantor/model/device.proto",
       {"google/protobuf/timestamp.proto", "Vantor/model/devicegroup.proto"}},
  };
  for (const auto& [path, imports] : cases) {
    SCOPED_TRACE(path);
    const FileDescriptor* f = Pool().FindFileByName(path);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < f->dependency_count(); ++i) got.push_back(f->dependency(i)->name());
    EXPECT_EQ(got, imports);
  }
}

// Declaration order is number order in every record: the JSON writer walks fields in
// declaration order and relies on it.
TEST(Registration, FieldsAreDeclaredInNumberOrder) {
  // The same stack walk as the prototype test, so nested records and map entries are checked too.
  std::vector<const Descriptor*> pending;
  for (const auto* file : AllRecordFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  while (!pending.empty()) {
    const Descriptor* d = pending.back();
    pending.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
    // The loop starts at 1 to compare each field with the one before it. A record with zero or one
    // field passes without a comparison.
    for (int i = 1; i < d->field_count(); ++i) {
      EXPECT_LT(d->field(i - 1)->number(), d->field(i)->number()) << d->full_name();
    }
  }
}

// Query.limit carries the API-description default 50, and a new Query still has limit 0.
TEST(Registration, QueryLimitAnnotationSetsNothing) {
  // The field option is found by full name in the pool, so no generated header for it is needed.
  // It is registered because both query files import its file.
  const auto* ext =
      Pool().FindExtensionByName("grpc.gateway.protoc_gen_openapiv2.options.openapiv2_field");
  ASSERT_NE(ext, nullptr);
  for (const char* name : {"Quorix.model.Query", "Vantor.model.Query"}) {
    SCOPED_TRACE(name);
    const Descriptor* d = Pool().FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* limit = d->FindFieldByName("limit");
    ASSERT_NE(limit, nullptr);
    const auto& options = limit->options();
    // The option is read through reflection on the options record: HasField with the extension
    // descriptor, then GetMessage for the schema record it holds.
    ASSERT_TRUE(options.GetReflection()->HasField(options, ext));
    const auto& schema = options.GetReflection()->GetMessage(options, ext);
    // default is a string field of the schema record, so the value is compared as the text "50",
    // not as a number.
    const auto* dflt = schema.GetDescriptor()->FindFieldByName("default");
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(schema.GetReflection()->GetString(schema, dflt), "50");

    // New() on the prototype gives a fresh Query without naming its generated class. limit is then
    // read through reflection as uint32.
    std::unique_ptr<google::protobuf::Message> query(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    EXPECT_EQ(query->GetReflection()->GetUInt32(*query, limit), 0u);
  }
}

}  // namespace
