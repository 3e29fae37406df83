#include "base/format.h"
#include "net/ca_bundle.h"
#include "sys/fs.h"

namespace valmor::net::ca_bundle {

bool Exists(const std::string& path, Kind kind) {
  const base::Result<sys::fs::FileInfo> st = sys::fs::Stat(path);
  return st.ok() && st->is_dir == (kind == Kind::kDir);
}

// No probing: without a bundle named, Schannel checks against the Windows
// certificate store, which is where Windows machines keep their trust (a
// corporate root included). A Unix place seen through a compatibility
// layer's drive mapping is not the machine's trust.
base::Result<Location> Resolve(std::string_view file, std::string_view dir, const Probe&) {
  if (!dir.empty()) {
    return base::Errorf(
        "a certificate directory (SSL_CERT_DIR=%s) is not supported on Windows; name a PEM "
        "bundle in SSL_CERT_FILE, or leave both unset to use the Windows certificate store",
        std::string(dir));
  }
  return Location{std::string(file), ""};
}

std::string NoneFoundHint() { return ""; }

}  // namespace valmor::net::ca_bundle
