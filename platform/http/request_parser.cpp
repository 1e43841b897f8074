// The server's request parser: Beast's parse events written into the connection's Request.
#include "platform/http/request_parser.h"

#include <algorithm>

namespace platform::http::detail {

// True for Beast HTTP parse errors that mean malformed bytes. The category is taken from a sample
// error. End-of-stream, partial-message and need-more-input codes of the same category are
// excluded because they say where the input stopped, not that its syntax is bad.
bool IsHttpParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::need_more;
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view methodText,
                                    beast::string_view target, int version, error_code& ec) {
  // version_ decides below how a Connection field is read, so the request line must be handled
  // before any field, as HTTP order ensures.
  method_ = method;
  version_ = static_cast<unsigned>(version);
  req_.Method.assign(methodText.data(), methodText.size());
  req_.Target.assign(target.data(), target.size());
  ec = {};
}

// Accepts a response line without recording anything.
void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) { ec = {}; }

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText,
                                  beast::string_view value, error_code& ec) {
  // Every field goes into the request, repeated ones too; only the first Expect and the first
  // Connection field decide below, while each Host field is counted.
  req_.Headers.Add(sv(nameText), sv(value));
  switch (name) {
    case bhttp::field::host:
      ++hosts_;
      break;
    case bhttp::field::expect:
      if (expect_ == Expect::None)
        expect_ = beast::iequals(value, "100-continue") ? Expect::Continue : Expect::Other;
      break;
    case bhttp::field::connection:
      if (connection_ == Connection::None) {
        bhttp::token_list tokens{value};
        // With Beast's version numbers, e.g. 10 or 11, HTTP/1.0 keeps the connection only when
        // keep-alive is listed, and HTTP/1.1 closes it only when close is listed.
        connection_ =
            version_ < 11
                ? (tokens.exists("keep-alive") ? Connection::KeepAlive : Connection::Other)
                : (tokens.exists("close") ? Connection::Close : Connection::Other);
      }
      break;
    default:
      break;
  }
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  // Reserves the Content-Length given up front; a chunked body has no length and grows as it
  // arrives.
  if (length) body_.reserve(static_cast<std::size_t>(*length));
  ec = {};
}

std::size_t RequestParser::on_body_impl(beast::string_view data, error_code& ec) {
  body_.append(data.data(), data.size());
  ec = {};
  // Returning the full size tells Beast every byte was consumed.
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                         error_code& ec) {
  // Beast lets control characters through inside a quoted extension value; like every other
  // malformed chunk they are refused.
  bool control = std::any_of(extensions.begin(), extensions.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Tab is allowed; other bytes below 0x20 and DEL are refused.
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
  ec = control ? error_code(bhttp::error::bad_chunk_extension) : error_code();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                              error_code& ec) {
  // Chunk data is appended like a plain body, so the handler sees the decoded body without chunk
  // framing.
  return on_body_impl(data, ec);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace platform::http::detail
