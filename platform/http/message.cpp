/*
 * Implements the header, request and response types handlers use. Header keeps its fields in a
 * vector whose first size_ entries are live and whose rest are spare storage, so Clear, Del and
 * Add on a reused header allocate little. ResponseWriter keeps the handler's fields in header_
 * and, at the first WriteHeader, swaps them into sent_, which is what gets sent. Later Headers
 * calls copy them back for the handler. Request hands its body out once and marks the connection
 * for closing whenever it cannot give the body.
 */
#include "platform/http/message.h"

#include <algorithm>
#include <utility>

namespace platform::http {

const errors::Error ErrBodyTooLarge = errors::New("http: request body too large");

namespace {

// Folds only A to Z; other bytes compare as they are, so names differing in non-ASCII letter case
// do not match.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || lowerAscii(x) == lowerAscii(y);
         });
}

}  // namespace

// Copies field by field through Add so this header's spare entries keep their storage; the self
// check avoids clearing the source before reading it.
Header& Header::operator=(const Header& o) {
  if (this == &o) return *this;
  size_ = 0;
  for (const auto& [k, v] : o.Fields()) Add(k, v);
  return *this;
}

// A linear scan in insertion order, so the first matching field wins.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields()) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Fields()) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(Fields().begin(), Fields().end(),
                     [&](const auto& f) { return sameName(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end, so Set moves it: fields A, B, A set on A become B, A.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (size_ < fields_.size()) {
    fields_[size_].first.assign(name);
    fields_[size_].second.assign(value);
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  ++size_;
}

void Header::Del(std::string_view name) {
  // The fields kept move forward in order; the deleted ones go behind them as spares.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].first, name)) continue;
    // Swapping rather than overwriting keeps a deleted entry's strings beyond size_; deleting B
    // from A, B, C leaves A, C with B's storage third.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

errors::Result<std::string> Request::ReadBody(std::size_t limit) {
  if (bodyErr_) {
    // The rest of the body is still on the connection (or the stream is broken): never reuse it.
    closeAfterReply_ = true;
    return errors::Fail(bodyErr_);
  }
  // The limit is inclusive: a body exactly at the limit is returned.
  if (body_.size() > limit) {
    closeAfterReply_ = true;
    return errors::Fail(ErrBodyTooLarge);
  }
  // Exchanging with an empty string makes a second call return an empty body.
  return std::exchange(body_, std::string());
}

void Request::Reset() {
  Method.clear();
  Target.clear();
  Url.Clear();
  Headers.Clear();
  ProtoMajor = 1;
  ProtoMinor = 1;
  RemoteAddr.clear();
  body_.clear();
  bodyErr_ = {};
  closeAfterReply_ = false;
}

void ResponseWriter::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
  // The cleared storage of the last answer's sent fields serves the next answer.
  swap(sent_, header_);
  header_.Clear();
  // Marks header_ as emptied, so Headers refills it from sent_ before the handler sees it.
  moved_ = true;
}

void ResponseWriter::Reset() {
  header_.Clear();
  sent_.Clear();
  body_.clear();
  status_ = 200;
  wrote_ = false;
  moved_ = false;
  close_ = false;
}

void ResponseWriter::Write(std::string_view data) {
  // Has no effect after an explicit WriteHeader, since only the first call counts.
  WriteHeader(200);
  body_.append(data);
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // Set replaces any content type the handler already set, so the answer carries exactly one.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace platform::http
