#pragma once

#include <cstddef>
#include <cstdint>

namespace valmor::base {

// A place or a length in a report file or in a request body: one type from
// a file's status to the wire (the seek libcurl asks for), wide enough for
// any file.
using Offset = uint64_t;

// The tool is built for 64-bit targets only. Windows and request bodies in
// memory are indexed by size_t, and every offset narrowed to an index
// (MemIndex) names a byte that memory holds; on a 32-bit target a file of
// 4 GiB would be sized modulo 2^32 with no warning, so such a build stops
// here instead.
static_assert(sizeof(size_t) >= sizeof(Offset), "valmor-cli is built for 64-bit targets only");

// An offset as an index into memory that holds the byte it names (or the
// place just past it): the one narrowing from file to memory.
constexpr size_t MemIndex(Offset at) { return static_cast<size_t>(at); }

}  // namespace valmor::base
