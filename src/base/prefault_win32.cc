#include "base/prefault.h"

namespace valmor::base {

// Windows has no call that faults pages in for writing while keeping what
// they hold: the owner faults its pages in itself, and no thread is started.

Prefaulter::Prefaulter(char* data, size_t size) : data_(data), size_(size) {}

Prefaulter::~Prefaulter() = default;

void Prefaulter::Allow(size_t) {}

}  // namespace valmor::base
