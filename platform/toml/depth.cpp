#include "platform/toml/depth.h"

namespace platform::toml {

namespace {

bool bareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One pass over the text, counting lines and columns as the parser does (columns in bytes).
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<Position> Run() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '#') {
        skipTo("\n", false);
      } else if (c == '"' || c == '\'') {
        skipString(c);  // a quoted key part is still part of the run of dots
      } else if (c == '[' || c == '{') {
        parts_ = 1;
        if (++open_ > limit_) return here();
        step();
      } else if (c == ']' || c == '}') {
        parts_ = 1;
        if (open_ > 0) --open_;
        step();
      } else if (c == '.') {
        if (++parts_ > limit_) return here();
        step();
      } else {
        // Whitespace and bare key characters continue a dotted key; anything else ends it.
        if (!bareKeyChar(c) && c != ' ' && c != '\t') parts_ = 1;
        step();
      }
    }
    return std::nullopt;
  }

 private:
  Position here() const { return Position{line_, static_cast<std::uint32_t>(i_ - lineStart_ + 1)}; }

  void step() {
    if (text_[i_] == '\n') {
      ++line_;
      lineStart_ = i_ + 1;
    }
    ++i_;
  }

  // Past the next end (or to the end of the text); escapes are skipped when asked.
  void skipTo(std::string_view end, bool escapes) {
    while (i_ < text_.size()) {
      if (escapes && text_[i_] == '\\' && i_ + 1 < text_.size()) {
        step();
        step();
        continue;
      }
      if (text_.substr(i_, end.size()) == end) {
        for (std::size_t k = 0; k < end.size(); ++k) step();
        return;
      }
      step();
    }
  }

  void skipString(char quote) {
    const std::string triple(3, quote);
    bool escapes = quote == '"';
    if (text_.substr(i_, 3) == triple) {
      for (int k = 0; k < 3; ++k) step();
      skipTo(triple, escapes);
      // Up to two more quotes may close a multi-line string ("""a""""").
      for (int k = 0; k < 2 && i_ < text_.size() && text_[i_] == quote; ++k) step();
      return;
    }
    step();
    // A single-line string ends at its quote or, broken, at the end of the line.
    while (i_ < text_.size() && text_[i_] != '\n') {
      if (escapes && text_[i_] == '\\' && i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
        step();
        step();
        continue;
      }
      char c = text_[i_];
      step();
      if (c == quote) return;
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t lineStart_ = 0;
  std::uint32_t line_ = 1;
  std::size_t open_ = 0;
  std::size_t parts_ = 1;  // parts of the dotted key being read
};

}  // namespace

std::optional<Position> FirstTooDeep(std::string_view text, std::size_t limit) {
  return Scanner(text, limit).Run();
}

}  // namespace platform::toml
