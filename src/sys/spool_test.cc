#include "sys/spool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/digest.h"
#include "sys/fs_testing.h"
#include "sys/memory.h"
#include "sys/read_buffer.h"
#include "sys/spool_testing.h"

namespace valmor::sys {
namespace {

using fs::Pattern;

// Pieces around the block's grain (2 MiB), so that the block grows (and
// moves) several times with bytes in it.
TEST(Spool, ReadsBackWhatWasWritten) {
  const size_t kMiB = size_t{1} << 20;
  const std::vector<size_t> pieces = {0, 1, 4095, 2 * kMiB - 4096, 1, 2 * kMiB, 7, 5 * kMiB, 100};
  Spool spool;
  std::string want;
  for (size_t i = 0; i < pieces.size(); i++) {
    const std::string piece = Pattern(pieces[i], i);
    ASSERT_FALSE(spool.Write(piece));
    want += piece;
  }
  EXPECT_EQ(spool.size(), want.size());
  EXPECT_TRUE(*ReadAll(spool) == want);

  // Read back in pieces from anywhere, again and again, as a resend does.
  Spool moved = std::move(spool);
  for (const size_t at : {size_t{0}, kMiB - 1, want.size() - 5, want.size(), want.size() + 9}) {
    char buf[16] = {0};
    base::Result<size_t> got = ReadAt(moved, at, buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const size_t expect = at < want.size() ? std::min(sizeof buf, want.size() - at) : 0;
    ASSERT_EQ(*got, expect) << at;
    EXPECT_EQ(std::string(buf, *got), want.substr(std::min(at, want.size()), expect)) << at;
  }
  EXPECT_EQ(spool.size(), 0u) << "moved from";
}

constexpr size_t kB = kDigestBlock;

// Stretches of files between bytes in memory read back as the files' bytes,
// wherever a stretch begins and ends against the blocks, whatever the
// reads' offsets and lengths: whole blocks straight into the buffer, edge
// blocks and short buffers through the stage, several pieces in one read.
TEST(Spool, ReadsStretchesOfFilesBetweenBytes) {
  fs::TempDir dir;
  const std::string a = Pattern(3 * kB + 1000, 1);  // a short last block
  const std::string b = Pattern(2 * kB, 2);         // whole blocks only
  const std::string a_path = dir.Write("a.xml", a);
  const std::string b_path = dir.Write("b.xml", b);
  const struct {
    const std::string& path;
    const std::string& content;
    uint64_t begin, end;
  } ranges[] = {
      {a_path, a, 0, a.size()},             // the whole file
      {a_path, a, 0, 100},                  // at its start
      {a_path, a, kB - 10, kB + 10},        // across a block's edge
      {a_path, a, kB, 2 * kB},              // exactly a block
      {a_path, a, 2 * kB + 5, a.size()},    // to its end, through the short block
      {b_path, b, 7, 2 * kB - 7},           // inside, both edges in blocks
      {b_path, b, kB, 2 * kB},              // a file's last whole block
      {a_path, a, 3 * kB + 999, a.size()},  // its last byte
  };
  Spool spool;
  std::string want;
  ASSERT_FALSE(spool.Write("head\n"));
  want += "head\n";
  for (const auto& r : ranges) {
    ASSERT_FALSE(spool.AppendRange(RangeOf(r.path, r.content, r.begin, r.end)));
    want += r.content.substr(r.begin, r.end - r.begin);
    if (&r == &ranges[3]) continue;  // two stretches back to back
    ASSERT_FALSE(spool.Write(","));
    want += ",";
  }
  ASSERT_EQ(spool.size(), want.size());
  EXPECT_TRUE(*ReadAll(spool) == want);

  // Front to back with one reader, as a transfer reads it, and again from
  // the start. A read comes short only at the end, or by less than a line,
  // to bring the next one into the same buffer in step with a stretch's
  // file.
  for (const size_t step : {size_t{1000}, kB - 1, kB, kB + 1, 3 * kB + 17, want.size()}) {
    Spool::Reader reader(spool);
    for (int pass = 0; pass < 2; pass++) {
      std::string got;
      std::string buf(step + 1, '?');
      char* const into = buf.data() + 1;  // out of step with every file here
      for (size_t at = 0;;) {
        base::Result<size_t> n = reader.ReadAt(at, into, step);
        ASSERT_TRUE(n.ok()) << n.error().Text();
        if (*n == 0) break;
        if (at + *n < want.size()) {
          EXPECT_GT(*n + kReadAlign, step) << step << " at " << at;
        }
        got.append(into, *n);
        at += *n;
      }
      EXPECT_TRUE(got == want) << step << " pass " << pass;
    }
  }
  // From anywhere, by one read each.
  for (size_t at = 0; at < want.size(); at += 40009) {
    for (const size_t n : {size_t{1}, size_t{5000}, 2 * kB + 3}) {
      std::string buf(n, '?');
      base::Result<size_t> got = ReadAt(spool, at, buf.data(), n);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(buf.substr(0, *got) == want.substr(at, n)) << at << "+" << n;
    }
  }
}

// Reads front to back until the first failure: the bytes handed out before
// it and the error.
struct Sent {
  std::string bytes;
  base::Error err;
};
Sent ReadUntilFailure(Spool::Reader& reader, size_t step) {
  Sent sent;
  std::string buf(step, '?');
  for (int i = 0; i < 100000; i++) {
    base::Result<size_t> n = reader.ReadAt(sent.bytes.size(), buf.data(), buf.size());
    if (!n.ok()) {
      sent.err = n.error();
      break;
    }
    if (*n == 0) break;
    sent.bytes.append(buf, 0, *n);
  }
  return sent;
}

// A byte changed in a block after the scan, in the stretch or beside it in
// one of its blocks: the block is never handed out, nor anything after it,
// whether it is read through the stage or straight into the buffer.
TEST(Spool, NeverHandsOutAChangedBlock) {
  fs::TempDir dir;
  const std::string content = Pattern(4 * kB, 3);
  const struct {
    uint64_t begin, end;
    size_t changed;  // the byte that changes
  } cases[] = {
      {0, 4 * kB, 2 * kB + 77},        {0, 4 * kB, 0}, {0, 4 * kB, 4 * kB - 1},
      {100, 3 * kB + 5, 50},            // before the stretch, in its first block
      {100, 3 * kB + 5, 3 * kB + 900},  // after it, in its last block
  };
  for (const auto& c : cases) {
    for (const size_t step : {size_t{1000}, kB, 4 * kB}) {
      SCOPED_TRACE(testing::Message()
                   << c.begin << ".." << c.end << " byte " << c.changed << " step " << step);
      const std::string path = dir.Write("a.xml", content);
      Spool spool;
      ASSERT_FALSE(spool.Write("head"));
      ASSERT_FALSE(spool.AppendRange(RangeOf(path, content, c.begin, c.end)));
      ASSERT_FALSE(spool.Write("tail"));
      std::string changed = content;
      changed[c.changed] = static_cast<char>(changed[c.changed] ^ 1);
      dir.Write("a.xml", changed);

      Spool::Reader reader(spool);
      const Sent sent = ReadUntilFailure(reader, step);
      ASSERT_TRUE(sent.err);
      const auto* record = base::As<FileChangedError>(sent.err);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->path(), path);
      EXPECT_EQ(sent.err.Text(),
                "файл " + path + " изменился во время отправки — отчёт не отправлен");
      // Nothing from the changed block on.
      const uint64_t block_begin = std::max<uint64_t>(c.changed / kB * kB, c.begin);
      EXPECT_LE(sent.bytes.size(), 4 + (block_begin - c.begin));
      EXPECT_TRUE(sent.bytes == ("head" + content.substr(c.begin)).substr(0, sent.bytes.size()));
    }
  }
}

// A buffer in step with the file gets the stretch's whole blocks straight
// from the file, the short last one included, in one read; one out of step
// gets every block through the stage; a read the size of libcurl's, into
// the same buffer each time, mostly straight. A block that changed fails
// the straight read as it fails the staged one.
TEST(Spool, InStepBufferGetsWholeBlocksStraight) {
  fs::TempDir dir;
  const std::string content = Pattern(8 * kB + 500, 4);
  const std::string head(kReadAlign, 'h');  // keeps the stretch in step with the buffer
  const std::string want = head + content;
  const uint64_t blocks = 9;
  const struct {
    const char* name;
    size_t skew;  // of the buffer from a page's start
    size_t step;  // bytes asked for by each read
    bool changed;
    uint64_t direct, staged;  // blocks read, or at least so many straight (kMost)
  } cases[] = {
      {"in step, one read", 0, want.size(), false, blocks, 0},
      {"out of step, one read", 1, want.size(), false, 0, blocks},
      {"in step, changed block", 0, want.size(), true, blocks, 0},
      {"out of step, changed block", 1, want.size(), true, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("a.xml", content);
    Spool spool;
    ASSERT_FALSE(spool.Write(head));
    ASSERT_FALSE(spool.AppendRange(RangeOf(path, content, 0, content.size())));
    if (c.changed) {
      std::string now = content;
      now[3 * kB + 10] = static_cast<char>(now[3 * kB + 10] ^ 1);
      dir.Write("a.xml", now);
    }
    ReadBuffer buf(c.step + c.skew);
    Spool::Reader reader(spool);
    base::Result<size_t> got = reader.ReadAt(0, buf.data() + c.skew, c.step);
    EXPECT_EQ(reader.record().direct, c.direct);
    EXPECT_EQ(reader.record().staged, c.staged);
    if (c.changed) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(base::As<FileChangedError>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(*got, want.size());
    EXPECT_TRUE(std::string_view(buf.data() + c.skew, *got) == want);
  }

  // libcurl's way: the same buffer of 2 MiB, a read after another. Each
  // read but the first starts inside a block, whose rest comes through the
  // stage with the start of the next read's: one staged block a read.
  const std::string long_content = Pattern(40 * kB + 500, 5);
  const std::string path = dir.Write("b.xml", long_content);
  Spool spool;
  ASSERT_FALSE(spool.Write(head));
  ASSERT_FALSE(spool.AppendRange(RangeOf(path, long_content, 0, long_content.size())));
  constexpr size_t kStep = 8 * kB;
  ReadBuffer buf(kStep);
  Spool::Reader reader(spool);
  std::string sent;
  uint64_t reads = 0;
  for (; reads < 100; reads++) {
    base::Result<size_t> got = reader.ReadAt(sent.size(), buf.data(), kStep);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    if (*got == 0) break;
    sent.append(buf.data(), *got);
  }
  EXPECT_TRUE(sent == head + long_content);
  EXPECT_LE(reader.record().staged, reads);
  EXPECT_GE(reader.record().direct, 41 - reads);
}

// A file cut short or gone since the scan; a file unchanged when the body
// was first read, changed before it is read again.
TEST(Spool, TellsAFileShortenedGoneOrChangedBeforeAResend) {
  fs::TempDir dir;
  const std::string content = Pattern(3 * kB, 4);
  const std::string path = dir / "a.xml";
  const std::string changed_text =
      "файл " + path + " изменился во время отправки — отчёт не отправлен";
  const struct {
    const char* name;
    std::function<void()> change;
    std::string text;
    // Windows keeps the name of a file that is still open (here by the
    // reader) until it is closed: the next attempt's reader, then.
    bool next_attempt = false;
  } cases[] = {
      {"shorter", [&] { std::filesystem::resize_file(fs::Native(path), 2 * kB + 1); },
       changed_text},
      {"empty", [&] { dir.Write("a.xml", ""); }, changed_text},
      {"gone", [&] { std::filesystem::remove(fs::Native(path)); },
       "файл " + path + " не прочитать во время отправки — отчёт не отправлен: open " + path +
           ": No such file or directory"},
      {"a directory",
       [&] {
         std::filesystem::remove(fs::Native(path));
         dir.Mkdir("a.xml");
       },
       "файл " + path + " не прочитать во время отправки — отчёт не отправлен: open " + path +
           ": not a regular file",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fs::Native(path));
    dir.Write("a.xml", content);
    Spool spool;
    ASSERT_FALSE(spool.AppendRange(RangeOf(path, content, 10, 3 * kB)));
    std::optional<Spool::Reader> reader(spool);
    const Sent first = ReadUntilFailure(*reader, kB);
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_TRUE(first.bytes == content.substr(10));
    if (c.next_attempt) reader.emplace(spool);
    c.change();
    // Sent again from the start: read and checked anew.
    const Sent again = ReadUntilFailure(*reader, kB);
    ASSERT_TRUE(again.err);
    EXPECT_NE(base::As<FileChangedError>(again.err), nullptr);
    EXPECT_EQ(again.err.Text(), c.text);
  }
}

TEST(Spool, RefusesARangeThatDoesNotFit) {
  FileRange fits{"x", 10, 2 * kB, 3 * kB, {1, 2}};
  FileRange few = fits;
  few.digests.pop_back();
  FileRange past = fits;
  past.end = past.size + 1;
  FileRange backwards = fits;
  backwards.begin = backwards.end + 1;
  for (const FileRange& r : {few, past, backwards}) {
    Spool spool;
    ASSERT_FALSE(spool.Write("x"));
    base::Error err = spool.AppendRange(r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Invalid argument");
    EXPECT_TRUE(spool.Write("y")) << "a failure sticks";
  }
  Spool spool;
  ASSERT_FALSE(spool.AppendRange(fits));
  ASSERT_FALSE(spool.AppendRange(FileRange{"x", 5, 5, 9, {}})) << "an empty stretch";
  EXPECT_EQ(spool.size(), 2 * kB - 10);
  const std::string bytes = "<testsuites/>";
  Spool view = Spool::Over(bytes);
  EXPECT_EQ(view.AppendRange(fits).Text(), "Bad file descriptor");
}

TEST(Spool, RefusesMoreThanTheMachineHas) {
  Spool spool;
  ASSERT_FALSE(spool.Write("x"));
  // Refused before a byte of it is read.
  const char nothing = 0;
  base::Error err = spool.Write(std::string_view(&nothing, SIZE_MAX / 4));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Cannot allocate memory");
  EXPECT_TRUE(spool.Write("y")) << "a failure sticks";
  EXPECT_EQ(*ReadAll(spool), "x");
}

// Only what is asked for must fit: with a megabyte left, a small body is
// written, while more than that is refused.
TEST(Spool, RefusesOnlyWhatCannotFit) {
  const size_t kMiB = size_t{1} << 20;
  const std::string big = Pattern(2 * kMiB, 9);
  FakeAvailableMemory fake(kMiB);
  Spool spool;
  std::string want;
  for (int i = 0; i < 100; i++) {
    const std::string piece = Pattern(70, i);
    ASSERT_FALSE(spool.Write(piece)) << i;
    want += piece;
  }
  ASSERT_FALSE(spool.Write(std::string_view(big).substr(0, kMiB / 2)));
  want += big.substr(0, kMiB / 2);
  base::Error err = spool.Write(big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Cannot allocate memory");
  EXPECT_TRUE(*ReadAll(spool) == want);
}

TEST(Spool, OverBytesHeldElsewhere) {
  const std::string bytes = "<testsuites/>";
  Spool spool = Spool::Over(bytes);
  EXPECT_EQ(spool.size(), bytes.size());
  EXPECT_EQ(*ReadAll(spool), bytes);
  EXPECT_TRUE(spool.Write("x"));
  EXPECT_TRUE(spool.Write("")) << "a failure sticks";
  EXPECT_EQ(*ReadAll(spool), bytes);
}

}  // namespace
}  // namespace valmor::sys
