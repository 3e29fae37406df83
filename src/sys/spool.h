#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace valmor::sys {

// Bytes written once, front to back, then read back from any offset as
// often as needed: a request body, which a retry or a redirect sends again.
//
// The bytes live in one block of memory of the spool's own that grows by
// moving its pages, never by copying them, and that asks for huge pages
// where the system gives them: on some machines the first touch of a fresh
// small page costs more than the copy that fills it, while a huge page
// costs one fault for 512 of them. Room lets a caller fill the end in place
// (a big file read straight to its place in the body), so that its bytes
// are copied once, and Keep cuts them down without moving them: the bytes
// dropped before the kept ones stay in the block as a gap that reading
// steps over, its pages given back to the system.
class Spool {
 public:
  // An empty spool.
  Spool() = default;
  // A spool of bytes held elsewhere, which must outlive it. Writing to it
  // fails.
  static Spool Over(std::string_view bytes);

  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Appends bytes. A failure (no memory left: ENOMEM's text) is returned
  // again by every later write.
  base::Error Write(std::string_view bytes);

  // Room for n more bytes at the end, for a caller that fills them itself:
  // valid until the next Write or Room, which may move the bytes. A failure
  // is Write's.
  base::Result<char*> Room(size_t n);
  // Takes in the first n bytes of the room as written.
  void Grew(size_t n);
  // Drops the bytes from start to the end but keep, a view into Tail(start),
  // which then stand at start.
  void Keep(size_t start, std::string_view keep);

  // The bytes from start to the end, in place, for a start at or after the
  // last Keep's: valid until the next Write or Room.
  std::string_view Tail(size_t start) const;
  size_t size() const { return size_; }

  // Copies up to n bytes from offset into buf: their count, fewer than n
  // only at the end.
  base::Result<size_t> ReadAt(size_t offset, char* buf, size_t n) const;
  // All the bytes, copied into a string: for tests and small bodies.
  base::Result<std::string> ReadAll() const;

 private:
  base::Error Fail(int err);

  // A gap in the block: the bytes from offset at on stand skip bytes
  // further on in it than their offset.
  struct Gap {
    size_t at;
    size_t skip;
  };
  // The first gap that begins past offset.
  std::vector<Gap>::const_iterator GapAfter(size_t offset) const;
  // Where in the block the byte at offset stands.
  size_t Place(size_t offset) const;

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;        // bytes of the block in use, gaps included
  std::vector<Gap> gaps_;  // by offset
  std::string_view over_;  // the bytes of a spool over bytes held elsewhere
  bool is_view_ = false;
  size_t size_ = 0;
  size_t checked_to_ = 0;  // the size up to which memory was checked
  base::Error err_;
};

}  // namespace valmor::sys
