// A layered TOML configuration: one tree read from a first source, with later sources merged over
// it. Keys are lower-cased at every depth, so "Vendor.ProductName" and "vendor.productname" are one
// key. Parse failures read "While parsing config: " and the parser's text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"
#include "platform/toml/decode.h"
#include "platform/toml/tree.h"

namespace platform::toml {

// Where a key is written in its document; line and column count from 1.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
// The positions of the keys of a document, by lower-cased dotted path ("log.file.max_size"); a
// key written twice in different cases keeps its last position. Tables inside lists are not
// entered.
using Positions = std::map<std::string, Position, std::less<>>;

// A document that does not parse. Its text is "While parsing config: <what> (line L, column C)".
class ParseError : public errors::ErrorBase {
 public:
  ParseError(std::string description, Position at) : description(std::move(description)), at(at) {}
  std::string Text() const override;

  std::string description;
  Position at;  // line 0 when the parser gave no position
};

// Parses a TOML document into a tree with lower-cased keys. Keys that differ only in case are
// merged, the later one over the earlier one. positions, when given, receives where each key is.
// A document whose values nest more than kMaxDepth tables and lists deep (depth.h) is refused
// with a ParseError "<source>: values nested more than 64 levels deep".
errors::Result<Table> Parse(std::string_view text, std::string_view source = {},
                            Positions* positions = nullptr);

// Reports a value that could not be merged; the loader writes it on standard output by default.
using MismatchReport = std::function<void(const std::string&)>;

// Merges add over old: absent keys are added, two tables merge key by key, a table is never
// replaced by a plain value (reported instead), anything else is replaced whole.
void Merge(Table& old, const Table& add, const MismatchReport& report = {});

// The contents of a file, or "open <path>: <reason>" / "read <path>: <reason>".
errors::Result<std::string> ReadWholeFile(const std::string& path);

class Loader {
 public:
  Loader();

  // Replaces the tree with the document in text.
  errors::Error Read(std::string_view text, std::string_view source = {});
  // Merges the document in text over the tree.
  errors::Error Merge(std::string_view text, std::string_view source = {});
  // Merges the TOML file at path over the tree, whatever its name's extension.
  errors::Error MergeFile(const std::string& path);

  // The value under a dotted key, matched ignoring case; nullptr when absent.
  const Value* Get(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key) != nullptr; }

  // Decodes the value under key into record (see decode.h). An absent key leaves record as it is.
  template <typename T>
  errors::Error Decode(std::string_view key, T& record) const {
    const Value* v = Get(key);
    if (!v) return {};
    return DecodeValue(*v, LowerKey(key), record);
  }

  const Table& Tree() const { return tree_; }
  void Reset() { tree_.clear(); }
  void SetMismatchReport(MismatchReport report) { report_ = std::move(report); }

 private:
  Table tree_;
  MismatchReport report_;
};

}  // namespace platform::toml
