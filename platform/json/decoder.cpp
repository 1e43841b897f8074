#include "platform/json/decoder.h"

#include <cctype>
#include <charconv>

#include <rapidjson/reader.h>

#include <fmt/format.h>

#include <limits>

#include "platform/text/utf8.h"

namespace platform::json {

const errors::Error ErrEndOfInput = errors::New("EOF");
const errors::Error ErrUnexpectedEndOfInput = errors::New("unexpected EOF");

std::string SyntaxError::Text() const {
  return fmt::format("json: {} (at offset {})", msg_, offset_);
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

namespace {

// RapidJSON input over a byte range. Past the end it reads '\0' and notes that it got there, which
// is how a value cut off by the end of input is told from a NUL byte inside the input.
class Stream {
 public:
  using Ch = char;
  Stream(std::string_view in, size_t pos) : in_(in), pos_(pos) {}

  Ch Peek() const {
    if (pos_ < in_.size()) return in_[pos_];
    hitEnd_ = true;
    return '\0';
  }
  Ch Take() {
    if (pos_ < in_.size()) return in_[pos_++];
    hitEnd_ = true;
    return '\0';
  }
  size_t Tell() const { return pos_; }
  bool HitEnd() const { return hitEnd_; }

  // Write side, used only by in-situ parsing, which we do not use.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  std::string_view in_;
  size_t pos_;
  mutable bool hitEnd_ = false;
};

std::string_view describe(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "invalid character looking for beginning of value";
    case kParseErrorValueInvalid:
      return "invalid value";
    case kParseErrorObjectMissName:
      return "missing a name for object member";
    case kParseErrorObjectMissColon:
      return "missing a colon after a name of object member";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "missing a comma or '}' after an object member";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "missing a comma or ']' after an array element";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "incorrect hex digit after \\u escape in string";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "the surrogate pair in string is invalid";
    case kParseErrorStringEscapeInvalid:
      return "invalid escape character in string";
    case kParseErrorStringMissQuotationMark:
      return "missing a closing quotation mark in string";
    case kParseErrorStringInvalidEncoding:
      return "invalid encoding in string";
    case kParseErrorNumberTooBig:
      return "number too big to be stored in double";
    case kParseErrorNumberMissFraction:
      return "missing fraction part in number";
    case kParseErrorNumberMissExponent:
      return "missing exponent in number";
    default:
      return "invalid JSON";
  }
}

}  // namespace

// Turns SAX events into the flat node array.
struct Builder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  Builder(Document& d, const Stream& s, size_t maxDepth) : doc(d), stream(s), maxDepth(maxDepth) {}

  Document& doc;
  const Stream& stream;
  size_t maxDepth;
  std::vector<uint32_t> open;
  bool tooDeep = false;
  size_t tooDeepAt = 0;
  std::string scratch;

  detail::Node& add(Kind k) {
    auto i = static_cast<uint32_t>(doc.nodes_.size());
    doc.nodes_.push_back(
        detail::Node{k, false, i + 1, 0, static_cast<uint32_t>(stream.Tell()), 0, 0});
    return doc.nodes_.back();
  }
  bool addText(Kind k, const char* s, size_t n, bool check) {
    auto start = static_cast<uint32_t>(doc.text_.size());
    if (check) {
      scratch.clear();
      text::AppendValid(scratch, std::string_view(s, n));
      doc.text_.insert(doc.text_.end(), scratch.begin(), scratch.end());
    } else {
      doc.text_.insert(doc.text_.end(), s, s + n);
    }
    auto& node = add(k);
    node.text = start;
    node.len = static_cast<uint32_t>(doc.text_.size() - start);
    return true;
  }
  bool begin(Kind k) {
    if (open.size() >= maxDepth) {
      tooDeep = true;
      tooDeepAt = stream.Tell() + 1;
      return false;
    }
    open.push_back(static_cast<uint32_t>(doc.nodes_.size()));
    // The reader announces a container before it takes the bracket.
    add(k).offset += 1;
    return true;
  }
  bool end(rapidjson::SizeType count) {
    auto& node = doc.nodes_[open.back()];
    node.count = count;
    node.next = static_cast<uint32_t>(doc.nodes_.size());
    open.pop_back();
    return true;
  }

  bool Null() { return add(Kind::Null), true; }
  bool Bool(bool b) { return add(Kind::Bool).truth = b, true; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return addText(Kind::Number, s, n, false);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return addText(Kind::String, s, n, true);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return addText(Kind::String, s, n, true); }
  bool StartObject() { return begin(Kind::Object); }
  bool EndObject(rapidjson::SizeType n) { return end(n); }
  bool StartArray() { return begin(Kind::Array); }
  bool EndArray(rapidjson::SizeType n) { return end(n); }
};

namespace {

// The code unit of the \uXXXX escape at s[i], or -1 when there is none.
long escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  unsigned unit = 0;
  const char* hex = s.data() + i + 2;
  auto [end, ec] = std::from_chars(hex, hex + 4, unit, 16);
  return ec == std::errc() && end == hex + 4 ? static_cast<long>(unit) : -1;
}
bool highSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool lowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where the escapes of surrogates without their partner start. Standard decoders read each as
// U+FFFD; the parser would reject a lone high one and copy a lone low one as bytes that are not
// UTF-8.
std::vector<size_t> loneSurrogates(std::string_view s) {
  std::vector<size_t> out;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (!inString || c != '\\') continue;
    const long unit = escapedUnit(s, i);
    if (unit < 0) {
      ++i;  // any other escape: its letter cannot end the string
      continue;
    }
    if (highSurrogate(unit) && lowSurrogate(escapedUnit(s, i + 6))) {
      i += 11;
      continue;
    }
    if (highSurrogate(unit) || lowSurrogate(unit)) out.push_back(i);
    i += 5;
  }
  return out;
}

}  // namespace

errors::Result<Document> Decoder::Next() {
  if (failed_) return errors::Fail(failed_);
  // Node fields are 32-bit to keep the tree small; offsets must fit.
  if (in_.size() >= std::numeric_limits<uint32_t>::max()) {
    failed_ = errors::Make<SyntaxError>("input too large", 0);
    return errors::Fail(failed_);
  }
  if (!surrogatesChecked_) {
    surrogatesChecked_ = true;
    // Same length in place: every offset stays that of the caller's input.
    if (in_.find("\\u") != std::string_view::npos) {
      auto lone = loneSurrogates(in_);
      if (!lone.empty()) {
        owned_ = std::make_unique<std::string>(in_);
        for (size_t at : lone) owned_->replace(at + 2, 4, "fffd");
        in_ = *owned_;
      }
    }
  }
  Document doc;
  Stream stream(in_, pos_);
  Builder builder(doc, stream, opts_.maxDepth);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult res = reader.Parse<kFlags>(stream, builder);
  if (res) {
    pos_ = stream.Tell();
    return doc;
  }
  if (builder.tooDeep) {
    failed_ = errors::Make<SyntaxError>("exceeded max depth", builder.tooDeepAt);
  } else if (res.Code() == rapidjson::kParseErrorDocumentEmpty && stream.HitEnd()) {
    pos_ = in_.size();
    failed_ = ErrEndOfInput;
  } else if (stream.HitEnd()) {
    // Once the reader has seen the end, every later fault is the end itself.
    failed_ = ErrUnexpectedEndOfInput;
  } else {
    size_t at = res.Offset();
    const bool badEscape = res.Code() == rapidjson::kParseErrorStringEscapeInvalid ||
                           res.Code() == rapidjson::kParseErrorStringUnicodeEscapeInvalidHex;
    if (badEscape && at < in_.size() && in_[at] == '\\') {
      // The reader names the backslash; the faulty byte is the escape letter or, after \u, the
      // first byte that is not a hex digit.
      const size_t start = at++;
      if (at < in_.size() && in_[at] == 'u') {
        ++at;
        while (at < in_.size() && at < start + 6 &&
               std::isxdigit(static_cast<unsigned char>(in_[at])))
          ++at;
      }
    }
    failed_ = errors::Make<SyntaxError>(std::string(describe(res.Code())), at + 1);
  }
  return errors::Fail(failed_);
}

bool Decoder::More() const {
  for (size_t i = pos_; i < in_.size(); ++i) {
    char c = in_[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

errors::Result<Document> Parse(std::string_view input, Options opts) {
  return Decoder(input, opts).Next();
}

}  // namespace platform::json
