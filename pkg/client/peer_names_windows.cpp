#include "pkg/client/peer_names.h"

namespace client {

// Schannel takes no OpenSSL context callback; its own name checks stand.
void RequireSubjectAltName(CURL*) {}

}  // namespace client
