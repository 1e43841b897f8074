// How far apart two words are, and the nearest of a list of names: for the "did you mean" hints
// on a mistyped command or settings key.
//
//   text::EditDistance("sevrice", "service");                        // 2
//   text::EditDistance("SERVICE", "service", text::Case::Ignored);   // 0
//   std::string_view names[] = {"log.level", "log.mode"};
//   text::Nearest("log.levle", names, 2);                            // "log.level"
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::text {

// Whether ASCII letters of either case count as the same letter.
enum class Case { Sensitive, Ignored };

// The Levenshtein distance: the fewest byte insertions, deletions and substitutions that turn a
// into b.
std::size_t EditDistance(std::string_view a, std::string_view b, Case letters = Case::Sensitive);

// The name nearest to word by EditDistance, the first of those equally near, when it is at most
// maxDistance away; empty when none is that near.
std::string_view Nearest(std::string_view word, std::span<const std::string_view> names,
                         std::size_t maxDistance, Case letters = Case::Sensitive);

}  // namespace platform::text
