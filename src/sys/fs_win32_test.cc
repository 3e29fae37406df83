/*
 * Checks the Windows file calls against real files in a TempDir, and path and message conversion
 * directly. Most checks compare a whole error text, operation and path included, because messages
 * must match those of the Linux build. The memory test ends its work in a child process, since the
 * limit it sets cannot be taken off again.
 */
#include "sys/fs_win32.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/fs.h"
#include "sys/fs_platform.h"
#include "sys/fs_testing.h"
#include "sys/memory.h"

namespace valmor::sys::fs {
namespace {

// The first two cases gain a prefix, and the share path trades its two leading backslashes for it.
// The last three must come back unchanged, since a second prefix would name something else.
TEST(FsWin32, VerbatimForm) {
  const struct {
    std::wstring_view full;
    std::wstring_view want;
  } cases[] = {
      {L"C:\\ci\\out\\a.xml", L"\\\\?\\C:\\ci\\out\\a.xml"},
      {L"\\\\ci-host\\share\\отчёты", L"\\\\?\\UNC\\ci-host\\share\\отчёты"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {L"\\\\?\\UNC\\h\\s\\x", L"\\\\?\\UNC\\h\\s\\x"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::Verbatim(c.full), c.want);
}

// msvcrt words some causes otherwise ("Not enough space" for ENOMEM); the
// messages must read as on Linux.
TEST(FsWin32, ErrnoTextsAreThoseOfLinux) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {ENOMEM, "Cannot allocate memory"},   {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},        {EISDIR, "Is a directory"},
      {ENAMETOOLONG, "File name too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::PathError("read", "x.xml", c.err).Text(),
              std::string("read x.xml: ") + c.want);
  }
}

// Paths far past MAX_PATH, with Cyrillic names and both separators, are
// walked, read and stat'ed like short ones.
TEST(FsWin32, LongPaths) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // size() counts UTF-8 bytes while MAX_PATH counts UTF-16 units, and a Cyrillic letter is two
  // bytes but one unit. The loop stops at 406 bytes, which is 253 units; the 11 of "/TEST-a.xml"
  // pass 260 even before the temporary folder is added.
  std::string rel = "отчёты";
  while (rel.size() < 400) rel += "/каталог-" + std::to_string(rel.size());
  const std::string file = dir.Write(rel + "/TEST-a.xml", "<testsuite/>");
  ASSERT_GT(file.size(), 300u);

  auto st = Stat(file);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->size, 12);
  auto data = ReadFile(file, FileTypes::kRegular);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  EXPECT_EQ(*data, "<testsuite/>");

  std::vector<std::string> files;
  base::Error err =
      WalkDir(dir / "отчёты", [&](const std::string& p, const DirEntry& e, base::Error visit) {
        if (visit) return visit;
        if (!e.is_dir) files.push_back(p);
        return base::Error();
      });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(files.size(), 1u);
  // A verbatim prefix leaking from SystemPath into the reported path would make it four characters
  // longer.
  EXPECT_EQ(files[0].size(), file.size());
  EXPECT_TRUE(files[0].ends_with("\\TEST-a.xml")) << files[0];

  auto missing = ReadFile(dir / (rel + "/nope.xml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / (rel + "/nope.xml")) + ": No such file or directory");
}

TEST(FsWin32, DirectoryReadAsAFileAndAFileAsADirectory) {
  TempDir dir;
  const std::string d = dir.Mkdir("d");
  // Windows finds no path below a file; Linux says why.
  const std::string f = dir.Write("d/report.xml", "<a/>");
  // ThroughAFile cuts at the last separator until something exists: for "/x/y.xml" it tries
  // report.xml/x, then report.xml, which is a file.
  for (const std::string& below : {f + "\\x.xml", f + "/x/y.xml", f + "\\"}) {
    EXPECT_EQ(ReadFile(below).error().Text(), "open " + below + ": Not a directory");
    EXPECT_EQ(Stat(below).error().Text(), "stat " + below + ": Not a directory");
  }
  // Here the longest part that exists is d, a directory, so the reason stays the plain one.
  const std::string missing = d + "\\nope\\x.xml";
  EXPECT_EQ(ReadFile(missing).error().Text(), "open " + missing + ": No such file or directory");
  // The open itself succeeds on a directory, so the failure is named "read"; with kRegular it is
  // refused as part of "open".
  auto any = ReadFile(d);
  ASSERT_FALSE(any.ok());
  EXPECT_EQ(any.error().Text(), "read " + d + ": Is a directory");
  auto regular = ReadFile(d, FileTypes::kRegular);
  ASSERT_FALSE(regular.ok());
  EXPECT_EQ(regular.error().Text(), "open " + d + ": not a regular file");
}

// A commit limit on the job the process runs in bounds what a read may take,
// as a cgroup's memory.max does on Linux. In a child process: a process
// never leaves its job.
TEST(FsWin32, JobMemoryLimitBoundsAvailableMemory) {
  constexpr size_t kRoom = size_t{256} << 20;
  {
    // Wine takes the limits of a job and keeps none of them.
    const HANDLE probe = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit = {};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = kRoom;
    SetInformationJobObject(probe, JobObjectExtendedLimitInformation, &limit, sizeof limit);
    // Cleared so that the comparison below sees what the job kept, not the value just passed in.
    limit = {};
    QueryInformationJobObject(probe, JobObjectExtendedLimitInformation, &limit, sizeof limit,
                              nullptr);
    if (probe) CloseHandle(probe);
    if (limit.ProcessMemoryLimit != kRoom) GTEST_SKIP() << "job objects keep no memory limit here";
  }
  auto in_job = [] {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit = {};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    // The limit counts all the process has committed, so current use is added: with 20 MiB in use
    // it is 276 MiB, leaving 256.
    limit.ProcessMemoryLimit = counters.PrivateUsage + kRoom;
    if (!job ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
      std::fprintf(stderr, "no job: error %lu", GetLastError());
      std::exit(2);
    }
    const size_t available = AvailableMemory();
    std::fprintf(stderr, "available %zu", available);
    // Allocations made since the measurement may eat into the room, so anything above 128 MiB and
    // up to 256 MiB passes. Exit code 1 means a wrong amount, 2 that no job could be set up.
    std::exit(available <= kRoom && available > kRoom / 2 ? 0 : 1);
  };
  EXPECT_EXIT(in_job(), testing::ExitedWithCode(0), "available");
}

}  // namespace
}  // namespace valmor::sys::fs
