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
  AppendDateTime(out, t.ToCivil());
  if (nanos && t.Nanosecond() != 0) {
    char frac[9];
    int32_t v = t.Nanosecond();
    for (int k = 8; k >= 0; --k, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  AppendZone(out, t.Offset());
}

}  // namespace rfc3339

// ---- Time's writers ----

void Time::AppendRFC3339(std::string& out) const { rfc3339::Append(out, *this); }

namespace {

// Whether a twt line names `offset` (seconds east of UTC): a whole number
// of minutes, up to the hours group 9999, 99 hours and 99 minutes.
bool NamedOffset(int64_t offset) {
  constexpr int64_t kWidest = (99 * 60 + 99) * 60;
  return offset % 60 == 0 && offset >= -kWidest && offset <= kWidest;
}

bool UTCHasFourDigitYear(int64_t unix) { return unix >= Time::kYear0Unix && unix < Time::kYear10000Unix; }

}  // namespace

bool Time::FitsTwtStamp() const {
  return (NamedOffset(zone_.offset) && HasFourDigitYear()) || UTCHasFourDigitYear(sec_);
}

bool Time::AppendTwtStamp(std::string& out) const {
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
