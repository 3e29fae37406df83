/*
 * Copies a spool's bytes piece by piece into a new file that takes the target's place only at
 * Commit. SaveSpool and ReadSpool share one read loop, and an early return from SaveSpool destroys
 * the NewFile, which discards what was written.
 */
#include "sys/save_file.h"

#include <memory>
#include <utility>

namespace valmor::sys {

// Discard, the one platform part, lives beside the handle's type.
NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), handle_(other.handle_) {
  // The moved-from object must give up both handle and name, or its destructor would close and
  // delete the file this one now owns.
  other.handle_ = -1;
  other.temp_.clear();
}

NewFile::~NewFile() { Discard(); }

namespace {

// Reads body in pieces, handing each to each; stops at the first error.
base::Error EachPiece(const Spool& body, const std::function<base::Error(std::string_view)>& each) {
  Spool::Reader reader(body);
  constexpr size_t kChunk = size_t{1} << 20;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  for (size_t at = 0; at < body.size();) {
    base::Result<size_t> got = reader.ReadAt(at, buf.get(), kChunk);
    if (!got) return got.error();
    // Without this, a read of 0 bytes would leave at unchanged and the loop would not end.
    if (*got == 0) break;
    if (base::Error err = each(std::string_view(buf.get(), *got))) return err;
    at += *got;
  }
  return base::Error();
}

}  // namespace

base::Error SaveSpool(const std::string& path, const Spool& body,
                      const std::function<void(std::string_view)>& seen) {
  base::Result<NewFile> file = NewFile::Beside(path);
  if (!file) return file.error();
  base::Error err = EachPiece(body, [&](std::string_view piece) {
    // seen gets the piece before it is written, so it may have seen bytes of a save that then
    // fails.
    if (seen) seen(piece);
    return file->Write(piece);
  });
  if (err) return err;
  return file->Commit();
}

base::Error ReadSpool(const Spool& body, const std::function<void(std::string_view)>& seen) {
  return EachPiece(body, [&](std::string_view piece) {
    seen(piece);
    return base::Error();
  });
}

}  // namespace valmor::sys
