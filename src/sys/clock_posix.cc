/*
 * Uses localtime_r, which fills the caller's struct, not shared static storage.
 */
#include "sys/clock.h"

namespace valmor::sys {

std::tm LocalTime(std::time_t t) {
  std::tm local = {};
  localtime_r(&t, &local);
  return local;
}

}  // namespace valmor::sys
