#include "platform/text/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace platform::text {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t ns;
};

// Longest names first, so that "ms" is not read as "m" followed by garbage.
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"ms", 1'000'000},
                           {"h", 3'600'000'000'000},
                           {"m", 60'000'000'000},
                           {"s", 1'000'000'000}};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(errors::New(fmt::format("invalid duration \"{}\": {}", text, why)));
  };
  if (text.empty()) return bad("empty");
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.front() == '-') return bad("cannot be negative");

  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The whole part, kept exact; the fraction's digits beyond nanoseconds cannot matter.
    std::int64_t whole = 0;
    bool overflow = false;
    const std::size_t start = i;
    for (; i < text.size() && digit(text[i]); ++i) {
      if (whole > (kMax - (text[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (text[i] - '0');
    }
    std::int64_t frac = 0, scale = 1;
    bool fracDigits = false;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && digit(text[i]); ++i) {
        fracDigits = true;
        if (scale < 1'000'000'000'000'000) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (i == start || (text[start] == '.' && !fracDigits)) {
      return bad("a number must come before each unit");
    }

    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // A unit ends where the next number begins: "10min" is no minutes and "in".
      const std::size_t end = i + u.name.size();
      if (text.substr(i).starts_with(u.name) &&
          (end == text.size() || digit(text[end]) || text[end] == '.')) {
        unit = &u;
        break;
      }
    }
    if (!unit) {
      return bad(i == text.size() ? "a unit (ns, us, ms, s, m, h) must follow each number"
                                  : "unknown unit: use ns, us, ms, s, m or h");
    }
    i += unit->name.size();

    if (overflow || whole > kMax / unit->ns) return bad("too long");
    std::int64_t part = whole * unit->ns;
    // frac / scale of a unit, in nanoseconds, below one unit: formed in floating point (frac and
    // scale reach 10^18) and cut to whole nanoseconds.
    const auto fracPart =
        static_cast<std::int64_t>(static_cast<long double>(frac) * unit->ns / scale);
    if (fracPart > kMax - part) return bad("too long");
    part += fracPart;
    if (total > kMax - part) return bad("too long");
    total += part;
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace platform::text
