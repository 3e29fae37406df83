#include "text/url.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"

namespace valmor::text::url {

namespace {

// Which part of a URL a text belongs to: each escapes a different set.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return base::ascii::HexValue(c) >= 0; }

int Unhex(char c) { return base::ascii::HexValue(c); }

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsOneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host keeps its sub-delimiters, the brackets of an IPv6 literal, and
  // the few bytes that some hosts carry unescaped.
  if ((mode == Mode::kHost || mode == Mode::kZone) && IsOneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (IsOneOf(c, "-_.~")) return false;  // unreserved
  if (IsOneOf(c, "$&+,/:;=?@")) {        // reserved: it depends on the part
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  return !(mode == Mode::kFragment && IsOneOf(c, "!()*"));
}

base::Error EscapeError(std::string_view s) { return base::Errorf("invalid URL escape %q", s); }

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool changed = false;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = s[i];
    if (c == '%') {
      changed = true;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // In a host, "%" may only spell bytes outside ASCII; in a zone any
      // byte a host could hold, the space, or "%25".
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 2;
    } else if (c == '+') {
      changed = changed || mode == Mode::kQueryComponent;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Errorf("invalid character %q in host name", s.substr(i, 1));
    }
  }
  if (!changed) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const unsigned char c = ch;
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Whether s is a spelling of some text in mode that a reader would take as
// written: only escapes and the bytes the mode leaves alone.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (const char ch : s) {
    const unsigned char c = ch;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest". A text that does not start with a valid scheme has
// none, except that a leading ":" is an error.
base::Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Errorf("missing protocol scheme");
      return std::make_pair(text.substr(0, i), text.substr(i + 1));
    }
    break;
  }
  return std::make_pair(std::string_view(), text);
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Errorf("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port))
      return base::Errorf("invalid port %q after host", colon_port);
    // An IPv6 zone ("%25eth0") follows its own escaping rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before.error();
      auto zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text) return zone_text.error();
      auto after = Unescape(host.substr(close), Mode::kHost);
      if (!after) return after.error();
      return *before + *zone_text + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port))
      return base::Errorf("invalid port %q after host", colon_port);
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    if (IsAlnum(static_cast<unsigned char>(ch))) continue;
    switch (ch) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Error ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return base::Error();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Errorf("invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  u.username = std::move(*name);
  u.has_user = true;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    u.password = std::move(*pass);
    u.has_password = true;
  }
  return base::Error();
}

base::Error SetPath(std::string_view p, URL& u) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = Escape(u.path, Mode::kPath) == p ? std::string() : std::string(p);
  return base::Error();
}

base::Error SetFragment(std::string_view f, URL& u) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return base::Error();
}

base::Error ParseReference(std::string_view text, URL& u) {
  if (HasControlByte(text)) return base::Errorf("invalid control character in URL");
  if (text == "*") {
    u.path = "*";
    return base::Error();
  }
  auto split = SplitScheme(text);
  if (!split) return split.error();
  for (const char c : split->first) {
    u.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = split->second;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return base::Error();
    }
    // Without a scheme, "a:b/c" would read back as scheme "a".
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Errorf("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (base::Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  return SetPath(rest, u);
}

base::Error ParseInto(std::string_view text, URL& u) {
  const size_t hash = text.find('#');
  base::Error err = ParseReference(text.substr(0, hash), u);
  if (!err && hash != std::string_view::npos) err = SetFragment(text.substr(hash + 1), u);
  return err;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  return std::string(h);
}

Values URL::Query() const { return ParseQuery(raw_query); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    const std::string p = EscapedPath();
    // "scheme:/path" keeps its form, unless the path starts with "//":
    // without the empty authority in front it would read back as a host.
    const bool omit = omit_host && host.empty() && !has_user && p.rfind("//", 0) != 0;
    if ((!scheme.empty() || !host.empty() || has_user) && !omit) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (has_password) out += ":" + Escape(password, Mode::kUserPassword);
        out += "@";
      }
      out += Escape(host, Mode::kHost);
    }
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A relative path whose first segment holds a colon would read back as
    // a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

base::Result<URL> Parse(std::string_view text) {
  URL u;
  base::Error err = ParseInto(text, u);
  if (!err) return u;
  const std::string shown = Redacted(text);
  if (shown != text) {
    // The reason may quote a piece of the password (a port "after host"
    // when the password holds a "/"): tell it from the masked text instead.
    URL masked;
    err = ParseInto(shown, masked);
    if (!err) err = base::Errorf("invalid userinfo");
  }
  return base::Errorf("parse %q: %w", shown, err);
}

std::string URL::Redacted() const {
  if (!has_password) return String();
  URL masked = *this;
  masked.password = "xxxxx";
  return masked.String();
}

std::optional<std::string_view> RawPassword(std::string_view text) {
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const size_t start = slashes + 2;
  size_t at = std::string_view::npos;
  URL u;
  if (!ParseInto(text, u)) {
    if (!u.has_password) return std::nullopt;
    // Parsed with a password: the authority runs from "//" to the first of
    // "/?#", its userinfo to the last "@" in it.
    const size_t end = text.find_first_of("/?#", start);
    at = text.substr(0, end).rfind('@');
  } else {
    at = text.rfind('@');
  }
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return text.substr(colon + 1, at - colon - 1);
}

std::string Redacted(std::string_view text) {
  const std::optional<std::string_view> password = RawPassword(text);
  if (!password) return std::string(text);
  const size_t begin = static_cast<size_t>(password->data() - text.data());
  std::string out(text.substr(0, begin));
  out += "xxxxx";
  out += text.substr(begin + password->size());
  return out;
}

Values ParseQuery(std::string_view query, base::Error* first_error) {
  Values values;
  base::Error err;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!err) err = base::Errorf("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    values[std::move(*key)].push_back(std::move(*value));
  }
  if (first_error) *first_error = err;
  return values;
}

std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

base::Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, Mode::kQueryComponent);
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace valmor::text::url
