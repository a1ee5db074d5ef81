#include "types/rfc3339.h"

#include <cstring>

namespace tessel {
namespace rfc3339 {
namespace {

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  const int64_t a = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  AppendDigits(out, a / 3600, 2);
  out.push_back(':');
  AppendDigits(out, a / 60 % 60, 2);
}

// The two digits of every value below 100, one pair after another.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839404142434445464748495051525354"
    "555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

inline void Put2(char* p, uint32_t v) { std::memcpy(p, kPairs + 2 * v, 2); }

// Writes YYYY-MM-DDThh:mm:ss (19 bytes) at p for `local`, seconds since the
// epoch on the clock of the zone, which lies within the years 0000 to 9999.
// Timestamps are written for every post, so this is the calendar of whole
// days in unsigned arithmetic, counted from a 1 March 400 years before the
// year 0000 so that no count is negative, and digits are copied in pairs.
void PutDateTime(char* p, int64_t local) {
  constexpr int64_t kMarch1Before = Time::kYear0Unix - (146097 - 60) * int64_t{86400};  // -0400-03-01
  const uint64_t since = static_cast<uint64_t>(local - kMarch1Before);
  const uint32_t days = static_cast<uint32_t>(since / 86400);
  const uint32_t secs = static_cast<uint32_t>(since % 86400);
  const uint32_t era = days / 146097, doe = days % 146097;
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  const uint32_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint32_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint32_t year = yoe + era * 400 + (month <= 2) - 400;
  Put2(p, year / 100);
  Put2(p + 2, year % 100);
  p[4] = '-';
  Put2(p + 5, month);
  p[7] = '-';
  Put2(p + 8, day);
  p[10] = 'T';
  Put2(p + 11, secs / 3600);
  p[13] = ':';
  Put2(p + 14, secs / 60 % 60);
  p[16] = ':';
  Put2(p + 17, secs % 60);
}

// Writes the zone of RFC 3339 for an offset of less than 100 hours at p:
// "Z" or ±hh:mm (seconds dropped). Returns the bytes written.
size_t PutZone(char* p, int32_t offset) {
  if (offset == 0) {
    *p = 'Z';
    return 1;
  }
  const uint32_t a = offset < 0 ? 0u - static_cast<uint32_t>(offset) : static_cast<uint32_t>(offset);
  p[0] = offset < 0 ? '-' : '+';
  Put2(p + 1, a / 3600);
  p[3] = ':';
  Put2(p + 4, a / 60 % 60);
  return 6;
}

// Whether Put2 writes the hours of `offset`.
bool ShortOffset(int32_t offset) { return offset > -100 * 3600 && offset < 100 * 3600; }

void AppendDateTime(std::string& out, const Civil& c) {
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
}

// Reads n decimal digits at s[i].
bool Digits(std::string_view s, size_t i, size_t n, int& out) {
  if (s.size() < i + n) return false;
  out = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

// Whether a twt line names `offset` (seconds east of UTC): a whole number
// of minutes, up to the hours group 9999, 99 hours and 99 minutes.
bool NamedOffset(int64_t offset) {
  constexpr int64_t kWidest = (99 * 60 + 99) * 60;
  return offset % 60 == 0 && offset >= -kWidest && offset <= kWidest;
}

bool UTCHasFourDigitYear(int64_t unix) { return unix >= Time::kYear0Unix && unix < Time::kYear10000Unix; }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool Parse(std::string_view s, Time& out) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  if (day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    if (digits == 0) return false;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  Zone zone;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || s.size() < i + 6 || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return false;
    zone = Zone{"", (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60)};
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  out = Time::FromCivil(year, month, day, hour, minute, second, nanos, std::move(zone));
  return true;
}

bool ReadsBackAs(std::string_view stamp, const Time& t) {
  // The scan reads up to the tab that ends a line's timestamp: it reads a
  // copy with that tab. No timestamp is as long as the copy's room.
  char rest[48];
  Fields f;
  if (stamp.size() < 6 || stamp.size() - 5 >= sizeof rest || stamp[4] != '-' || !ScanYear(stamp.data(), f.year))
    return false;
  const size_t n = stamp.size() - 5;
  std::memcpy(rest, stamp.data() + 5, n);
  rest[n] = '\t';
  size_t len = 0;
  return ScanTwtStampRest(rest, n + 1, len, f) && len == n && FitsTwtStamp(f) && f.Instant().Unix() == t.Unix();
}

void Append(std::string& out, const Time& t, bool nanos) {
  if (!t.HasFourDigitYear() || !ShortOffset(t.Offset())) {
    AppendDateTime(out, t.ToCivil());
  } else {
    char buf[19];
    PutDateTime(buf, t.Unix() + t.Offset());
    out.append(buf, sizeof buf);
  }
  if (nanos && t.Nanosecond() != 0) {
    char frac[9];
    int32_t v = t.Nanosecond();
    for (int k = 8; k >= 0; --k, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (ShortOffset(t.Offset())) {
    char zone[6];
    out.append(zone, PutZone(zone, t.Offset()));
  } else {
    AppendZone(out, t.Offset());
  }
}

size_t PutTwtStamp(const Time& t, char* p) {
  const int64_t offset = t.Offset();
  if (!NamedOffset(offset) || !t.HasFourDigitYear()) {
    // In UTC, where the year has four digits there.
    if (!UTCHasFourDigitYear(t.Unix())) return 0;
    PutDateTime(p, t.Unix());
    p[19] = 'Z';
    return 20;
  }
  PutDateTime(p, t.Unix() + offset);
  const uint32_t minutes = static_cast<uint32_t>(offset < 0 ? -offset : offset) / 60;
  if (minutes < 25 * 60) return 19 + PutZone(p + 19, static_cast<int32_t>(offset));
  // Hours and minutes without a colon, the hours no more than 99.
  const uint32_t hours = minutes / 60 < 100 ? minutes / 60 : 99;
  p[19] = offset < 0 ? '-' : '+';
  Put2(p + 20, hours);
  Put2(p + 22, minutes - hours * 60);
  return 24;
}

}  // namespace rfc3339

// ---- Time's writers ----

void Time::AppendRFC3339(std::string& out) const { rfc3339::Append(out, *this); }

bool Time::FitsTwtStamp() const {
  using rfc3339::NamedOffset;
  using rfc3339::UTCHasFourDigitYear;
  return (NamedOffset(zone_.offset) && HasFourDigitYear()) || UTCHasFourDigitYear(sec_);
}

bool Time::AppendTwtStamp(std::string& out) const {
  char stamp[rfc3339::kTwtStampRoom];
  if (const size_t n = rfc3339::PutTwtStamp(*this, stamp)) {
    out.append(stamp, n);
    return true;
  }
  // No line holds the instant: the RFC 3339 form with the wider year.
  using rfc3339::NamedOffset;
  using rfc3339::UTCHasFourDigitYear;
  const int64_t offset = zone_.offset;
  const bool named = NamedOffset(offset);
  if (!named || (!HasFourDigitYear() && UTCHasFourDigitYear(sec_))) {
    In(Zone::UTC()).AppendRFC3339(out);
    return UTCHasFourDigitYear(sec_);
  }
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  if (minutes < 25 * 60) {
    AppendRFC3339(out);
  } else {
    rfc3339::AppendDateTime(out, ToCivil());
    out.push_back(offset < 0 ? '-' : '+');
    const int64_t hours = minutes / 60 < 100 ? minutes / 60 : 99;
    rfc3339::AppendDigits(out, hours, 2);
    rfc3339::AppendDigits(out, minutes - hours * 60, 2);
  }
  return HasFourDigitYear();
}

std::string Time::FormatRFC3339() const {
  std::string s;
  s.reserve(25);
  AppendRFC3339(s);
  return s;
}

std::string Time::FormatRFC3339Nano() const {
  std::string s;
  s.reserve(35);
  rfc3339::Append(s, *this, true);
  return s;
}

}  // namespace tessel
