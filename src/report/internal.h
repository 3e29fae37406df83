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
#include "base/offset.h"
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
  // A big file's payload, left in the file and read again when the body is
  // sent, in place of payload.
  std::optional<sys::FileRange> range;
};

// Buffers kept from file to file, so that their memory stays warm.
struct Scratch {
  std::string in;
  std::string out;
};

// Reads file (as types allows) and finds its payload, a view into scratch
// or a range of the file. Every error names the file.
using PackFunc = base::Result<Packed> (*)(const std::string& file, sys::fs::FileTypes types,
                                          Scratch& scratch);

// Packs files in their order into body, each payload followed by a line
// feed, and returns the sum of their results. On failure the error is that
// of the first file in order that failed; later files may have been read,
// and their failures are dropped. workers threads read and pack files at
// once (this one among them); 0 means packWorkers.
// Threads: pack is called from several threads at once, each with its
// own Scratch; body is written by one of them at a time, in file order.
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

// Where a JUnit file's payload lies in it, before white space is trimmed
// from its ends (trim: only a <testsuites> root's inside can begin or end
// with any).
struct JUnitCut {
  base::Offset begin = 0, end = 0;
  bool trim = false;
  int64_t tests = 0;
};

// One JUnit file's payload: a small file read into scratch; a big one is
// scanned through a window and becomes a range of the file (Packed::range);
// one that tells no size (a pipe, a device) is read into scratch whole,
// scanned part by part as it arrives.
base::Result<Packed> packJUnit(const std::string& file, sys::fs::FileTypes types, Scratch& scratch);

// What the scan of a big file did, for tests and benchmarks to read: a
// split that joins reads each byte once, and a split that does not costs a
// second read of what the second half read.
struct BigScan {
  base::Offset split = 0;  // where a second half started on a thread of its own; 0: none did
  bool joined = false;  // the first half took the second one's findings in
  base::Offset read = 0;  // bytes read by both halves and the look for the split
};

// A big file, opened, scanned through a window (split between two threads
// when it is big enough) and cut down to the range of its payload; record,
// if given, tells what the scan did.
// Requires: file told its size (File::size), and nothing of it was read
// yet.
// Fails: the XML fault, named by file, line and column as the small path
// names it; a read that fails; memory that runs out (outOfMemory).
// Threads: the second half runs on a task of its own, joined before this
// returns on every path; file is read there through a twin.
base::Result<Packed> packBigJUnit(sys::fs::File& file, BigScan* record = nullptr);

// Trims white space from both ends of [begin, end) of file, whose whole
// stretch as scanned is whole, as junitInner trims a payload in memory: the
// blocks at its ends are read again and checked, a block and the next at a
// time, so that a character is never cut at a block's end. A block that
// changed since the scan fails, naming the file.
base::Error trimRange(const sys::fs::File& file, const sys::FileRange& whole, base::Offset& begin,
                      base::Offset& end);

// The part of one JUnit file that goes under the merged document's root.
base::Result<JUnitPayload> junitInner(std::string_view data);

// junitInner over a file that arrives in parts: each Feed gives the bytes
// so far (a longer view each time; after a Release, those from the new
// start of the window on, wherever they sit), the last one with final set.
//
// A big file may also be split between two threads: one scan goes on up to
// a "<" far ahead (StopAt), while a Fragment scans from there to the end on
// the other; Join then takes the fragment's findings in, and the last Feed
// ends the scan. Where Join refuses, the first scan simply goes on over the
// fragment's bytes itself.
class JUnitScan {
 public:
  static constexpr base::Offset kNoLimit = UINT64_MAX;

  JUnitScan() = default;
  // A scan from start, a "<" inside the root element, over data that holds
  // the file's bytes from offset base on; final as in Feed.
  static JUnitScan Fragment(std::string_view data, base::Offset start, base::Offset base = 0,
                            bool final = true);

  // An error stops the scan: it is the file's.
  base::Error Feed(std::string_view data, bool final);
  // Feeds stop before the first token that would begin at or past limit
  // (kNoLimit: none), final or not.
  void StopAt(base::Offset limit) { limit_ = limit; }
  // Lets go of the bytes before offset base: the next Feed gives the window
  // from there. A base past Needed() lets go only up to Needed().
  void Release(base::Offset base);
  // Where the scan stands: the offset after its last token.
  base::Offset offset() const { return tokens_ ? tokens_->offset() : 0; }
  // The first byte it may still look at (a long text is not held whole).
  base::Offset Needed() const { return tokens_ ? tokens_->Needed() : 0; }
  // Takes in a fragment scanned without an error that starts where this
  // scan stands, inside the root element; false, with nothing changed,
  // when it can't.
  bool Join(const JUnitScan& fragment);
  // After the final Feed.
  base::Result<JUnitCut> Cut() const;
  // After the final Feed over the whole file in one window.
  base::Result<JUnitPayload> Payload() const;

 private:
  // A top-level element's start or end as a fragment met it: the last one
  // at each level below the fragment's start (level 0: the element the
  // fragment starts in).
  struct Edge {
    bool seen = false;
    std::string local;
    base::Offset begin = 0, end = 0;
  };

  std::optional<text::xml::Tokenizer> tokens_;
  std::string_view data_;  // the window
  base::Offset data_base_ = 0;  // where it starts in the file
  base::Offset limit_ = kNoLimit;
  bool fragment_ = false;
  std::vector<Edge> starts_, ends_;  // fragments: by level
  int64_t depth_ = 0;  // of a fragment: from where it starts
  int64_t tests_ = 0;
  std::string root_;
  base::Offset start_begin_ = 0, start_end_ = 0, end_begin_ = 0, end_end_ = 0;
  base::Offset begin_ = 0;
  // An empty element's start was the last token: its end, which follows at
  // the same offset, comes before any limit.
  bool empty_open_ = false;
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
