#include <windows.h>

#include "sys/memory.h"
#include "sys/memory_platform.h"
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <limits>

namespace valmor::sys {

// The machine's available physical memory, and the room left under the
// commit limit of a job the process runs in (a Windows container, a CI
// sandbox), which ends the process's allocations when reached. For a limit
// on the whole job only this process's own commit is counted: the other
// processes' share is not known without a newer API.
namespace memory_internal {

size_t SystemAvailable() {
  size_t available = std::numeric_limits<size_t>::max();
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    available = static_cast<size_t>(std::min<DWORDLONG>(status.ullAvailPhys, available));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job = {};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                 nullptr)) {
    return available;
  }
  const DWORD flags = job.BasicLimitInformation.LimitFlags;
  if ((flags & (JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY)) == 0) {
    return available;
  }
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  if (!GetProcessMemoryInfo(GetCurrentProcess(),
                            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters)) {
    return available;
  }
  const size_t used = counters.PrivateUsage;
  auto cap = [&](SIZE_T limit) {
    available = std::min(available, limit > used ? limit - used : 0);
  };
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) cap(job.ProcessMemoryLimit);
  if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) cap(job.JobMemoryLimit);
  return available;
}

}  // namespace memory_internal

}  // namespace valmor::sys
