#include <gtest/gtest.h>

#include <string>

#include "net/ca_bundle.h"
#include "net/http.h"
#include "net/http_test_server.h"

namespace valmor::net::ca_bundle {
namespace {

constexpr const char* kDirRefused =
    "a certificate directory (SSL_CERT_DIR=C:\\certs) is not supported on Windows; name a PEM "
    "bundle in SSL_CERT_FILE, or leave both unset to use the Windows certificate store";

TEST(CaBundleWin32, StoreUnlessABundleIsNamedAndNeverADirectory) {
  int probes = 0;
  const Probe counting = [&probes](const std::string&, Kind) {
    probes++;
    return true;
  };
  base::Result<Location> got = Resolve("", "", counting);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->file, "");
  EXPECT_EQ(got->dir, "");
  got = Resolve("C:\\corp\\ca.pem", "", counting);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->file, "C:\\corp\\ca.pem");
  EXPECT_EQ(got->dir, "");
  for (const char* file : {"", "C:\\corp\\ca.pem"}) {
    got = Resolve(file, "C:\\certs", counting);
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error().Text(), kDirRefused) << file;
  }
  // The Linux places, seen through Wine's Z: drive or a mount, are never
  // looked at.
  EXPECT_EQ(probes, 0);
}

// With Schannel, libcurl has no CA directory option at all: a client with
// none set up must still work, and one given a directory refuses every
// exchange that would need TLS, and only those.
TEST(CaBundleWin32, HttpClientUnderSchannel) {
  const base::Duration timeout = base::Duration::Seconds(5);
  {
    http::Client store(http::OptionsFromEnvironment(timeout, {}));
    EXPECT_FALSE(store.setup_error()) << store.setup_error().Text();
    EXPECT_FALSE(store.TLSError("https://h/"));
  }
  {
    http::Client bundle(
        http::OptionsFromEnvironment(timeout, {{"SSL_CERT_FILE", "C:\\corp\\ca.pem"}}));
    EXPECT_FALSE(bundle.setup_error()) << bundle.setup_error().Text();
    EXPECT_FALSE(bundle.TLSError("https://h/"));
  }
  {
    // Blank is unset, padding is trimmed.
    http::Client blank(http::OptionsFromEnvironment(timeout, {{"SSL_CERT_DIR", " \t "}}));
    EXPECT_FALSE(blank.setup_error()) << blank.setup_error().Text();
    EXPECT_FALSE(blank.TLSError("https://h/"));
  }
  struct Case {
    base::EnvMap env;
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {{{"SSL_CERT_DIR", " C:\\certs\n"}}, "https://h/", true},
      {{{"SSL_CERT_DIR", "C:\\certs"}}, "HTTPS://h/", true},
      {{{"SSL_CERT_DIR", "C:\\certs"}}, "http://h/", false},
      {{{"SSL_CERT_DIR", "C:\\certs"}, {"HTTP_PROXY", "HTTPS://proxy:3128"}}, "http://h/", true},
      {{{"SSL_CERT_DIR", "C:\\certs"}, {"HTTP_PROXY", "proxy:3128"}}, "http://h/", false},
      {{{"SSL_CERT_DIR", "C:\\certs"}, {"HTTPS_PROXY", "https://proxy:3128"}}, "http://h/", false},
  };
  for (const Case& c : cases) {
    http::Client dir(http::OptionsFromEnvironment(timeout, c.env));
    EXPECT_FALSE(dir.setup_error()) << dir.setup_error().Text();
    const base::Error got = dir.TLSError(c.url);
    EXPECT_EQ(static_cast<bool>(got), c.refused) << c.url;
    if (got) {
      EXPECT_EQ(got.Text(), kDirRefused) << c.url;
    }
  }
}

// A CA directory stops nothing in clear text, and nothing that would lead
// into TLS: not the first request, not a redirect.
TEST(CaBundleWin32, DirectoryRefusedOnlyWhereTLSWouldBegin) {
  http::testing::Server server([](const http::testing::ServerRequest& r) {
    if (r.target == "/to-tls") {
      return http::testing::Reply{307, {{"Location", "https://127.0.0.1:9/"}}, ""};
    }
    return http::testing::Reply{200, {}, "plain"};
  });
  http::Client client(
      http::OptionsFromEnvironment(base::Duration::Seconds(10), {{"SSL_CERT_DIR", "C:\\certs"}}));
  base::Context ctx;
  base::Result<http::Response> plain = client.Post(ctx, http::Request{server.URL("/plain"), {}, "r"});
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->body, "plain");

  base::Result<http::Response> redirected =
      client.Post(ctx, http::Request{server.URL("/to-tls"), {}, "r"});
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().Text().find(kDirRefused), std::string::npos)
      << redirected.error().Text();

  base::Result<http::Response> tls = client.Post(ctx, http::Request{"https://127.0.0.1:9/", {}, "r"});
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().Text(), std::string("Post \"https://127.0.0.1:9/\": ") + kDirRefused);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace valmor::net::ca_bundle
