// For tables of record reads whose expected outcome is written as "error: <field path>" (a value
// of the wrong kind there), "unknown: <key>" (a key no field matches) or the record read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/errors/errors.h"
#include "platform/json/reader.h"

namespace platform::json::testing {

// Checks err against want when want names a failure, and then returns true: the case is done.
// Returns false when want is a record, which the caller compares.
inline bool ExpectReadFailure(const errors::Error& err, const std::string& want,
                              const std::string& label) {
  if (want.starts_with("error: ")) {
    auto* k = errors::As<KindError>(err);
    EXPECT_NE(k, nullptr) << label << ": " << err.Text();
    if (k) {
      EXPECT_EQ(k->Field(), want.substr(7)) << label;
    }
    return true;
  }
  if (want.starts_with("unknown: ")) {
    auto* u = errors::As<UnknownFieldError>(err);
    EXPECT_NE(u, nullptr) << label << ": " << err.Text();
    if (u) {
      EXPECT_EQ(u->Key(), want.substr(9)) << label;
    }
    return true;
  }
  return false;
}

}  // namespace platform::json::testing
