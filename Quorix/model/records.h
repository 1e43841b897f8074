// Helpers shared by every generated record of both record libraries: enumeration names,
// timestamps and a one-line debug text.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace records {

using google::protobuf::Timestamp;

// ---- Enumerations -------------------------------------------------------------------------

// The name of an enumeration number, or the number in decimal digits when it has no name: an
// enumeration field may hold any 32-bit number and keeps it unchanged.
std::string EnumName(const google::protobuf::EnumDescriptor& type, int number);

template <typename E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number of a value's name (exact spelling); an error when the enumeration has no such name.
platform::errors::Result<int> EnumNumber(const google::protobuf::EnumDescriptor& type,
                                         std::string_view name);

template <typename E>
requires std::is_enum_v<E> platform::errors::Result<E> EnumNumber(std::string_view name) {
  auto number = EnumNumber(*google::protobuf::GetEnumDescriptor<E>(), name);
  if (!number) return platform::errors::Fail(number.error());
  return static_cast<E>(*number);
}

// ---- Timestamps ---------------------------------------------------------------------------

// 0001-01-01T00:00:00Z, the first second a timestamp may hold.
inline constexpr std::int64_t kMinTimestampSeconds = -62135596800;
// 10000-01-01T00:00:00Z, the first second past the range.
inline constexpr std::int64_t kEndTimestampSeconds = 253402300800;

// A UTC calendar time from year 1 to 9999 with nanosecond precision. system_clock counts
// nanoseconds in 64 bits and only spans the years 1677 to 2262, too short for the validity dates
// that records carry (a user valid until 9999-12-31), so whole seconds and the fraction are kept
// apart.
struct CalendarTime {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds nanos{0};  // 0 to 999'999'999

  static CalendarTime FromSystem(std::chrono::system_clock::time_point tp);

  std::chrono::year_month_day Date() const;
  // RFC 3339 in UTC: "2023-06-02T10:00:00Z"; the fraction only when not zero, without trailing
  // zeros ("1970-01-01T00:00:01.5Z").
  std::string Text() const;

  friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
  friend auto operator<=>(const CalendarTime&, const CalendarTime&) = default;
};

// A timestamp is valid when present, its seconds in [kMinTimestampSeconds, kEndTimestampSeconds)
// and its nanos in [0, 999'999'999]. nullptr stands for an absent timestamp field.
bool Valid(const Timestamp* ts);
inline bool Valid(const Timestamp& ts) { return Valid(&ts); }

// Why a timestamp is not valid; empty for a valid one.
platform::errors::Error CheckValid(const Timestamp* ts);

// The calendar time of a valid timestamp; an invalid one is refused, never wrapped around.
platform::errors::Result<CalendarTime> AsTime(const Timestamp* ts);
inline platform::errors::Result<CalendarTime> AsTime(const Timestamp& ts) { return AsTime(&ts); }

// The timestamp of a system-clock time, nanos always in [0, 1e9) (also before 1970).
Timestamp FromTime(std::chrono::system_clock::time_point tp);
// The current time as a timestamp.
Timestamp Now();

// ---- Debug text ---------------------------------------------------------------------------

// A one-line text of any record for log messages: {name:value name:value}, the set fields in
// number order (zero scalars and absent records are left out), lists as [a b], maps as
// map["k":v] in key byte order, enumerations by name (or number), strings and bytes quoted with
// every control character, line separator and invalid UTF-8 byte escaped, valid timestamps as
// RFC 3339 texts. Nesting deeper than kDebugTextDepth is shown as {...}.
inline constexpr int kDebugTextDepth = 32;
std::string DebugText(const google::protobuf::Message& record);

// A string as a double-quoted, single-line, escaped text (the form DebugText uses).
std::string Quote(std::string_view text);

}  // namespace records
