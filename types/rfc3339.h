// RFC 3339 timestamps: reading them (the strict form, and the looser form a
// twt line may carry) and writing them. Time's Format and Append methods
// are defined with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/time.h"

namespace tessel::rfc3339 {

// The fields of a timestamp as read, before they make an instant (the
// calendar carries out-of-range values, see Time::FromCivil).
struct Fields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  Zone zone = Zone::UTC();
  bool zulu = false;  // the zone was written "Z"
  Time Instant() const { return Time::FromCivil(year, month, day, hour, minute, second, nanos, zone); }
};

// The zone of a numeric offset as a twt line writes it: named "UTC+hhmm"
// (or "UTC-hhmm"), hours and minutes below 100 each.
inline Zone OffsetZone(bool negative, int64_t hours, int64_t minutes) {
  Zone z;
  z.name = "UTC+0000";
  z.name[3] = negative ? '-' : '+';
  z.name[4] = static_cast<char>('0' + hours / 10 % 10);
  z.name[5] = static_cast<char>('0' + hours % 10);
  z.name[6] = static_cast<char>('0' + minutes / 10 % 10);
  z.name[7] = static_cast<char>('0' + minutes % 10);
  z.offset = static_cast<int32_t>((negative ? -1 : 1) * (hours * 3600 + minutes * 60));
  return z;
}

// The offset of an hours group read as "+hh", "+hhh" or "+hhmm": a value
// of 25 or more is hours and minutes.
inline void SplitOffset(int64_t group, int64_t& hours, int64_t& minutes) {
  hours = group;
  minutes = 0;
  if (group >= 25) {
    hours = group / 100;
    minutes = group % 100;
  }
}

// Reads p[0, n) as the rest of a twt line's timestamp after its year and
// "-", up to the tab that ends it:
//   MM-DDTh[h]:mm[:ss][.f{1,9}][Z|(+|-)hh[hh][:mm]] TAB
// each run of digits whole (as a lexer would make it one number). `len`
// gets the count of bytes before the tab; f gets every field but the year.
// The scan stops at the first byte that does not fit, so bytes past those
// a caller has in view change nothing. Inline: the text reader runs it on
// every line.
inline bool ScanTwtStampRest(const char* p, size_t n, size_t& len, Fields& f) {
  size_t i = 0;
  // A whole run of min to max digits. (Counted in locals: `out` may alias
  // `i` as far as the compiler knows.)
  const auto digits = [&](size_t min, size_t max, int64_t& out) {
    size_t j = i;
    int64_t v = 0;
    while (j < n && p[j] >= '0' && p[j] <= '9') {
      if (j - i < max) v = v * 10 + (p[j] - '0');
      ++j;
    }
    const size_t count = j - i;
    i = j;
    out = v;
    return count >= min && count <= max;
  };
  const auto is = [&](char c) {
    if (i >= n || p[i] != c) return false;
    ++i;
    return true;
  };
  if (!digits(2, 2, f.month) || !is('-') || !digits(2, 2, f.day) || !is('T') || !digits(1, 2, f.hour) ||
      !is(':') || !digits(2, 2, f.minute))
    return false;
  if (is(':') && !digits(2, 2, f.second)) return false;
  if (is('.')) {
    const size_t b = i;
    int64_t frac = 0;
    if (!digits(1, 9, frac)) return false;
    for (size_t k = i - b; k < 9; ++k) frac *= 10;
    f.nanos = frac;
  }
  if (is('Z')) {
    f.zulu = true;
  } else if (i < n && (p[i] == '+' || p[i] == '-')) {
    const bool neg = p[i++] == '-';
    int64_t group = 0, hours = 0, minutes = 0;
    if (!digits(2, 4, group)) return false;
    SplitOffset(group, hours, minutes);
    if (is(':') && !digits(2, 2, minutes)) return false;
    f.zone = OffsetZone(neg, hours, minutes);
  }
  if (i >= n || p[i] != '\t') return false;
  len = i;
  return true;
}

// Reads four digits at p as a year.
inline bool ScanYear(const char* p, int64_t& year) {
  year = 0;
  for (int k = 0; k < 4; ++k) {
    if (p[k] < '0' || p[k] > '9') return false;
    year = year * 10 + (p[k] - '0');
  }
  return true;
}

// Whether a twt line can write the instant that the fields of a line's
// timestamp (two digits each past the year) name, once carried (see
// Time::FromCivil): Time::FitsTwtStamp. The text reader refuses a
// timestamp that fails this, as no line would write it again. Inline: the
// text reader asks it of every line.
inline bool FitsTwtStamp(const Fields& f) {
  // Two-digit fields carry the year by less than one down and nine up.
  if (f.year >= 1 && f.year <= 9990) return true;
  return f.Instant().FitsTwtStamp();
}

// Whether `stamp`, as the timestamp of a twt line, reads back as the instant
// of `t` to the second (whatever its offset): a line keeps whole seconds,
// and its timestamp a fraction only when it was written with one.
bool ReadsBackAs(std::string_view stamp, const Time& t);

// The room PutTwtStamp needs.
inline constexpr size_t kTwtStampRoom = 25;  // YYYY-MM-DDThh:mm:ss+hh:mm

// Writes at p what Time::AppendTwtStamp appends for an instant that a line
// can hold (Time::FitsTwtStamp) and returns its length; 0, with nothing
// written, for one that a line cannot hold. At most kTwtStampRoom bytes.
size_t PutTwtStamp(const Time& t, char* p);

// Parses all of `s` as an RFC 3339 date-time:
//   YYYY-MM-DD(T|t)hh:mm:ss[.f+](Z|z|(+|-)hh:mm)
// with every field in its range (the day within its month). A fraction
// past nine digits is cut to nanoseconds; a numeric offset gives a zone
// without a name.
bool Parse(std::string_view s, Time& out);

// Appends t as YYYY-MM-DDThh:mm:ss; with `nanos`, the fraction of up to
// nine digits without its trailing zeros (none for whole seconds); then
// "Z" or the offset as ±hh:mm.
void Append(std::string& out, const Time& t, bool nanos = false);

}  // namespace tessel::rfc3339
