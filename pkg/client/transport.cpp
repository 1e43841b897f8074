#include "pkg/client/transport.h"
#include "pkg/client/peer_names.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>

#include <memory>
#include <mutex>

namespace client {
namespace errors = platform::errors;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::string body;
  std::size_t maxBody;
  bool tooLarge = false;
  bool headersDone = false;
  // Of the header block being read: a redirect is followed, so its end is not the answer's.
  long status = 0;
  bool location = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->body.size() + len > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  ex->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    ex->headersDone = false;
    ex->location = false;
    auto blank = line.find(' ');
    ex->status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
  } else if (len >= 9 && strncasecmp(data, "location:", 9) == 0) {
    ex->location = true;
  } else if (len <= 2 && (data[0] == '\r' || data[0] == '\n')) {
    // The end of the answer's own header block: from here on, failures are body reads. The end
    // of a 1xx block or of a redirect that is followed is not.
    const bool followed =
        ex->status >= 300 && ex->status < 400 && ex->status != 304 && ex->location;
    if (ex->status >= 200 && !followed) ex->headersDone = true;
  }
  return len;
}

// "Post", as the method is named in transport errors.
std::string methodName(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool isHttps(CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = strcasecmp(scheme, "https") == 0;
  curl_free(scheme);
  return https;
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

std::string originOf(CURLU* url, const Client& client) {
  std::string origin = urlPart(url, CURLUPART_SCHEME) + "://" + urlPart(url, CURLUPART_HOST) + ":" +
                       urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (const std::string* part : {&client.caFile, &client.clientCert, &client.clientKey}) {
    origin += '\n';
    origin += *part;
  }
  return origin;
}

}  // namespace

Client NewClient() { return Client{}; }

Connections::~Connections() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Connections::Take(const std::string& origin) {
  std::vector<void*> dropped;
  void* h = nullptr;
  {
    std::lock_guard lk(mu_);
    if (origin != origin_) {
      dropped.swap(idle_);
      origin_ = origin;
    } else if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  // Closed outside the lock: a TLS close may write to the peer.
  for (void* d : dropped) curl_easy_cleanup(static_cast<CURL*>(d));
  return h;
}

void Connections::Give(void* handle, const std::string& origin) {
  {
    std::lock_guard lk(mu_);
    if (origin == origin_ && idle_.size() < maxIdle_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::size_t Connections::Idle() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

errors::Result<std::string> sendRequest(const Client& client, const std::string& address,
                                        const std::string& method, std::string_view body) {
  globalInit();
  std::string quoted = methodName(method) + " \"" + address + "\": ";

  // An address that does not parse as a URL is refused before any connection is tried. A missing
  // host or a port out of range names nowhere to connect to (an empty address or port 70000 can be
  // stored), so it fails as a send does.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); uc != CURLUE_OK) {
    if (uc == CURLUE_NO_HOST || uc == CURLUE_BAD_PORT_NUMBER) {
      return errors::Fail(
          errors::Wrap("can't send request", errors::New(quoted + curl_url_strerror(uc))));
    }
    return errors::Fail(
        errors::Wrap("can't create request",
                     errors::New("parse \"" + address + "\": " + curl_url_strerror(uc))));
  }

  // What a kept connection must match to be reused: the URL's scheme, host and port, and the TLS
  // settings it was verified with.
  const std::string origin = client.connections ? originOf(url.get(), client) : std::string();
  CURL* reused =
      client.connections ? static_cast<CURL*>(client.connections->Take(origin)) : nullptr;
  if (reused) curl_easy_reset(reused);  // options go, the open connection stays
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(reused ? reused : curl_easy_init(),
                                                        curl_easy_cleanup);
  if (!h) return errors::Fail(errors::Wrap("can't create request", errors::New("out of memory")));
  CURL* c = h.get();
  Exchange ex{{}, client.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};

  // No header of ours: libcurl's own Accept and Content-Type (and Expect for larger bodies) go.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(client.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(client.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, client.maxRedirects);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Ostrel/1.0");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // Never an option to turn these off: an unverified server could grant every code.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  RequireSubjectAltName(c);
  if (!client.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.caFile.c_str());
  if (!client.clientCert.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, client.clientCert.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!client.clientKey.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLKEY, client.clientKey.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // A redirect must not take the codes from an https server to plain text.
  if (isHttps(url.get())) curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // One connection per kept handle: one that has talked to another origin keeps nothing open.
  if (client.connections) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    // Kept only after an exchange that went well: a failed one may have left the connection in
    // any state.
    if (client.connections) client.connections->Give(h.release(), origin);
    return std::move(ex.body);
  }

  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (ex.tooLarge) {
    return errors::Fail(errors::Wrap(
        "can't read body",
        errors::New("answer body larger than " + std::to_string(client.maxBody) + " bytes")));
  }
  bool readFailure = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_PARTIAL_FILE ||
                     rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING;
  if (ex.headersDone && readFailure) {
    return errors::Fail(errors::Wrap("can't read body", errors::New(quoted + detail)));
  }
  return errors::Fail(errors::Wrap("can't send request", errors::New(quoted + detail)));
}

}  // namespace client
