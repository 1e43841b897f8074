// How the events server's certificate must name it. libcurl with OpenSSL falls back to the
// certificate's common name when it carries no subjectAltName, so a certificate for
// CN=127.0.0.1 would pass for https://127.0.0.1; RFC 6125 has the peer named in subjectAltName
// only.
#pragma once

#include <curl/curl.h>

namespace client {

// Makes the handle refuse a server certificate without a DNS or IP entry in its subjectAltName:
// libcurl then checks those entries against the host and never looks at the common name. Where the
// TLS library is not OpenSSL (Schannel on Windows) it does nothing; that library decides alone.
void RequireSubjectAltName(CURL* handle);

}  // namespace client
