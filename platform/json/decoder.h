// Reads JSON values one after another from a byte range into a flat, immutable tree.
//
// The tokens come from RapidJSON's iterative SAX reader, so nesting costs heap, not stack; the tree
// is one array of nodes plus one buffer of unescaped texts, both proportional to the input, and is
// freed without recursion. Numbers are kept as their literal text so that each target type applies
// its own range rules. Strings are made valid UTF-8 (each invalid byte becomes U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace platform::json {

// Nothing but blanks was left: the input held no (further) value. Its text is "EOF".
extern const errors::Error ErrEndOfInput;
// The input ended inside a value. Its text is "unexpected EOF".
extern const errors::Error ErrUnexpectedEndOfInput;

// The input is not JSON. Offset counts the bytes read when the fault was found, the faulty byte
// included, from the start of the whole input.
class SyntaxError : public errors::ErrorBase {
 public:
  SyntaxError(std::string msg, size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Text() const override;
  const std::string& Msg() const { return msg_; }
  size_t Offset() const { return offset_; }

 private:
  std::string msg_;
  size_t offset_;
};

struct Options {
  // Keys that match no field make the read fail (UnknownFieldError) instead of being skipped.
  bool disallowUnknownFields = false;
  // Deeper nesting of arrays and objects is a syntax error. Bounds the recursion of the record
  // readers that walk the tree.
  size_t maxDepth = 1000;
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// Name of a kind as error texts use it: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

namespace detail {
struct Node {
  Kind kind;
  bool truth;       // Bool
  uint32_t next;    // index of the node after this one's subtree
  uint32_t count;   // Array: elements, Object: members
  uint32_t offset;  // see Value::Offset
  uint32_t text;    // String, Number and keys: start in the text buffer
  uint32_t len;
};
}  // namespace detail

class Value;

// One object member: the key (unescaped) and its value.
struct Member;

class Value {
 public:
  Value() = default;

  Kind kind() const { return node().kind; }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  bool Bool() const { return node().truth; }
  // A string's unescaped text, or a number's literal.
  std::string_view Text() const { return {text_ + node().text, node().len}; }
  // Where errors about this value point: just past a scalar, just past the opening bracket of an
  // array or object. Counted from the start of the whole input.
  size_t Offset() const { return node().offset; }
  // Elements of an array, members of an object.
  size_t Size() const { return node().count; }

  class ElementIterator;
  class MemberIterator;
  template <typename It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  Range<ElementIterator> Elements() const;
  Range<MemberIterator> Members() const;

 private:
  friend class Document;
  Value(const detail::Node* nodes, const char* text, uint32_t i)
      : nodes_(nodes), text_(text), i_(i) {}
  const detail::Node& node() const { return nodes_[i_]; }

  const detail::Node* nodes_ = nullptr;
  const char* text_ = nullptr;
  uint32_t i_ = 0;
};

struct Member {
  std::string_view key;
  Value value;
};

class Value::ElementIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  Value operator*() const { return Value(nodes_, text_, i_); }
  ElementIterator& operator++() {
    i_ = nodes_[i_].next;
    return *this;
  }
  bool operator==(const ElementIterator& o) const { return i_ == o.i_; }

 private:
  friend class Value;
  ElementIterator(const detail::Node* n, const char* t, uint32_t i) : nodes_(n), text_(t), i_(i) {}
  const detail::Node* nodes_;
  const char* text_;
  uint32_t i_;
};

class Value::MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  Member operator*() const {
    const auto& k = nodes_[i_];
    return Member{std::string_view(text_ + k.text, k.len), Value(nodes_, text_, i_ + 1)};
  }
  MemberIterator& operator++() {
    i_ = nodes_[i_ + 1].next;
    return *this;
  }
  bool operator==(const MemberIterator& o) const { return i_ == o.i_; }

 private:
  friend class Value;
  MemberIterator(const detail::Node* n, const char* t, uint32_t i) : nodes_(n), text_(t), i_(i) {}
  const detail::Node* nodes_;
  const char* text_;
  uint32_t i_;
};

inline Value::Range<Value::ElementIterator> Value::Elements() const {
  if (!IsArray()) return {{nodes_, text_, 0}, {nodes_, text_, 0}};
  return {{nodes_, text_, i_ + 1}, {nodes_, text_, node().next}};
}

inline Value::Range<Value::MemberIterator> Value::Members() const {
  if (!IsObject()) return {{nodes_, text_, 0}, {nodes_, text_, 0}};
  return {{nodes_, text_, i_ + 1}, {nodes_, text_, node().next}};
}

// One parsed JSON value. Values taken from it stay valid while it lives, also across moves.
class Document {
 public:
  Value Root() const { return Value(nodes_.data(), text_.data(), 0); }

 private:
  friend class Decoder;
  friend struct Builder;
  std::vector<detail::Node> nodes_;
  std::vector<char> text_;
};

// Reads the values of input one after another. Each value ends where its last token ends; blanks
// before a value are skipped, whatever follows it is left for the next call.
class Decoder {
 public:
  explicit Decoder(std::string_view input, Options opts = {}) : in_(input), opts_(opts) {}

  // The next value. ErrEndOfInput when only blanks are left, ErrUnexpectedEndOfInput when the
  // input ends inside the value, a SyntaxError for anything else that is not JSON. After a failure
  // every later call gives the same error.
  errors::Result<Document> Next();
  // Bytes used so far: the end of the last value read.
  size_t Offset() const { return pos_; }
  // Whether anything but blanks follows the last value read.
  bool More() const;

 private:
  std::string_view in_;
  Options opts_;
  size_t pos_ = 0;
  errors::Error failed_;
  // The input with unpaired surrogate escapes made \ufffd, when it has any.
  std::unique_ptr<std::string> owned_;
  bool surrogatesChecked_ = false;
};

// The first value of input; what follows it is not looked at.
errors::Result<Document> Parse(std::string_view input, Options opts = {});

}  // namespace platform::json
