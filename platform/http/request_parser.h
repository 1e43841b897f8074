// The server's request parser (internal to platform/http): Beast's parser feeding a Request in
// place, and what a connection needs to know of the header it read.
//
//   detail::RequestParser p(req);                     // req: the connection's reused Request
//   p.header_limit(limit);
//   std::size_t used = p.put(buf.data(), ec);         // Beast's basic_parser interface
//   if (p.is_header_done()) keepAlive = p.KeepAlive();
//   if (detail::IsHttpParseError(ec)) /* answer 400 */;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/asio.h"
#include "platform/http/message.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Whether a read ended on a request the client got wrong (answered 400), rather than on the
// client going away or more input being needed.
bool IsHttpParseError(const error_code& ec);

// Parses a request straight into the connection's Request, whose storage it reuses, rather than
// into a message of Beast's own that would allocate every field and then be copied. It also has
// no limit of its own on a field's size: the header limit is the only one.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  bhttp::verb Method() const { return method_; }
  unsigned Version() const { return version_; }
  std::size_t Hosts() const { return hosts_; }
  // Whether the first Expect field was there, and whether it asked for 100-continue.
  bool HasExpect() const { return expect_ != Expect::None; }
  bool ExpectsContinue() const { return expect_ == Expect::Continue; }
  // Judged by the first Connection field alone, as Beast's message would judge it.
  bool KeepAlive() const {
    if (version_ < 11) return connection_ == Connection::KeepAlive;
    return connection_ != Connection::Close;
  }
  std::string& Body() { return body_; }

 private:
  enum class Expect { None, Continue, Other };
  enum class Connection { None, Close, KeepAlive, Other };

  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, error_code& ec) override;
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(beast::string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request& req_;
  std::string body_;
  bhttp::verb method_ = bhttp::verb::unknown;
  unsigned version_ = 11;
  std::size_t hosts_ = 0;
  Expect expect_ = Expect::None;
  Connection connection_ = Connection::None;
};

}  // namespace platform::http::detail
