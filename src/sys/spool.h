#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sys/fs.h"
#include "sys/read_buffer.h"

namespace valmor::sys {

// A stretch of a regular file that a body sends by reading it again.
struct FileRange {
  std::string path;             // opened again (regular files only) when the body is read
  base::Offset begin = 0, end = 0;  // the stretch: the file's bytes [begin, end)
  base::Offset size = 0;            // the file's size when it was scanned: where its last block ends
  // sys::Digest of each block of kDigestBlock bytes of the file (block k is bytes
  // [k*B, min((k+1)*B, size))) that the stretch touches, from block begin / B on.
  std::vector<uint64_t> digests;
};

// Reads the blocks [first, first + count) of range's file, which range's
// digests cover, whole into dst, and checks each against its digest: false
// when the file is now shorter than they are or a block's bytes differ, an
// error when the read fails. The one check of a big file's bytes read again,
// while it is sent and wherever it is read a second time.
// Requires: count > 0; the blocks lie in range's digests, which begin with
// the block of range.begin; dst holds their bytes (count blocks, the last
// one possibly short).
// Threads: any number at once over one file (File::ReadAt).
base::Result<bool> ReadCheckedBlocks(const fs::File& file, const FileRange& range, uint64_t first,
                                     uint64_t count, char* dst);

// A body's file that changed since it was scanned (a block whose bytes
// differ, a file now shorter) or that can no longer be read (cause set):
// the request was never sent whole, and sending it again cannot mend that.
class FileChangedError final : public base::ErrorRecord {
 public:
  explicit FileChangedError(std::string path, base::Error cause = base::Error())
      : path_(std::move(path)), cause_(std::move(cause)) {}

  const std::string& path() const { return path_; }
  std::string Text() const override;
  base::Error Unwrap() const override { return cause_; }

 private:
  std::string path_;
  base::Error cause_;
};

// Bytes written once, front to back, then read back from any offset as
// often as needed: a request body, which a retry or a redirect sends again.
//
// A body is a list of pieces: bytes in memory (small files, the head, the
// separators) and stretches of big files, which stay in their files and are
// read again, block by block, each block checked against the digest taken
// when the file was scanned, as the body is sent. So a big file costs the
// body a digest per 256 KiB rather than its bytes.
//
// The bytes in memory live in one block of the spool's own that grows by
// moving its pages, never by copying them, and that asks for huge pages
// where the system gives them: on some machines the first touch of a fresh
// small page costs more than the copy that fills it, while a huge page
// costs one fault for 512 of them.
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
  // Requires: no Reader over this spool is alive (nor for AppendRange).
  base::Error Write(std::string_view bytes);
  // Appends a stretch of a file, which is not read now. Fails like Write on
  // a view spool, and on a range whose bounds or digests do not fit
  // together (EINVAL's text).
  base::Error AppendRange(FileRange range);

  base::Offset size() const { return size_; }

  // Reads a body front to back, and again after a seek back (a resend),
  // re-reading the stretches of files and checking each of their blocks
  // before any byte of it is handed out. A failure there is a
  // FileChangedError. It holds the file being read open, and one block at
  // most: a block that lies wholly in a stretch and in the caller's buffer,
  // where the buffer is in step with the file (sys/read_buffer.h), is read
  // straight into that buffer. Used by one thread at a time.
  class Reader {
   public:
    // Requires: spool is not written while any reader is alive.
    // Lives: no longer than spool, which it reads in place.
    explicit Reader(const Spool& spool);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) = delete;
    ~Reader();

    // Copies up to n bytes from offset into buf: their count, 0 only at the
    // end. Fewer than n at the end, and where a stretch of a file goes on
    // past buf: then up to 63 bytes fewer, so that the next read into the
    // same buf is in step with the file (sys/read_buffer.h).
    base::Result<size_t> ReadAt(base::Offset offset, char* buf, size_t n);

    // The blocks of files read so far, checked or not: straight into the
    // caller's buffer, and through the stage. The fast path shows here,
    // not only in a benchmark.
    struct Record {
      uint64_t direct = 0;
      uint64_t staged = 0;
    };
    const Record& record() const { return record_; }

   private:
    base::Result<size_t> ReadRange(const FileRange& range, base::Offset from, char* buf, size_t n);
    base::Error Open(const FileRange& range);
    // Reads the blocks [first, first + count) of range's file into dst and
    // checks them; an error is a FileChangedError.
    base::Error ReadBlocks(const FileRange& range, uint64_t first, uint64_t count, char* dst);

    const Spool* spool_;
    base::Offset next_ = 0;  // where the last read ended: one before it is a seek back
    std::optional<fs::File> file_;
    ReadBuffer stage_;  // kDigestBlock bytes once needed
    // The block in stage_, checked: of file_, its number, its length.
    bool staged_ = false;
    uint64_t staged_block_ = 0;
    size_t staged_size_ = 0;
    Record record_;
  };

 private:
  base::Error Fail(int err);
  // Where n more bytes can be written at the block's end.
  base::Result<char*> Room(size_t n);

  // A stretch of the body: bytes of the block (or of the bytes a view
  // spool is over), or a stretch of ranges_[range].
  static constexpr size_t kInMemory = SIZE_MAX;
  struct Piece {
    base::Offset at;    // the body's offset of its first byte
    base::Offset size;  // its bytes
    base::Offset from;  // in memory: where in the block; else where in the range, from its begin
    size_t range = kInMemory;
  };
  // The piece that holds the byte at offset, for an offset before size().
  const Piece& PieceAt(base::Offset offset) const;
  // Appends n bytes that now stand at the block's end (used_) as a piece.
  void Grow(size_t n);

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;        // bytes of the block in use
  std::string_view over_;  // the bytes of a spool over bytes held elsewhere
  bool is_view_ = false;
  std::vector<Piece> pieces_;  // in the body's order
  std::vector<FileRange> ranges_;
  base::Offset size_ = 0;
  size_t checked_to_ = 0;  // the size up to which memory was checked
  base::Error err_;
  // Readers alive over it: while there are any, it is neither written,
  // moved nor destroyed (asserted in debug builds).
  mutable std::atomic<uint32_t> readers_{0};
};

}  // namespace valmor::sys
