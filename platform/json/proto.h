// JSON form of protobuf records, through reflection, for any generated (or dynamic) message:
//  - keys are the schema field names, in field-number order;
//  - fields that hold their zero value are left out (0, false, "", empty bytes, list or map,
//    absent record); a present record with nothing set is {};
//  - integers and enumerations are numbers (never enumeration names), bytes standard Base64,
//    maps objects with their keys in byte order;
//  - reading matches keys exactly, then regardless of letter case; null empties a record, bytes,
//    list or map field and leaves any other field as it was; a value of the wrong kind fails.
// A message type can change this form with MessageRules, registered by the library that owns it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"
#include "platform/json/decoder.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace platform::json {

// The values of a record's extra keys (see MessageRules::extraKeys) in one object; for a key given
// twice the last one counts.
class ExtraKeys {
 public:
  std::optional<Value> Get(std::string_view name) const;
  void Set(std::string_view name, Value v);

 private:
  std::vector<std::pair<std::string_view, Value>> values_;
};

struct MessageRules {
  // Each oneof is one key, the oneof's name in Go's camel case ("sap_rfc" -> "SapRfc"), written at
  // the place of its first member and always written: null when no member is set, otherwise an
  // object whose only key is the member's camel-case name. Reading null clears the oneof; reading
  // an object needs a member to be set already (it is the member that is filled; other keys are
  // unknown keys) and fails when none is.
  bool oneofsAsObjects = false;
  // Keys accepted besides the fields (matched like field names); never written.
  std::vector<std::string> extraKeys{};
  // Runs once all keys of an object have been read into the record; reader's path is the record's.
  std::function<errors::Error(google::protobuf::Message&, const ExtraKeys&, Reader&)> afterRead{};
};

// Sets the rules of the message type with this full name ("pkg.Name"). Meant for start-up, before
// records of that type are written or read; safe to call from any thread.
void RegisterRules(std::string fullName, MessageRules rules);

// Go's camel case of a field name, as its generated Go code names it: "sap_idoc" -> "SapIdoc".
std::string GoCamelCase(std::string_view name);

// Writes m as one value. Fails for a float or double field that is not finite; the writer's
// text is then unusable.
errors::Error WriteMessage(Writer& w, const google::protobuf::Message& m);
errors::Result<std::string> Marshal(const google::protobuf::Message& m);

// Reads v into m (merging: fields that v does not name keep their values). null leaves m as it is.
errors::Error ReadMessage(Reader& r, Value v, google::protobuf::Message& m);
// Reads the first JSON value of data into m; whatever follows that value is not looked at.
errors::Error Unmarshal(std::string_view data, google::protobuf::Message& m, Options opts = {});

}  // namespace platform::json
