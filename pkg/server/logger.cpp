#include <chrono>

#include "pkg/server/server.h"
#include "platform/log/log.h"

namespace server {

namespace log = platform::log;
namespace http = platform::http;

http::Handler Logger(http::Handler handler, std::string name) {
  return [handler = std::move(handler), name = std::move(name)](http::ResponseWriter& w,
                                                                http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    handler(w, r);
    log::Info()
        .Str("method", r.Method)
        .Str("uri", r.Target)
        .Str("name", name)
        .Dur("duration", std::chrono::steady_clock::now() - start)
        .Msg(name);
  };
}

}  // namespace server
