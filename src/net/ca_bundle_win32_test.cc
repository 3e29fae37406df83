#include <gtest/gtest.h>

#include <string>

#include "net/ca_bundle.h"
#include "net/http.h"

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
// none set up must still work, and one given a directory says why not.
TEST(CaBundleWin32, HttpClientUnderSchannel) {
  const base::Duration timeout = base::Duration::Seconds(5);
  {
    http::Client store(http::OptionsFromEnvironment(timeout, {}));
    EXPECT_FALSE(store.setup_error()) << store.setup_error().Text();
  }
  {
    http::Client bundle(
        http::OptionsFromEnvironment(timeout, {{"SSL_CERT_FILE", "C:\\corp\\ca.pem"}}));
    EXPECT_FALSE(bundle.setup_error()) << bundle.setup_error().Text();
  }
  {
    http::Client dir(http::OptionsFromEnvironment(timeout, {{"SSL_CERT_DIR", "C:\\certs"}}));
    ASSERT_TRUE(dir.setup_error());
    EXPECT_EQ(dir.setup_error().Text(), kDirRefused);
  }
}

}  // namespace
}  // namespace valmor::net::ca_bundle
