#include "base/cpu.h"

namespace valmor::base::cpu {

#if defined(__x86_64__)
bool DetectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace valmor::base::cpu
