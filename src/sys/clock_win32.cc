#include <time.h>
#include <windows.h>

#include <cstdint>

#include "sys/clock.h"

namespace valmor::sys {

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DayOfYear(const SYSTEMTIME& s) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[s.wMonth - 1] + s.wDay - 1 + (s.wMonth > 2 && IsLeap(s.wYear) ? 1 : 0);
}

}  // namespace

// By the Windows clock's time zone, not by the C runtime's: msvcrt reads a
// TZ variable when one is set, and takes one it cannot parse (a name such
// as "Europe/Moscow", which shells from the Unix world export) for UTC.
std::tm LocalTime(std::time_t t) {
  std::tm local = {};
  // FILETIME counts 100 ns from 1601-01-01 UTC.
  constexpr int64_t kFrom1601 = 11644473600;
  const uint64_t ticks = static_cast<uint64_t>(static_cast<int64_t>(t) + kFrom1601) * 10000000;
  const FILETIME file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, s;
  if (t < -kFrom1601 || !FileTimeToSystemTime(&file, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &s)) {
    localtime_s(&local, &t);
    return local;
  }
  local.tm_year = s.wYear - 1900;
  local.tm_mon = s.wMonth - 1;
  local.tm_mday = s.wDay;
  local.tm_hour = s.wHour;
  local.tm_min = s.wMinute;
  local.tm_sec = s.wSecond;
  local.tm_wday = s.wDayOfWeek;
  local.tm_yday = DayOfYear(s);
  local.tm_isdst = -1;
  return local;
}

}  // namespace valmor::sys
