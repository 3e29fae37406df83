#include "base/clock.h"

namespace valmor::base {

std::tm LocalTime(std::time_t t) {
  std::tm local = {};
  localtime_r(&t, &local);
  return local;
}

}  // namespace valmor::base
