#include "sys/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys/fs_platform.h"
#include "sys/fs_testing.h"
#include "sys/path.h"

namespace valmor::sys::fs {
namespace {

TEST(Stat, FollowsLinksAndNamesFailures) {
  TempDir dir;
  dir.Write("f.txt", "12345");
  dir.Mkdir("d");
  dir.Symlink("d", "link");

  auto file = Stat(dir / "f.txt");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 5);
  auto link = Stat(dir / "link");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->is_dir);

  auto missing = Stat(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + (dir / "nope") + ": No such file or directory");
}

// Everything a walk reports, as "path|name|d" for directories, "|r" for
// what the listing calls a regular file and "|f" else, with the root's
// prefix replaced by "R".
std::vector<std::string> Walk(const TempDir& dir, const std::string& root) {
  std::vector<std::string> seen;
  base::Error err =
      WalkDir(root, [&](const std::string& p, const DirEntry& e, base::Error visit_err) {
        EXPECT_FALSE(visit_err) << visit_err.Text();
        std::string shown = p.rfind(dir.path(), 0) == 0 ? "R" + p.substr(dir.path().size()) : p;
        // Joined by the platform's rules: backslashes on Windows, shown as
        // slashes so that one table serves both.
        if (path::kNative == path::Style::kWindows)
          std::replace(shown.begin(), shown.end(), '\\', '/');
        seen.push_back(shown + "|" + std::string(e.name) +
                       (e.is_dir       ? "|d"
                        : e.is_regular ? "|r"
                                       : "|f"));
        return base::Error();
      });
  EXPECT_FALSE(err);
  return seen;
}

TEST(WalkDir, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir dir;
  dir.Write("t/b.xml", "");
  dir.Write("t/a/z.xml", "");
  dir.Write("t/a/.hidden", "");
  dir.Write("t/C.xml", "");  // not B.xml: one file with b.xml where case is folded
  dir.Mkdir("t/empty");
  dir.Mkdir("elsewhere/inside");
  dir.Symlink(dir / "elsewhere", "t/link");

  const std::vector<std::string> want = {
      "R/t|t|d",
      "R/t/C.xml|C.xml|r",
      "R/t/a|a|d",
      "R/t/a/.hidden|.hidden|r",
      "R/t/a/z.xml|z.xml|r",
      "R/t/b.xml|b.xml|r",
      "R/t/empty|empty|d",
      "R/t/link|link|f",
  };
  EXPECT_EQ(Walk(dir, dir / "t"), want);

  // Entry paths are joined and cleaned; the root is passed as written.
  const std::vector<std::string> messy = Walk(dir, dir.path() + "//t/./a/");
  ASSERT_EQ(messy.size(), 3u);
  EXPECT_EQ(messy[0], "R//t/./a/|a|d");
  EXPECT_EQ(messy[1], "R/t/a/.hidden|.hidden|r");

  // A root that is itself a link to a directory (as bazel-testlogs) is
  // walked from its target, the paths formed from the link as named.
  const std::vector<std::string> through_link = {"R/t/link|link|d", "R/t/link/inside|inside|d"};
  EXPECT_EQ(Walk(dir, dir / "t/link"), through_link);
}

// Listed itself, a link to a directory is followed only as the root of a
// walk: below it, one swapped in after the listing is not entered.
TEST(ListDir, FollowsALinkOnlyWhenAsked) {
  TempDir dir;
  dir.Write("target/inside.xml", "");
  const std::string link = dir.Symlink(dir / "target", "link");
#ifdef _WIN32
  if (!win32_testing::UnixName(win32_testing::Wide(link)).empty()) {
    GTEST_SKIP() << "Wine opens a Unix link's target even with FILE_FLAG_OPEN_REPARSE_POINT";
  }
#endif
  std::vector<internal::Listed> listed;
  EXPECT_EQ(internal::ListDir(link, false, listed).Text(), "open " + link + ": Not a directory");
  EXPECT_TRUE(listed.empty());
  ASSERT_FALSE(internal::ListDir(link, true, listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "inside.xml");
  EXPECT_FALSE(listed[0].is_dir);
}

TEST(WalkDir, ErrorsReachTheCallbackWhichMayStop) {
  TempDir dir;
  dir.Write("file", "x");
  std::string got;
  base::Error stop = base::NewError("stop");
  const std::string root = dir / "file/below";
  base::Error err = WalkDir(root, [&](const std::string& p, const DirEntry&, base::Error e) {
    got = p + " -> " + e.Text();
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(got, root + " -> stat " + root + ": Not a directory");

  // Stopping from an ordinary visit ends the walk at once.
  dir.Write("d/a", "");
  dir.Write("d/b", "");
  int visits = 0;
  err = WalkDir(dir / "d", [&](const std::string&, const DirEntry& e, base::Error) {
    visits++;
    return e.is_dir ? base::Error() : stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(visits, 2);
}

TEST(WalkDir, UnlistableDirectory) {
  if (!PermissionsApply()) GTEST_SKIP() << "permissions do not deny this user";
  TempDir dir;
  dir.Write("d/locked/x", "");
  chmod((dir / "d/locked").c_str(), 0);
  std::vector<std::string> errors;
  base::Error err = WalkDir(dir / "d", [&](const std::string&, const DirEntry&, base::Error e) {
    if (e) errors.push_back(e.Text());
    return e;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + (dir / "d/locked") + ": Permission denied");
  EXPECT_EQ(errors.size(), 1u);
}

TEST(ReadFile, WholeFileAndNamedFailures) {
  TempDir dir;
  std::string big(3 * (1 << 20) + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i % 251);
  const struct {
    const char* name;
    std::string content;
  } files[] = {{"empty", ""}, {"small", "<a/>\r\n"}, {"big", big}};
  for (const auto& f : files) {
    auto got = ReadFile(dir.Write(f.name, f.content));
    ASSERT_TRUE(got.ok()) << f.name;
    EXPECT_TRUE(*got == f.content) << f.name;
  }

  // Files whose status tells no size are read to their end all the same.
  auto proc = ReadFile("/proc/self/stat");
  ASSERT_TRUE(proc.ok());
  EXPECT_FALSE(proc->empty());

  auto missing = ReadFile(dir / "x.xml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "x.xml") + ": No such file or directory");
  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": Is a directory");
}

TEST(AppendFile, AppendsOrLeavesTheBufferAlone) {
  TempDir dir;
  std::string out = "head:";
  ASSERT_FALSE(AppendFile(dir.Write("a", "tail"), out));
  EXPECT_EQ(out, "head:tail");
  EXPECT_TRUE(AppendFile(dir.path(), out));
  EXPECT_EQ(out, "head:tail");
}

// A caller that holds out's address (a thread faulting its pages in) reads
// at most the room left and lets go before it asks for more.
TEST(File, AppendStaysWithinTheRoomItIsGiven) {
  TempDir dir;
  std::string content(5000, 'a');
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('b' + i % 20);
  const std::string sized = dir.Write("a", content);
  const std::string unsized = "/proc/self/cmdline";  // no size to go by
  const std::string cmdline = *ReadFile(unsized);
  ASSERT_GT(cmdline.size(), 8u);
  const struct {
    std::string path;
    const std::string& content;
    size_t room;  // capacity left in out before the call
    size_t max;
    size_t got;
  } cases[] = {
      {sized, content, 5000, std::string::npos, 5000},
      {sized, content, 5000, 5000, 5000},
      {sized, content, 4999, 4999, 4999},
      {sized, content, 6000, 10, 10},
      {unsized, cmdline, 64 << 10, 64 << 10, cmdline.size()},
      {unsized, cmdline, 8, 8, 8},
  };
  for (const auto& c : cases) {
    base::Result<File> file = File::Open(c.path);
    ASSERT_TRUE(file.ok()) << c.path;
    std::string out = "head";
    out.reserve(out.size() + c.room);
    const char* const before = out.data();
    base::Result<size_t> got = file->Append(out, c.max);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.got) << c.path << " " << c.room;
    EXPECT_EQ(out.data(), before) << c.path << " " << c.room;
    // The rest follows on, moving the buffer if it must.
    ASSERT_FALSE(file->Append(out).error()) << c.path;
    EXPECT_TRUE(out == "head" + c.content) << c.path << " " << c.room;
    EXPECT_EQ(*file->Append(out), 0u) << c.path;
  }
}

TEST(File, SizeAndAFirstPart) {
  TempDir dir;
  base::Result<File> file = File::Open(dir.Write("a", "<?xml?>"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 7u);
  std::string head;
  EXPECT_EQ(*file->Append(head, 2), 2u);
  EXPECT_EQ(head, "<?");
  EXPECT_EQ(*file->Append(head, 100), 5u);
  EXPECT_EQ(head, "<?xml?>");
  EXPECT_EQ(File::Open(dir / "b").error().Text(),
            "open " + (dir / "b") + ": No such file or directory");
}

// Reads at an offset go beside the sequential ones without moving them,
// from two threads at once too, and end short only at the file's end.
TEST(File, ReadAtLeavesTheSequentialReadsAlone) {
  TempDir dir;
  const std::string content = Pattern(size_t{3} << 20, 1);
  base::Result<File> file = File::Open(dir.Write("a", content));
  ASSERT_TRUE(file.ok());
  std::string head;
  ASSERT_EQ(*file->Append(head, 5), 5u);
  const struct {
    uint64_t offset;
    size_t n;
    size_t got;
  } cases[] = {
      {0, 10, 10},
      {1000, content.size(), content.size() - 1000},
      {content.size() - 1, 8, 1},
      {content.size(), 8, 0},
      {uint64_t{1} << 40, 8, 0},
  };
  for (const auto& c : cases) {
    std::string buf(c.n, '?');
    base::Result<size_t> got = file->ReadAt(c.offset, buf.data(), buf.size());
    ASSERT_TRUE(got.ok()) << c.offset << ": " << got.error().Text();
    ASSERT_EQ(*got, c.got) << c.offset;
    EXPECT_TRUE(std::string_view(buf).substr(0, c.got) ==
                std::string_view(content).substr(std::min<size_t>(c.offset, content.size()), c.got))
        << c.offset;
  }
  // Two threads reading the file's halves at once, by small reads, through
  // one File and through a twin of it, which reads the same file whatever
  // its path names now, and outlives the first.
  auto half = [&](const File& from_file, size_t from, std::string& out) {
    out.assign(content.size() / 2, '\0');
    for (size_t at = 0; at < out.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, out.size() - at);
      if (!from_file.ReadAt(from + at, out.data() + at, n).ok()) return;
    }
  };
  std::optional<File> twin;
  for (const bool twinned : {false, true}) {
    SCOPED_TRACE(twinned ? "twin" : "shared");
    if (twinned) {
      base::Result<File> made = file->Twin();
      ASSERT_TRUE(made.ok()) << made.error().Text();
      EXPECT_EQ(made->path(), file->path());
      EXPECT_EQ(made->size(), content.size());
      twin.emplace(std::move(*made));
    }
    const File& second_file = twinned ? *twin : *file;
    std::string first, second;
    std::thread other([&] { half(second_file, content.size() / 2, second); });
    half(*file, 0, first);
    other.join();
    EXPECT_TRUE(first + second == content);
  }
  // The sequential reads go on from where they stood.
  ASSERT_FALSE(file->Append(head).error());
  EXPECT_TRUE(head == content);
  // The twin outlives the first File. (Whether it follows a path that
  // comes to name another file cannot be asked the same way everywhere:
  // Windows refuses to rename over a file that is open.)
  { const File closed = std::move(*file); }
  std::string tail(10, '?');
  ASSERT_EQ(*twin->ReadAt(content.size() - 10, tail.data(), tail.size()), 10u);
  EXPECT_EQ(tail, content.substr(content.size() - 10));
}

}  // namespace
}  // namespace valmor::sys::fs
