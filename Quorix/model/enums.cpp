/*
 * Converts enum numbers to names and back through the descriptor: an unnamed number prints as its
 * digits, and an unknown name fails with an error naming the type and the quoted name.
 */
#include <string>

#include "Quorix/model/records.h"

namespace records {

namespace errors = platform::errors;

std::string EnumName(const google::protobuf::EnumDescriptor& type, int number) {
  if (const auto* value = type.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

errors::Result<int> EnumNumber(const google::protobuf::EnumDescriptor& type,
                               std::string_view name) {
  if (const auto* value = type.FindValueByName(std::string(name))) return value->number();
  return errors::Fail(errors::Newf("%s has no value named %s", type.full_name(), Quote(name)));
}

}  // namespace records
