#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace valmor::net::ca_bundle {

// Where the trusted CA certificates are: a PEM bundle, a hashed directory,
// or neither (then no server certificate can be verified).
struct Location {
  std::string file;
  std::string dir;
};

enum class Kind { kFile, kDir };

// Whether path exists and is a file (or a directory), links followed.
using Probe = std::function<bool(const std::string& path, Kind kind)>;

// The probe over the real file system.
bool Exists(const std::string& path, Kind kind);

// Where to find the trusted certificates, from SSL_CERT_FILE and
// SSL_CERT_DIR (file, dir).
//
// POSIX: both as given when either is set. Else the first bundle that
// exists of the places where Linux distributions keep one, then the first
// such directory: a release binary runs on images of every distribution and
// cannot carry one distribution's path built in.
//
// Windows: the file as given, else neither, which means the Windows
// certificate store; nothing is probed. A directory is an error: the TLS
// stack there (Schannel) has no use for one, and dropping it quietly would
// trust other certificates than the ones named.
base::Result<Location> Resolve(std::string_view file, std::string_view dir,
                               const Probe& exists = Exists);

// What a failed certificate check adds when Resolve found nothing: the
// places searched and what to do, for a slim image without its
// distribution's CA package. Empty on Windows, where nothing found means the
// Windows certificate store.
std::string NoneFoundHint();

}  // namespace valmor::net::ca_bundle
