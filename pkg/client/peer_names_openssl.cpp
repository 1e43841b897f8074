#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/client/peer_names.h"

namespace client {

namespace {

bool namedInSubjectAltName(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Runs for every certificate of the chain after OpenSSL's own checks; only the server's own
// certificate (depth 0) must carry names.
int verify(int ok, X509_STORE_CTX* store) {
  if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf && namedInSubjectAltName(leaf)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

CURLcode onContext(CURL*, void* sslCtx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // Keeps the mode libcurl set (peer verification on), adding the check above.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verify);
  return CURLE_OK;
}

}  // namespace

void RequireSubjectAltName(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onContext);
}

}  // namespace client
