/*
 * Checks EditDistance against a table covering empty words, swapped, missing and extra letters,
 * and case folding limited to ASCII letters. Then checks Nearest against a fixed list of setting
 * names for the distance cut-off, case handling, an empty list and ties.
 */
#include "platform/text/nearest.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::text {
namespace {

// kitten to sitting is 3: substitute s for k, substitute i for e, and insert g.
TEST(EditDistance, Table) {
  struct Row {
    std::string_view a, b;
    Case letters;
    std::size_t want;
  } cases[] = {
      {"", "", Case::Sensitive, 0},
      {"", "run", Case::Sensitive, 3},
      {"run", "", Case::Sensitive, 3},
      {"service", "service", Case::Sensitive, 0},
      {"sevrice", "service", Case::Sensitive, 2},   // two letters swapped: two substitutions
      {"srvice", "service", Case::Sensitive, 1},    // one left out
      {"servicee", "service", Case::Sensitive, 1},  // one too many
      {"kitten", "sitting", Case::Sensitive, 3},
      {"SERVICE", "service", Case::Sensitive, 7},
      {"SERVICE", "service", Case::Ignored, 0},
      {"Sevrice", "sERVICE", Case::Ignored, 2},
      {"\xc3\x84", "\xc3\xa4", Case::Ignored, 1},  // only ASCII letters fold
      {"[", "{", Case::Ignored, 1},                // nor what lies beside them
  };
  // The streamed pair names the failing row, since the rows carry no labels.
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b, c.letters), c.want) << c.a << " ~ " << c.b;
  }
}

TEST(Nearest, Table) {
  const std::string_view names[] = {"log",    "log.level", "log.mode",
                                    "server", "server.ip", "server.port"};
  struct Row {
    std::string_view word;
    std::size_t maxDistance;
    Case letters;
    std::string_view want;
  } cases[] = {
      {"log.levle", 2, Case::Sensitive, "log.level"},
      {"log.level", 0, Case::Sensitive, "log.level"},  // an exact match
      {"sever.port", 2, Case::Sensitive, "server.port"},
      {"sever", 2, Case::Sensitive, "server"},
      {"log.mod", 1, Case::Sensitive, "log.mode"},
      {"log.m", 2, Case::Sensitive, "log"},
      {"server.id", 1, Case::Sensitive, "server.ip"},
      {"SERVER", 2, Case::Sensitive, ""},  // too far while case counts
      {"SERVER", 2, Case::Ignored, "server"},
      {"colour", 2, Case::Sensitive, ""},
      {"server.address", 5, Case::Sensitive, ""},  // "server.port" is one edit too far
      {"server.address", 6, Case::Sensitive, "server.port"},
  };
  // Each row passes its own maxDistance, so the same word can hit or miss, as the two
  // server.address rows show.
  for (const auto& c : cases) {
    EXPECT_EQ(Nearest(c.word, names, c.maxDistance, c.letters), c.want) << c.word;
  }
  // An empty span of names gives an empty view whatever the maximum distance.
  EXPECT_EQ(Nearest("log", {}, 10), "");
}

// stap is one substitution from stop and from step, so list order alone decides. Nearest replaces
// its best only on a strictly smaller distance.
TEST(Nearest, FirstOfEquallyNearWins) {
  const std::string_view stopFirst[] = {"stop", "step"};
  const std::string_view stepFirst[] = {"step", "stop"};
  EXPECT_EQ(Nearest("stap", stopFirst, 2), "stop");
  EXPECT_EQ(Nearest("stap", stepFirst, 2), "step");
}

}  // namespace
}  // namespace platform::text
