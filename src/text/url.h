#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace valmor::text::url {

// Query parameters: each key with its values in the order they came.
// std::map keeps the keys in ascending byte order, the order Encode writes.
using Values = std::map<std::string, std::vector<std::string>>;

// A parsed URL in the shape [scheme:][//[userinfo@]host][/]path[?query][#fragment].
// Path, Host and Fragment hold decoded text; RawPath and RawFragment keep the
// original spelling when it differs from the default escaping.
struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // the rest after "scheme:" when no "/" follows
  std::string username;  // decoded userinfo before the first ":"
  std::string password;  // decoded userinfo after it
  bool has_user = false;
  bool has_password = false;
  std::string host;  // host or host:port, "[...]" for IPv6 literals
  std::string path;
  std::string raw_path;
  bool omit_host = false;    // "scheme:/path": a scheme, a path, no "//"
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The path as it goes on the request line: raw_path when it is a valid
  // spelling of path, else path with the bytes escaped that need it.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without a port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The parsed query; pairs that do not decode are left out.
  Values Query() const;
  // The URL reassembled: scheme ":" "//" host, the escaped path, "?" query
  // and "#" fragment, each part where present.
  std::string String() const;
  // String() with a password shown as "xxxxx", for messages.
  std::string Redacted() const;
};

// Parses text. Neither a scheme nor a host is required. Fails on control
// bytes (below 0x20 and 0x7F), a bad "%" escape, an unclosed "[" in the
// host, a port that is not a number and a scheme-less first path segment
// with a colon. The error quotes text as Redacted shows it.
base::Result<URL> Parse(std::string_view text);

// text for a message: the password of its userinfo written as "xxxxx",
// every other byte as given ("http://bot:xxxxx@host/a"). A text that does not
// parse is masked from the first ":" after "//" to the last "@", so that a
// password that breaks the URL (an unescaped "/" or "#" in it) is hidden too.
std::string Redacted(std::string_view text);

// The password of text's userinfo exactly as written there, a view into
// text: the part that Redacted masks. None when text has no password.
std::optional<std::string_view> RawPassword(std::string_view text);

// Parses a query text ("a=1&b=2"), "+" reading as a space. Pairs that fail
// to decode are skipped; the error tells of the first of them.
Values ParseQuery(std::string_view query, base::Error* first_error = nullptr);

// Form escaping: every byte except ASCII letters, digits and "-_.~" as
// "%XX" in upper-case hex, the space as "+".
std::string QueryEscape(std::string_view text);

// Decodes form escaping; fails on a bad "%" escape.
base::Result<std::string> QueryUnescape(std::string_view text);

// "key=value" pairs joined by "&", keys in ascending byte order, both sides
// form-escaped.
std::string Encode(const Values& values);

}  // namespace valmor::text::url
