#include "net/no_proxy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ascii.h"

namespace valmor::net {

namespace {

// An IP address: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};

std::optional<int> Number(std::string_view s, int base, int max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int value = 0;
  for (const char c : s) {
    const int digit =
        base == 16 ? base::ascii::HexValue(c) : (base::ascii::IsDigit(c) ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
  }
  if (value > max) return std::nullopt;
  return value;
}

bool ParseV4(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 4; i++) {
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = s.substr(0, dot);
    const std::optional<int> n = part.size() <= 3 ? Number(part, 10, 255) : std::nullopt;
    if (!n) return false;
    out[i] = static_cast<uint8_t>(*n);
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

// Groups of hex digits separated by ":", the last pair of them perhaps an
// IPv4 address; written into out, returning how many bytes.
std::optional<size_t> ParseGroups(std::string_view s, uint8_t* out, size_t room) {
  size_t n = 0;
  while (!s.empty()) {
    const size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (n + 4 > room || !ParseV4(group, out + n)) return std::nullopt;
      return n + 4;
    }
    const std::optional<int> v = group.size() <= 4 ? Number(group, 16, 0xffff) : std::nullopt;
    if (!v || n + 2 > room) return std::nullopt;
    out[n++] = static_cast<uint8_t>(*v >> 8);
    out[n++] = static_cast<uint8_t>(*v & 0xff);
    if (colon == std::string_view::npos) break;
    s = s.substr(colon + 1);
    if (s.empty()) return std::nullopt;  // a trailing ":"
  }
  return n;
}

bool ParseV6(std::string_view s, uint8_t* out) {
  if (const size_t zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    const std::optional<size_t> n = ParseGroups(s, out, 16);
    return n && *n == 16;
  }
  std::array<uint8_t, 16> head{}, tail{};
  const std::optional<size_t> h = ParseGroups(s.substr(0, gap), head.data(), 16);
  const std::optional<size_t> t = ParseGroups(s.substr(gap + 2), tail.data(), 16);
  if (!h || !t || *h + *t > 14) return false;
  std::fill(out, out + 16, 0);
  std::copy(head.begin(), head.begin() + *h, out);
  std::copy(tail.begin(), tail.begin() + *t, out + 16 - *t);
  return true;
}

std::optional<Address> ParseAddress(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Address a;
  if (s.find(':') != std::string_view::npos) {
    if (!ParseV6(s, a.bytes.data())) return std::nullopt;
    a.size = 16;
  } else {
    if (!ParseV4(s, a.bytes.data())) return std::nullopt;
    a.size = 4;
  }
  return a;
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  if (a.size != b.size) return false;
  for (size_t i = 0; bits > 0; i++, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view DropFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Splits "name:port", "[v6]:port", "v4:port" into the host and its port;
// a bare IPv6 literal has no port. No port: -1; a port that is no number: 0
// (matches nothing).
std::string_view SplitPort(std::string_view entry, int& port) {
  port = -1;
  size_t colon = std::string_view::npos;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      colon = close + 1;
    }
  } else if (entry.find(':') == entry.rfind(':')) {
    colon = entry.find(':');
  }
  if (colon == std::string_view::npos) return entry;
  port = Number(entry.substr(colon + 1), 10, 65535).value_or(0);
  return entry.substr(0, colon);
}

bool EntryMatches(std::string_view entry, std::string_view host,
                  const std::optional<Address>& host_ip, int port) {
  if (entry == "*") return true;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::optional<Address> net = ParseAddress(entry.substr(0, slash));
    const int max_bits = net && net->size == 4 ? 32 : 128;
    const std::optional<int> bits = Number(entry.substr(slash + 1), 10, max_bits);
    return net && bits && host_ip && SamePrefix(*net, *host_ip, *bits);
  }
  int entry_port = -1;
  std::string_view name = SplitPort(entry, entry_port);
  if (entry_port == 0 || (entry_port > 0 && entry_port != port)) return false;
  if (const std::optional<Address> ip = ParseAddress(name)) {
    return host_ip && SamePrefix(*ip, *host_ip, static_cast<int>(ip->size * 8));
  }
  if (host_ip) return false;
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with(".")) {
    name.remove_prefix(1);
  }
  name = DropFinalDot(name);
  if (name.empty()) return false;
  if (host.size() == name.size()) return base::ascii::EqualFold(host, name);
  return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
         base::ascii::EqualFold(host.substr(host.size() - name.size()), name);
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  host = DropFinalDot(host);
  const std::optional<Address> host_ip = ParseAddress(host);
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    const std::string_view entry = Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, host, host_ip, port)) return true;
  }
  return false;
}

}  // namespace valmor::net
