#pragma once

#include <string_view>

namespace valmor::net {

// Whether a request to host on port goes direct by the list no_proxy, in
// the forms people write in NO_PROXY. Entries are separated by commas,
// with white space around them; letter case does not count. An entry is:
//   "*"                          every host;
//   a name, "example.com"        that host and its subdomains, with or
//                                without a leading "." or "*.";
//   an IP literal, "10.0.0.1",   that address; IPv6 with or without
//   "::1", "[::1]"               brackets, in any spelling of it;
//   a CIDR range, "10.0.0.0/8",  every address in it, of its family;
//   "fd00::/8", "[::1]/128"
//   any of the above but a range, with ":port" ("host:8080",
//   "[::1]:8080"): that port only.
// host is a name or an IP literal (brackets allowed); a name never matches
// an address entry nor an address a name entry: nothing is resolved.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

}  // namespace valmor::net
