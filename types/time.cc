/*
 * Converts between calendar fields and seconds plus nanoseconds since the Unix epoch. The
 * factories normalise their input with floor division, so nsec_ ends up in 0 to 999999999 and sec_
 * takes the carry, also for instants before 1970. The stored seconds are UTC: the zone's offset is
 * subtracted when civil fields come in and added back when they go out.
 */
#include "types/time.h"

#include <chrono>

namespace tessel {
namespace {

// Floor division and modulo for possibly negative values.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The result takes the sign of b: FloorMod(-1, 12) is 11, where % alone gives -1.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t m = a % b;  // never overflows, unlike a - FloorDiv(a, b) * b
  return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, so January and February count to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, 29 February gives (153 * 11 + 2) / 5 + 28 = 365, the last day of a leap
  // year.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing: day 1460, which closes the fourth year, gives 1459 /
  // 365 = 3 and not 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

Time Time::FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                     int64_t second, int64_t nanosecond, Zone zone) {
  // Carry month overflow into the year first, then let days, hours, minutes,
  // seconds and nanoseconds carry through plain arithmetic.
  int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  // Month 0 of 2024 arrives as m0 = -1, which yields year 2023 and m0 = 11, December.
  m0 = FloorMod(m0, 12);
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  secs += FloorDiv(nanosecond, 1000000000);
  const int64_t ns = FloorMod(nanosecond, 1000000000);
  secs -= zone.offset;
  Time t;
  t.sec_ = secs;
  t.nsec_ = static_cast<int32_t>(ns);
  t.zone_ = std::move(zone);
  return t;
}

Time Time::FromUnix(int64_t sec, int64_t nsec, Zone zone) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, 1000000000);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, 1000000000));
  t.zone_ = std::move(zone);
  return t;
}

Time Time::FromUnixMilli(int64_t ms, Zone zone) {
  return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000, std::move(zone));
}

Time Time::FromUnixMicro(int64_t us, Zone zone) {
  return FromUnix(FloorDiv(us, 1000000), FloorMod(us, 1000000) * 1000, std::move(zone));
}

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Zone local;  // the process has no configured zone: report UTC
  return FromUnix(FloorDiv(ns, 1000000000), FloorMod(ns, 1000000000), local);
}

bool Time::HasFourDigitYear() const {
  int64_t local = 0;
  // A sum beyond 64 bits lies far outside the four-digit years, so overflow answers false.
  if (__builtin_add_overflow(sec_, int64_t{zone_.offset}, &local)) return false;
  return local >= kYear0Unix && local < kYear10000Unix;
}

Civil Time::ToCivil() const {
  const int64_t local = sec_ + zone_.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = FloorMod(local, 86400);
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

}  // namespace tessel
