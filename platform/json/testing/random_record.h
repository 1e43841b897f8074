// Random records of any message type, for round-trip tests: every field kind, edge values of
// numbers, texts with characters that need escaping, unnamed enumeration numbers.
#pragma once

#include <random>

#include <google/protobuf/message.h>

namespace platform::json::testing {

// Fills m at random; record fields nest at most maxDepth levels. Float and double fields get
// finite values only.
void FillRandom(google::protobuf::Message& m, std::mt19937_64& rng, int maxDepth = 3);

// Sets in `to` the oneof members that are set in `from` (recursively through singular record
// fields), so that reading JSON written with oneofs as objects has a member to fill.
void PrepareOneofs(const google::protobuf::Message& from, google::protobuf::Message& to);

// Turns -0.0 into 0.0 in every float and double field, recursively. JSON leaves a negative zero
// out like any zero, so a record read back holds +0.0 where the original held -0.0.
void ClearNegativeZeros(google::protobuf::Message& m);

}  // namespace platform::json::testing
