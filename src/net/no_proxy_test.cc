#include "net/no_proxy.h"

#include <gtest/gtest.h>

namespace valmor::net {
namespace {

TEST(NoProxy, TheFormsPeopleWrite) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool direct;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {"*", "anything.example", 80, true},
      {" * ", "anything.example", 80, true},
      // A name covers its subdomains, with or without "." or "*." before it.
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {"*.example.com", "example.com.evil", 443, false},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"example.com.", "api.example.com", 443, true},
      // host:port: that port only.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:x", "example.com", 443, false},
      {"127.0.0.1:3128", "127.0.0.1", 3128, true},
      {"127.0.0.1:3128", "127.0.0.1", 80, false},
      // Addresses, IPv6 with or without brackets and in any spelling.
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"::1", "::1", 80, true},
      {"::1", "[::1]", 80, true},
      {"[::1]", "::1", 80, true},
      {"0:0:0:0:0:0:0:1", "::1", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"fe80::1%eth0", "fe80::1", 80, true},
      // CIDR ranges of both families; never across families or for a name.
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/25", "192.168.1.127", 443, true},
      {"192.168.1.0/25", "192.168.1.128", 443, false},
      {"::1/128", "::1", 80, true},
      {"[::1]/128", "::1", 80, true},
      {"fd00::/8", "fd12:3456::1", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"::ffff:0:0/96", "::ffff:10.1.2.3", 80, true},
      {"10.0.0.0/8", "::1", 80, false},
      {"127.0.0.0/8", "localhost", 80, false},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      // Names and addresses never meet: nothing is resolved, and an address
      // is no subdomain.
      {"localhost", "127.0.0.1", 80, false},
      {"0.1", "10.0.0.1", 80, false},
      // Lists: commas with white space around, empty entries skipped.
      {"internal.example, 127.0.0.1 ,\t[::1]", "::1", 80, true},
      {"a.example,,b.example", "x.b.example", 80, true},
      {"a.example, b.example", "c.example", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.direct)
        << "NO_PROXY=" << c.list << " host " << c.host << " port " << c.port;
  }
}

}  // namespace
}  // namespace valmor::net
