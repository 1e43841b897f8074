// What a handler sees: the request (header read, body waiting under a size limit) and the writer
// of its answer.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"
#include "platform/http/url.h"

namespace platform::http {

// Reading a body beyond the limit the handler gave.
extern const errors::Error ErrBodyTooLarge;  // "http: request body too large"

// A body whose transfer coding is broken (a bad chunk size, say): the client's fault, and the
// connection cannot carry another request.
class MalformedBodyError : public errors::ErrorBase {
 public:
  explicit MalformedBodyError(std::string detail) : detail_(std::move(detail)) {}
  std::string Text() const override { return "http: invalid request body: " + detail_; }

 private:
  std::string detail_;
};

// Header fields in the order they were added; names compare regardless of letter case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Keeps the fields' storage for the next ones: a connection fills the same header again and
  // again with fields of much the same sizes.
  void Clear() { size_ = 0; }
  std::span<const Field> Fields() const { return {fields_.data(), size_}; }

  Header() = default;
  Header(const Header& o) : fields_(o.Fields().begin(), o.Fields().end()), size_(o.size_) {}
  Header& operator=(const Header& o);
  Header(Header&& o) noexcept : fields_(std::move(o.fields_)), size_(std::exchange(o.size_, 0)) {}
  Header& operator=(Header&& o) noexcept {
    fields_ = std::move(o.fields_);
    size_ = std::exchange(o.size_, 0);
    o.fields_.clear();
    return *this;
  }
  friend void swap(Header& a, Header& b) noexcept {
    a.fields_.swap(b.fields_);
    std::swap(a.size_, b.size_);
  }

 private:
  // Only the first size_ entries are fields; the rest are spare, cleared ones.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

class Request {
 public:
  std::string Method;
  std::string Target;  // the request target exactly as in the request line
  URL Url;             // Target parsed
  Header Headers;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string RemoteAddr;  // "ip:port" of the client

  // The whole body. More than limit bytes fail with ErrBodyTooLarge, and the connection is then
  // closed after the answer because the rest of the body was never read. The body is handed out
  // once; later calls give "".
  errors::Result<std::string> ReadBody(std::size_t limit);

  // Set by the server (or a test) before the handler runs. An error stands for a body that could
  // not be received; ErrBodyTooLarge for one longer than the server buffers.
  void SetBody(std::string body) { body_ = std::move(body); }
  void SetBodyError(errors::Error err) { bodyErr_ = std::move(err); }

  bool CloseAfterReply() const { return closeAfterReply_; }

  // Empties the request for the next one on the same connection, keeping its storage.
  void Reset();

 private:
  std::string body_;
  errors::Error bodyErr_;
  bool closeAfterReply_ = false;
};

// Collects a handler's answer; the server sends it when the handler returns.
class ResponseWriter {
 public:
  // The header of the answer. Changes made after WriteHeader are not sent.
  Header& Headers() {
    if (moved_) {
      // WriteHeader handed the fields over to the sent header; the handler gets its own copy
      // back only if it looks again.
      header_ = sent_;
      moved_ = false;
    }
    return header_;
  }
  // Fixes the status and the header; calls after the first are ignored.
  void WriteHeader(int status);
  // Appends to the body, fixing status 200 first when no status was written.
  void Write(std::string_view data);
  // Asks for the connection to be closed once this answer is sent.
  void CloseAfterReply() { close_ = true; }

  int Status() const { return wrote_ ? status_ : 200; }
  const Header& SentHeader() const { return wrote_ ? sent_ : header_; }
  // Empties the writer for the next answer, keeping its storage.
  void Reset();
  const std::string& Body() const { return body_; }
  bool Closing() const { return close_; }
  bool Written() const { return wrote_; }

 private:
  Header header_;
  Header sent_;
  std::string body_;
  int status_ = 200;
  bool wrote_ = false;
  bool moved_ = false;  // header_ was moved into sent_ and not yet restored
  bool close_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error answer: the text and a line end, with the content type fixed so that
// browsers do not guess one.
void WriteError(ResponseWriter& w, std::string_view text, int status);

}  // namespace platform::http
