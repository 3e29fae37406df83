// A name lookup made slow on purpose, for tests: loaded with LD_PRELOAD, it
// stands in front of getaddrinfo. The host "slow-dns.invalid" takes 20
// seconds and then does not resolve; every other name goes to the C library.
// When SLOW_DNS_MARK names a file, that file is created as the slow lookup
// begins, so a test knows when to act.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

constexpr const char kSlowHost[] = "slow-dns.invalid";
constexpr int kSlowSeconds = 20;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node != nullptr && std::strcmp(node, kSlowHost) == 0) {
    if (const char* mark = std::getenv("SLOW_DNS_MARK")) {
      const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    timespec left{kSlowSeconds, 0};
    while (::nanosleep(&left, &left) != 0) {
    }
    return EAI_NONAME;
  }
  static const auto next = reinterpret_cast<GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (next == nullptr) return EAI_SYSTEM;
  return next(node, service, hints, res);
}
