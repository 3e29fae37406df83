#include "base/ca_bundle.h"
#include "base/format.h"
#include "base/fs.h"

namespace valmor::base::ca_bundle {

bool Exists(const std::string& path, Kind kind) {
  const Result<fs::FileInfo> st = fs::Stat(path);
  return st.ok() && st->is_dir == (kind == Kind::kDir);
}

// No probing: without a bundle named, Schannel checks against the Windows
// certificate store, which is where Windows machines keep their trust (a
// corporate root included). A Unix place seen through a compatibility
// layer's drive mapping is not the machine's trust.
Result<Location> Resolve(std::string_view file, std::string_view dir, const Probe&) {
  if (!dir.empty()) {
    return Errorf(
        "a certificate directory (SSL_CERT_DIR=%s) is not supported on Windows; name a PEM "
        "bundle in SSL_CERT_FILE, or leave both unset to use the Windows certificate store",
        std::string(dir));
  }
  return Location{std::string(file), ""};
}

std::string NoneFoundHint() { return ""; }

}  // namespace valmor::base::ca_bundle
