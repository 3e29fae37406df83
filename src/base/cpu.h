#pragma once

// What the processor offers beyond the baseline that the build assumes,
// asked once at start. Code compiled for more (a function marked
// [[gnu::target("avx2")]]) runs only where this says so.

namespace valmor::base::cpu {

#if defined(__x86_64__)
bool DetectAvx2();
// Read before it is set (from another static initializer), it is false,
// which only costs speed.
inline const bool kHasAvx2 = DetectAvx2();
#endif

}  // namespace valmor::base::cpu
