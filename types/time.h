// Instants with a fixed zone: what a twt's timestamp denotes.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// A fixed zone: a name (possibly empty) and an offset in seconds east of UTC.
// There are no daylight-saving rules: the offset holds at every instant.
struct Zone {
  std::string name = "UTC";
  int32_t offset = 0;

  static Zone UTC() { return Zone{}; }
  friend bool operator==(const Zone&, const Zone&) = default;
};

// Civil (calendar and clock) fields of an instant in its zone.
struct Civil {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
};

// Time is an instant (seconds and nanoseconds since the Unix epoch, UTC)
// together with the zone it is expressed in. The default value is the zero
// instant, 0001-01-01T00:00:00 UTC.
class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;

  // FromCivil builds the instant that the given fields denote in `zone`.
  // Fields are not range-checked: out-of-range values carry into the next
  // larger unit (month 13 is January of the next year, day 0 the last day of
  // the month before, hour 24 midnight of the next day).
  static Time FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second, int64_t nanosecond, Zone zone);
  static Time FromUnix(int64_t sec, int64_t nsec, Zone zone = Zone::UTC());
  static Time FromUnixMilli(int64_t ms, Zone zone = Zone::UTC());
  static Time FromUnixMicro(int64_t us, Zone zone = Zone::UTC());
  static Time Now();

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Milliseconds and microseconds since the epoch, rounded towards the past;
  // instants beyond what 64 bits of those units hold saturate at the ends.
  int64_t UnixMilli() const { return Scaled(1000, nsec_ / 1000000); }
  int64_t UnixMicro() const { return Scaled(1000000, nsec_ / 1000); }

  const Zone& zone() const { return zone_; }
  int32_t Offset() const { return zone_.offset; }
  const std::string& ZoneName() const { return zone_.name; }
  // The same instant expressed in another zone.
  Time In(Zone zone) const { return FromUnix(sec_, nsec_, std::move(zone)); }

  // The calendar fields of this instant in its own zone.
  Civil ToCivil() const;

  // True for the zero instant 0001-01-01T00:00:00 UTC (in any zone).
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // RFC 3339 with whole seconds: 2006-01-02T15:04:05Z or ...+01:00.
  std::string FormatRFC3339() const;
  // RFC 3339 with a fraction of up to nine digits, trailing zeros dropped
  // (no fraction at all for whole seconds).
  std::string FormatRFC3339Nano() const;
  // Appends the whole-seconds form to `out` (no temporary string).
  void AppendRFC3339(std::string& out) const;
  // The whole-seconds form as a twt line writes it, which the text reader
  // reads back as this instant: RFC 3339, except that an offset of 25
  // hours or more goes without its colon ("+2700", and "+99MM" for 99
  // hours and MM minutes past 99:59), since the reader takes an hours group
  // of 25 or more as hours and minutes. The instant is written in UTC ("Z",
  // the clock in UTC) where its offset has no such form (not a whole
  // number of minutes, or wider than 99 hours 99 minutes) or its year in
  // that offset has no four digits: the instant stays, the offset is lost.
  // Returns FitsTwtStamp(); when false, the RFC 3339 form with the wider
  // year is appended all the same.
  bool AppendTwtStamp(std::string& out) const;
  // Whether a twt line can write this instant: its year in its own offset
  // (one a line names) or in UTC lies within 0000 to 9999.
  bool FitsTwtStamp() const;

  // Whether the calendar year of this instant in its own zone lies within
  // 0000 to 9999, the years a four-digit field names.
  bool HasFourDigitYear() const;
  // The first instant of the year 0000 and of the year 10000, in UTC.
  static constexpr int64_t kYear0Unix = -62167219200;
  static constexpr int64_t kYear10000Unix = 253402300800;

  // Instants compare by the point in time alone, whatever their zones.
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  int64_t Scaled(int64_t per_second, int64_t fraction) const {
    // Before the epoch, borrow one second so that the product stays in
    // range wherever the sum does.
    int64_t sec = sec_, v = 0;
    if (sec < 0 && fraction > 0) {
      sec += 1;
      fraction -= per_second;
    }
    if (__builtin_mul_overflow(sec, per_second, &v) || __builtin_add_overflow(v, fraction, &v))
      return sec_ < 0 ? INT64_MIN : INT64_MAX;
    return v;
  }

  // The nanoseconds sit in the zone's tail padding: a post holds a Time in
  // its timestamp, and 8 bytes fewer per post add up over a registry.
  int64_t sec_ = kZeroUnix;
  [[no_unique_address]] Zone zone_;
  int32_t nsec_ = 0;
};

}  // namespace tessel
