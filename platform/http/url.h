// Request targets: parsing the raw target of a request line into a URL, the path escaping used to
// write one back, and lexical path cleaning.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace platform::http {

struct URL {
  std::string Scheme;       // absolute-form targets only ("http://host/path")
  std::string Host;         // the authority of an absolute-form target, as sent
  std::string Path;         // percent-decoded
  std::string RawQuery;     // the part after '?', as sent (not decoded)
  bool ForceQuery = false;  // the target ended with a lone '?'

  // Empties every part, keeping the strings' storage for the next request.
  void Clear();
  // The path percent-encoded for use in a URL.
  std::string EscapedPath() const;
  // The URL as text: [scheme://host] escaped path [?query].
  std::string String() const;
};

// Parses a request target: origin-form ("/a/b?q"), absolute-form ("http://h/a") or "*".
// Anything else, a broken percent escape in the path, a control character or a blank is an error.
errors::Result<URL> ParseRequestURI(std::string_view target);
// The same into u, reusing its storage; u is left unspecified on an error.
errors::Error ParseRequestURI(std::string_view target, URL& u);

// Percent-encodes path for a URL; '/' and the sub-delimiters that are safe in a path stay as they
// are.
std::string EscapePath(std::string_view path);

// The shortest equivalent path by lexical processing: doubled slashes, "." and ".." segments are
// resolved, a trailing slash is dropped ("/" stays), ".." above the root is dropped, "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace platform::http
