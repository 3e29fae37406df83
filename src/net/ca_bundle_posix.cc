#include <sys/stat.h>

#include "net/ca_bundle.h"

namespace valmor::net::ca_bundle {

namespace {

// In the order OpenSSL-based tools look for them, so that a machine with
// more than one answers the same way they do.
constexpr const char* kFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

}  // namespace

bool Exists(const std::string& path, Kind kind) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return kind == Kind::kDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

base::Result<Location> Resolve(std::string_view file, std::string_view dir, const Probe& exists) {
  if (!file.empty() || !dir.empty()) return Location{std::string(file), std::string(dir)};
  for (const char* f : kFiles) {
    if (exists(f, Kind::kFile)) return Location{f, ""};
  }
  for (const char* d : kDirs) {
    if (exists(d, Kind::kDir)) return Location{"", d};
  }
  return Location{};
}

std::string NoneFoundHint() {
  std::string places;
  for (const char* f : kFiles) places += std::string(places.empty() ? "" : ", ") + f;
  for (const char* d : kDirs) places += std::string(", ") + d + "/";
  return "no CA certificates found (searched " + places +
         "): install the distribution's CA certificates package (ca-certificates), or set "
         "SSL_CERT_FILE to a PEM bundle";
}

}  // namespace valmor::net::ca_bundle
