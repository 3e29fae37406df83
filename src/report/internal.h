#pragma once

// The parts of report collection that Collect puts together; kept out of the
// public header, for the package and its tests.
//
// When memory runs out while a file is read or packed, the failure is an
// error that names the file ("read x.xml: Cannot allocate memory", or
// "x.xml: не хватает памяти, чтобы собрать отчёт"), never an exception.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "report/path_list.h"
#include "report/report.h"
#include "sys/fs.h"
#include "sys/spool.h"
#include "text/xml.h"

namespace valmor::report::internal {

// Judges a base name (the last element of a path).
using NamePredicate = bool (*)(std::string_view name);

// How a path argument that names a file (not a directory) is treated.
enum class NamedFiles {
  kTake,   // taken whatever its name
  kJudge,  // taken only when the predicate accepts its base name
};

// The flags of a found file in a PathList.
enum FoundFlags : uint8_t {
  kXMLName = 1,        // its base name is isXML's
  kAllureName = 2,     // its base name is isAllureResult's
  kNamed = 4,          // named as a path argument
  kListedRegular = 8,  // met by a walk whose listing called it regular
};

// The bits of FoundFlags that a base name earns; 0 leaves a walked file out.
using Classify = std::function<uint8_t(std::string_view name)>;

// One search: each path argument that names a file (not a directory) with
// kNamed and the bits of its base name, and the non-directory entries below
// each directory argument whose base name earns bits (a directory argument
// that is a link is walked from its target; links below it are not
// followed). Sorted by byte order of the whole path, each string once with
// the bits of all its finds.
base::Result<PathList> walkFiles(const std::vector<std::string>& paths, const Classify& classify);

// walkFiles for both formats' names: XML and Allure results.
base::Result<PathList> findReports(const std::vector<std::string>& paths);

// walkFiles for one predicate, named files as NamedFiles says.
base::Result<std::vector<std::string>> findFiles(const std::vector<std::string>& paths,
                                                 NamePredicate accept,
                                                 NamedFiles named = NamedFiles::kTake);

// An extension of ".xml" in any letter case.
bool isXML(std::string_view name);

// Ends with "-result.json", letter case included.
bool isAllureResult(std::string_view name);

// How a found file may be read, by its flags: as anything when it was named
// as a path (a FIFO such as <(cat r.xml), or /dev/stdin), as a regular file
// only when the walk of a directory met it, so that a FIFO or a device
// there can't block.
sys::fs::FileTypes readableTypes(uint8_t flags);

// What one file gives the body: its payload, and what it adds to
// Body::Results.
struct Packed {
  std::string_view payload;
  int64_t results = 0;
  // The payload was put at the body's end in place (see Turn) instead.
  bool in_body = false;
};

// Buffers kept from file to file, so that their memory stays warm.
struct Scratch {
  std::string in;
  std::string out;
};

// Waits until every file before the one being packed is in the body, then
// hands the body over: the packer may put its payload at the body's end
// itself (Packed::in_body), as a big file read straight to its place is.
// nullptr when packing has stopped and the turn will never come.
using Turn = std::function<sys::Spool*()>;

// Reads file (as types allows) and finds its payload, a view into scratch
// or (after turn) in the body. Every error names the file.
using PackFunc = base::Result<Packed> (*)(const std::string& file, sys::fs::FileTypes types,
                                          Scratch& scratch, const Turn& turn);

// Packs files in their order into body, each payload followed by a line
// feed, and returns the sum of their results. On failure the error is that
// of the first file in order that failed; later files may have been read,
// and their failures are dropped. workers threads read and pack files at
// once (this one among them); 0 means packWorkers.
base::Result<int64_t> packFiles(const PathList& files, PackFunc pack, sys::Spool& body,
                                size_t workers = 0);

// Threads worth packing this many files with: one per core, a few at most.
size_t packWorkers(size_t files);

// The report files under paths, packed: search, then pack.
base::Result<Body> collectJUnit(const std::vector<std::string>& paths);

struct JUnitPayload {
  std::string_view payload;  // a stretch of the file's bytes
  int64_t tests = 0;         // <testcase> elements anywhere in the file
};

// One JUnit file's payload: a small file read into scratch, a big one
// (after turn) read straight to the body's end and cut down there.
base::Result<Packed> packJUnit(const std::string& file, sys::fs::FileTypes types, Scratch& scratch,
                               const Turn& turn);

// The part of one JUnit file that goes under the merged document's root.
base::Result<JUnitPayload> junitInner(std::string_view data);

// junitInner over a file that arrives in parts: each Feed gives the bytes
// so far (the same memory, a longer view), the last one with final set.
//
// A big file may also be split between two threads: one scan goes on up to
// a "<" far ahead (FeedUntil), while a Fragment scans from there to the end
// on the other; Join then takes the fragment's findings in, and the last
// Feed ends the scan. Where Join refuses, the first scan simply goes on
// over the fragment's bytes itself.
class JUnitScan {
 public:
  JUnitScan() = default;
  // A scan of final data from start, a "<" inside the root element.
  static JUnitScan Fragment(std::string_view data, size_t start);

  // An error stops the scan: it is the file's.
  base::Error Feed(std::string_view data, bool final);
  // Feed of final data that stops before the first token that would begin
  // at or past limit.
  base::Error FeedUntil(std::string_view data, size_t limit);
  // Where the scan stands: the offset after its last token.
  size_t offset() const { return tokens_ ? tokens_->offset() : 0; }
  // Takes in a fragment scanned without an error that starts where this
  // scan stands, inside the root element; false, with nothing changed,
  // when it can't.
  bool Join(const JUnitScan& fragment);
  // After the final Feed.
  base::Result<JUnitPayload> Payload() const;

 private:
  // A top-level element's start or end as a fragment met it: the last one
  // at each level below the fragment's start (level 0: the element the
  // fragment starts in).
  struct Edge {
    bool seen = false;
    std::string_view local;
    size_t begin = 0, end = 0;
  };

  std::optional<text::xml::Tokenizer> tokens_;
  std::string_view data_;
  size_t limit_ = std::string_view::npos;
  bool fragment_ = false;
  std::vector<Edge> starts_, ends_;  // fragments: by level
  int64_t depth_ = 0;  // of a fragment: from where it starts
  int64_t tests_ = 0;
  std::string_view root_;
  size_t start_begin_ = 0, start_end_ = 0, end_begin_ = 0, end_end_ = 0;
  size_t begin_ = 0;
};

// The tokenizer's charset hook: accepts the labels that name UTF-8 or its
// ASCII subset, which are read as they are; refuses every other.
base::Error charsetUTF8(std::string_view label);

base::Result<Body> collectAllure(const std::vector<std::string>& paths);

// Packs the files that findReports found and that the format takes (of its
// name, or named): found is kept to those.
base::Result<Body> collectJUnit(PathList found);
base::Result<Body> collectAllure(PathList found);

// The error for memory that ran out while file was packed.
base::Error outOfMemory(std::string_view file);

}  // namespace valmor::report::internal
