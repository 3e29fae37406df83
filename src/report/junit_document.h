#pragma once

// The merged JUnit document: a declaration and a <testsuites> root, and
// under it the payload of each file (the content of its <testsuites>, or its
// <testsuite> whole) followed by a line feed, in the order the files come.
//
// The document is one buffer, sized once for all the files, and each file
// is read straight into it, never into a buffer of its own. The file goes
// to the document's end, the tokenizer finds the payload in it
// (junitInner), and the payload is moved down to where the file began, over
// what stood before it in the file (the declaration, the root's start tag).
//
// For a big file that move would be a second copy of nearly all of it. So
// its first bytes are read first and tokenized to guess where its payload
// begins, and the file is placed that many bytes lower: the payload lands
// where it belongs and needs no move. The bytes before the payload (the
// prolog) then lie for a moment over the document's last bytes (the end of
// the payloads before, or the header), which are saved before the file is
// placed and put back once the payload is cut out. A wrong guess costs
// only the move: the payload is moved to its place from wherever it came to
// stand.
//
// The invariant: while the files keep the sizes that they had when the
// document was sized, the buffer never moves. Its room is the header, the
// sizes, a line feed for each file and the trailer. Before file i the
// document ends at most at header + (size_0 + 1) + ... + (size_i-1 + 1); the
// file is placed at or below that end, and its payload, never longer than
// the file, ends there plus size_i, its line feed one byte after. A second
// thread (base::Prefaulter) faults in the buffer's pages ahead of the reads,
// so the buffer must not move, or be freed, while it does.
//
// A file that grew since it was sized (or told no size at all: a pipe, a
// file in /proc) may not fit. It is read only as far as the room goes; when
// more comes, the prefaulter is let go of, for good, and the document grows
// as any string does. Every other step that lengthens the document checks
// the room the same way first (fit).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/prefault.h"
#include "base/result.h"

namespace valmor::report::internal {

class JUnitDocument {
 public:
  // Room for files of these sizes (0 where unknown), which are to be added
  // in this order. A document too big to be sized at once grows file by
  // file instead, so that the file that does not fit is the one named in
  // the error.
  explicit JUnitDocument(std::vector<size_t> sizes);

  JUnitDocument(const JUnitDocument&) = delete;
  JUnitDocument& operator=(const JUnitDocument&) = delete;

  // Reads file and appends its payload; returns the number of its
  // <testcase> elements. Every error names the file.
  base::Result<int64_t> Add(const std::string& file, base::fs::FileTypes types);

  // The document, closed.
  base::Result<std::string> Finish();

 private:
  // Add once the file is open; may throw when memory runs out.
  base::Result<int64_t> place(base::fs::File& file);
  // How far below the document's end file is to begin: 0, or for a big
  // file where its head says its payload begins. The head is left in head_.
  base::Result<size_t> placeBelow(base::fs::File& file);
  // Reads what is left of file to the document's end.
  base::Error readRest(base::fs::File& file);
  // Lets go of the prefaulter before the document grows past end.
  void fit(size_t end);

  std::string doc_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;    // the index of the next file in sizes_
  std::string last_;   // the file added last
  std::string head_;   // scratch: the head of a big file
  std::string saved_;  // scratch: the document's bytes under a big file's prolog
  // Declared after doc_, so that it lets go of doc_'s pages before they go.
  std::optional<base::Prefaulter> prefault_;
};

}  // namespace valmor::report::internal
