// JSON rules of the Vantor records whose form differs from the generic record form. This file is
// compiled into the Vantor records archive, which `records` always links whole, so the rules are in
// place before main in every program that has the records, though nothing here is named elsewhere.
#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/errors/errors.h"
#include "platform/json/proto.h"
#include "platform/json/reader.h"

namespace {

namespace json = platform::json;
namespace errors = platform::errors;
namespace pb = google::protobuf;

const errors::Error ErrFilterSchema =
    errors::New("Vantor.model.Filter lacks value, operator or condition");

// Peers send a record id as the integer "idValue" and "#id#" as a placeholder value; both end up
// in the text fields, so callers only ever look at value, operator and condition.
errors::Error readFilter(pb::Message& m, const json::ExtraKeys& extra, json::Reader& r) {
  std::int64_t id = 0;
  if (auto v = extra.Get("idValue")) {
    json::Reader::Scope scope(r, "idValue");
    if (auto err = r.Int(*v, id)) return err;
  }
  // Through reflection: the record may be a dynamic message of the same type.
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* refl = m.GetReflection();
  const pb::FieldDescriptor* value = d->FindFieldByName("value");
  const pb::FieldDescriptor* op = d->FindFieldByName("operator");
  const pb::FieldDescriptor* condition = d->FindFieldByName("condition");
  if (value == nullptr || op == nullptr || condition == nullptr) return ErrFilterSchema;
  if (refl->GetString(m, value) == "#id#") refl->ClearField(&m, value);
  if (id != 0) {
    refl->SetString(&m, value, std::to_string(id));
    refl->SetString(&m, op, "=");
    refl->SetString(&m, condition, "AND");
  }
  return {};
}

struct Registrar {
  Registrar() {
    // {"Data":{"SapIdoc":{...}}}: the member travels under its own name, as the Vantor peers
    // write it.
    json::RegisterRules("Vantor.model.Configuration", {.oneofsAsObjects = true});
    json::RegisterRules("Vantor.model.Filter", {.extraKeys = {"idValue"}, .afterRead = readFilter});
  }
} registrar;

}  // namespace
