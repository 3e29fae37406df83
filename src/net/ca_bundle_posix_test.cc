#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "net/ca_bundle.h"
#include "sys/fs_testing.h"

namespace valmor::net::ca_bundle {
namespace {

// A file system holding exactly the given paths; a trailing '/' marks a
// directory.
Probe FakeFs(std::vector<std::string> paths) {
  std::set<std::string> have(paths.begin(), paths.end());
  return [have](const std::string& path, Kind kind) {
    return have.count(kind == Kind::kDir ? path + "/" : path) > 0;
  };
}

TEST(CaBundle, FirstExistingPlaceWins) {
  struct Case {
    std::vector<std::string> present;
    std::string want_file;
    std::string want_dir;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"/etc/ssl/certs/ca-certificates.crt"}, "/etc/ssl/certs/ca-certificates.crt", ""},
      {{"/etc/pki/tls/certs/ca-bundle.crt"}, "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {{"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem", ""},
      {{"/etc/pki/tls/cacert.pem"}, "/etc/pki/tls/cacert.pem", ""},
      {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {{"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem", ""},
      // Order among bundles: the Debian path before the RHEL 7 one.
      {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/certs/ca-certificates.crt"},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {{"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      // Any bundle before any directory, even one listed last.
      {{"/etc/ssl/certs/", "/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem", ""},
      {{"/etc/ssl/certs/"}, "", "/etc/ssl/certs"},
      {{"/etc/pki/tls/certs/"}, "", "/etc/pki/tls/certs"},
      {{"/etc/pki/tls/certs/", "/etc/ssl/certs/"}, "", "/etc/ssl/certs"},
      // A directory where a bundle belongs is no bundle, and a file where a
      // directory belongs is no directory.
      {{"/etc/ssl/cert.pem/", "/etc/ssl/certs"}, "", ""},
  };
  for (const Case& c : cases) {
    const Location got = Resolve("", "", FakeFs(c.present)).value();
    std::string present;
    for (const auto& p : c.present) present += p + " ";
    EXPECT_EQ(got.file, c.want_file) << "present: " << present;
    EXPECT_EQ(got.dir, c.want_dir) << "present: " << present;
  }
}

TEST(CaBundle, EnvironmentReplacesTheSearch) {
  int probes = 0;
  const Probe counting = [&probes](const std::string&, Kind) {
    probes++;
    return true;
  };
  Location got = Resolve("/corp/ca.pem", "", counting).value();
  EXPECT_EQ(got.file, "/corp/ca.pem");
  EXPECT_EQ(got.dir, "");
  got = Resolve("", "/corp/certs", counting).value();
  EXPECT_EQ(got.file, "");
  EXPECT_EQ(got.dir, "/corp/certs");
  got = Resolve("/corp/ca.pem", "/corp/certs", counting).value();
  EXPECT_EQ(got.file, "/corp/ca.pem");
  EXPECT_EQ(got.dir, "/corp/certs");
  // Even a path that does not exist is taken as given: the check then fails
  // instead of trusting something the user did not name.
  EXPECT_EQ(probes, 0);
}

TEST(CaBundle, ExistsFollowsLinksAndTellsFilesFromDirectories) {
  sys::fs::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Write("bundle.pem", "-----BEGIN CERTIFICATE-----\n");
  tmp.Symlink(tmp / "bundle.pem", "link.pem");
  tmp.Symlink(tmp / "missing.pem", "dangling.pem");
  EXPECT_TRUE(Exists(tmp / "bundle.pem", Kind::kFile));
  EXPECT_FALSE(Exists(tmp / "bundle.pem", Kind::kDir));
  EXPECT_TRUE(Exists(tmp / "link.pem", Kind::kFile));
  EXPECT_FALSE(Exists(tmp / "dangling.pem", Kind::kFile));
  EXPECT_FALSE(Exists(tmp / "missing.pem", Kind::kFile));
  EXPECT_TRUE(Exists(tmp.path(), Kind::kDir));
  EXPECT_FALSE(Exists(tmp.path(), Kind::kFile));
}

}  // namespace
}  // namespace valmor::net::ca_bundle
