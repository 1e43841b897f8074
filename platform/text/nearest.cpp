// Levenshtein distance with two rows, and the nearest name by it.
#include "platform/text/nearest.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::text {

namespace {

// Only A to Z are folded, and only when letters is Ignored; every other byte, including each byte
// of a multi-byte UTF-8 sequence, is compared as it is.
char fold(char c, Case letters) {
  return letters == Case::Ignored && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::size_t EditDistance(std::string_view a, std::string_view b, Case letters) {
  // prev holds the distances from the first i-1 bytes of a to each prefix of b, and cur is filled
  // for the first i bytes. Swapping them keeps memory at two rows of b.size()+1.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (fold(a[i - 1], letters) == fold(b[j - 1], letters) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // After the last swap, prev is the final row. When a is empty no swap happens, and
  // prev[b.size()] is b.size().
  return prev[b.size()];
}

std::string_view Nearest(std::string_view word, std::span<const std::string_view> names,
                         std::size_t maxDistance, Case letters) {
  std::string_view best;
  // Starting one past maxDistance admits only names within it. The strict < keeps the first of
  // equal names, and best stays empty when none qualifies.
  std::size_t bestDistance = maxDistance + 1;
  for (std::string_view name : names) {
    std::size_t d = EditDistance(word, name, letters);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace platform::text
