#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>

#include "sys/clock.h"

namespace valmor::sys {
namespace {

std::tm FromSystemTime(const SYSTEMTIME& s) {
  std::tm tm = {};
  tm.tm_year = s.wYear - 1900;
  tm.tm_mon = s.wMonth - 1;
  tm.tm_mday = s.wDay;
  tm.tm_hour = s.wHour;
  tm.tm_min = s.wMinute;
  return tm;
}

bool SameMinute(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// The local time of now is what the Windows clock shows, to the minute
// (read before and after, so that a minute turning over in between does
// not matter).
TEST(ClockWin32, LocalTimeIsTheWindowsClocks) {
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  const std::tm got = LocalTime(std::time(nullptr));
  GetLocalTime(&after);
  EXPECT_TRUE(SameMinute(got, FromSystemTime(before)) || SameMinute(got, FromSystemTime(after)))
      << std::asctime(&got);
}

TEST(ClockWin32, CalendarFields) {
  TIME_ZONE_INFORMATION zone;
  if (GetTimeZoneInformation(&zone) != TIME_ZONE_ID_UNKNOWN || zone.Bias != 0) {
    GTEST_SKIP() << "needs a machine on UTC without daylight saving";
  }
  // 2024-03-01 12:34:56 UTC, a Friday, day 60 of a leap year (0-based).
  const std::tm tm = LocalTime(1709296496);
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 12);
  EXPECT_EQ(tm.tm_min, 34);
  EXPECT_EQ(tm.tm_sec, 56);
  EXPECT_EQ(tm.tm_wday, 5);
  EXPECT_EQ(tm.tm_yday, 60);
}

}  // namespace
}  // namespace valmor::sys
