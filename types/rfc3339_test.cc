/*
 * Checks the timestamp readers and writers in two ways: tables pair hand-written inputs with exact
 * expected results, and a long sweep compares the writers byte for byte with a plain second set
 * built on Time::ToCivil. Stamps that a line can hold are passed on to ReadsBackAs, so the writer
 * and the scanner also check each other. The tests share no state, and the random part has a fixed
 * seed, so a failure comes back on the next run.
 */
#include "types/rfc3339.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessel {
namespace {

// An accepted row is written out again with FormatRFC3339Nano, so the table shows what Parse
// normalises: lower-case t and z come back as capitals, and a tenth fraction digit is cut, not
// rounded.
TEST(RFC3339, ParseTakesOnlyTheStrictForm) {
  const struct {
    std::string in;
    const char* want;  // FormatRFC3339Nano of the result; null: refused
    // Seconds east of UTC, so "-09:30" is -(9 * 3600 + 1800) = -34200. Not looked at in refused
    // rows.
    int32_t offset;
  } cases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z", 0},
      {"2024-05-01t09:30:00z", "2024-05-01T09:30:00Z", 0},
      {"2024-05-01T09:30:00.5+02:00", "2024-05-01T09:30:00.5+02:00", 7200},
      {"2024-05-01T09:30:00.1234567891-09:30", "2024-05-01T09:30:00.123456789-09:30", -(9 * 3600 + 1800)},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 0},
      {"1900-02-29T00:00:00Z", nullptr, 0},
      {"2023-02-29T00:00:00Z", nullptr, 0},
      {"2024-04-31T00:00:00Z", nullptr, 0},
      {"2024-13-01T00:00:00Z", nullptr, 0},
      {"2024-00-01T00:00:00Z", nullptr, 0},
      {"2024-05-00T00:00:00Z", nullptr, 0},
      {"2024-05-01T24:00:00Z", nullptr, 0},
      {"2024-05-01T09:60:00Z", nullptr, 0},
      {"2024-05-01T09:30:60Z", nullptr, 0},
      {"2024-05-01T9:30:00Z", nullptr, 0},
      {"2024-05-01T09:30Z", nullptr, 0},
      {"2024-05-01 09:30:00Z", nullptr, 0},
      {"2024-05-01T09:30:00", nullptr, 0},
      {"2024-05-01T09:30:00.Z", nullptr, 0},
      {"2024-05-01T09:30:00+0200", nullptr, 0},
      {"2024-05-01T09:30:00+24:00", nullptr, 0},
      {"2024-05-01T09:30:00+02:60", nullptr, 0},
      {"2024-05-01T09:30:00Zx", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t;
    // Has to be an ASSERT: Parse assigns its result only on success, so the checks below would
    // otherwise look at a default Time.
    ASSERT_EQ(rfc3339::Parse(c.in, t), c.want != nullptr);
    if (!c.want) continue;
    EXPECT_EQ(t.FormatRFC3339Nano(), c.want);
    EXPECT_EQ(t.Offset(), c.offset);
  }
}

// The rows vary what a line may leave out (seconds, fraction, zone) and how an offset is grouped.
// Runs of digits are taken whole, so "093" fails as an hour and is not read as 09 with a stray 3.
TEST(RFC3339, ScanTwtStampRest) {
  const struct {
    std::string in;  // what follows "2024-"
    bool ok;
    // Bytes before the tab, not the size of the input: "05-01T9:30" gives 10, and the "msg" after
    // the first row's tab is not counted.
    size_t len;
    const char* want;  // FormatRFC3339Nano
    const char* zone;
    bool zulu;
  } cases[] = {
      {"05-01T09:30:00Z\tmsg", true, 15, "2024-05-01T09:30:00Z", "UTC", true},
      {"05-01T9:30\t", true, 10, "2024-05-01T09:30:00Z", "UTC", false},
      {"05-01T09:30:00.25+0130\t", true, 22, "2024-05-01T09:30:00.25+01:30", "UTC+0130", false},
      {"05-01T09:30:00-02:30\t", true, 20, "2024-05-01T09:30:00-02:30", "UTC-0230", false},
      {"05-01T09:30+05\t", true, 14, "2024-05-01T09:30:00+05:00", "UTC+0500", false},
      {"05-01T09:30+2700\t", true, 16, "2024-05-01T09:30:00+27:00", "UTC+2700", false},
      {"05-01T09:30:00.123456789Z\t", true, 25, "2024-05-01T09:30:00.123456789Z", "UTC", true},
      {"05-01T09:30:00.1234567890Z\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30:00Z", false, 0, nullptr, nullptr, false},   // no tab
      {"05-01T09:30:00Z \t", false, 0, nullptr, nullptr, false},
      {"5-01T09:30\t", false, 0, nullptr, nullptr, false},
      {"05-01T093:30\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30:0\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30+5\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30+12345\t", false, 0, nullptr, nullptr, false},
      {"05-01 09:30\t", false, 0, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Fresh for each row, because the scan leaves alone the fields that the text omits: seconds
    // and fraction must still be 0 and the zone UTC from the defaults.
    rfc3339::Fields f;
    size_t len = 0;
    ASSERT_EQ(rfc3339::ScanTwtStampRest(c.in.data(), c.in.size(), len, f), c.ok);
    if (!c.ok) continue;
    // The scan starts after the year and never sets it, so it must be filled in before Instant is
    // called.
    f.year = 2024;
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(f.Instant().FormatRFC3339Nano(), c.want);
    // The formatted text shows only the offset, so the name is checked apart. The group in "+0130"
    // is 130, which is 25 or more and splits into 1 hour and 30 minutes, giving "UTC+0130".
    EXPECT_EQ(f.zone.name, c.zone);
    // Tells a written "Z" from a missing zone; both give the same UTC instant.
    EXPECT_EQ(f.zulu, c.zulu);
  }
  int64_t year = 0;
  // ScanYear reads four bytes without a length, so the caller must have them. On failure the
  // output holds the digits met so far (20 for "20x4") and must not be used.
  EXPECT_TRUE(rfc3339::ScanYear("0042", year));
  EXPECT_EQ(year, 42);
  EXPECT_FALSE(rfc3339::ScanYear("20x4", year));
}

// The form a twt line writes must read back as the same instant; where the
// offset has no such form, the instant is written in UTC; where the year
// has none, the writer is told.
TEST(RFC3339, TwtStampsReadBack) {
  const int64_t may1 = 1714555800;  // 2024-05-01T09:30:00Z
  const struct {
    const char* name;
    Time t;
    // Also filled in where ok is false: AppendTwtStamp still appends readable text with the wider
    // year and reports the problem only through its result.
    const char* want;
    bool ok;
  } cases[] = {
      {"UTC", Time::FromUnix(may1, 0), "2024-05-01T09:30:00Z", true},
      {"fraction dropped", Time::FromUnix(may1, 999999999), "2024-05-01T09:30:00Z", true},
      {"whole minutes", Time::FromUnix(may1, 0, Zone{"", -(5 * 3600 + 1800)}), "2024-05-01T04:00:00-05:30", true},
      {"24:59", Time::FromUnix(may1, 0, Zone{"", 24 * 3600 + 59 * 60}), "2024-05-02T10:29:00+24:59", true},
      {"25 hours, no colon", Time::FromUnix(may1, 0, Zone{"", 25 * 3600}), "2024-05-02T10:30:00+2500", true},
      {"99 hours 99 minutes", Time::FromUnix(may1, 0, Zone{"", -(99 * 3600 + 99 * 60)}), "2024-04-27T04:51:00-9999",
       true},
      {"37 seconds", Time::FromUnix(may1, 0, Zone{"", 37}), "2024-05-01T09:30:00Z", true},
      {"an hour and a second", Time::FromUnix(may1, 0, Zone{"X", -3601}), "2024-05-01T09:30:00Z", true},
      {"past 99 hours 99 minutes", Time::FromUnix(may1, 0, Zone{"", 99 * 3600 + 100 * 60}), "2024-05-01T09:30:00Z",
       true},
      {"widest offset", Time::FromUnix(may1, 0, Zone{"", INT32_MIN}), "2024-05-01T09:30:00Z", true},
      {"year 0", Time::FromCivil(0, 1, 1, 0, 0, 0, 0, Zone{"", 14 * 3600}), "0000-01-01T00:00:00+14:00", true},
      {"year 9999", Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, Zone{"", -14 * 3600}), "9999-12-31T23:59:59-14:00",
       true},
      {"year 10000 in its offset, 9999 in UTC", Time::FromUnix(Time::kYear10000Unix - 3600, 0, Zone{"", 7200}),
       "9999-12-31T23:00:00Z", true},
      {"year -1 in UTC, 0 in its offset", Time::FromUnix(Time::kYear0Unix - 3600, 0, Zone{"", 7200}),
       "0000-01-01T01:00:00+02:00", true},
      {"year 10000", Time::FromUnix(Time::kYear10000Unix, 0), "10000-01-01T00:00:00Z", false},
      {"year 10000 in UTC and in its offset", Time::FromUnix(Time::kYear10000Unix, 0, Zone{"", 3600}),
       "10000-01-01T01:00:00+01:00", false},
      {"year -1", Time::FromUnix(Time::kYear0Unix - 1, 0), "-0001-12-31T23:59:59Z", false},
      {"largest microsecond count", Time::FromUnixMicro(INT64_MAX), "294247-01-10T04:00:54Z", false},
      {"smallest microsecond count", Time::FromUnixMicro(INT64_MIN), "-290308-12-21T19:59:05Z", false},
      {"year 9999 whose UTC is 10000", Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, Zone{"", -37}),
       "10000-01-01T00:00:36Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading "x" shows that the writer appends and leaves the existing contents alone.
    std::string out = "x";
    EXPECT_EQ(c.t.AppendTwtStamp(out), c.ok);
    EXPECT_EQ(c.t.FitsTwtStamp(), c.ok);
    EXPECT_EQ(out, std::string("x") + c.want);
    // A wide year must also be refused on reading: in "10000-01-01..." and "-0001-12-31..." the
    // fifth character is a digit, not the "-" that must follow a four-digit year.
    EXPECT_EQ(rfc3339::ReadsBackAs(out.substr(1), c.t), c.ok);
  }
}

// The writers as they were first made, field by field from the calendar of
// Time::ToCivil: the fixed-width writers must give the same bytes.
namespace reference {

// Width is a minimum and leaves out the sign: -1 at width 4 gives "-0001", and 10000 keeps all
// five digits. The magnitude is taken in unsigned arithmetic, so negating INT64_MIN cannot
// overflow.
void Digits(std::string& out, int64_t v, int width) {
  const std::string d = std::to_string(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(d.size()); i < width; ++i) out.push_back('0');
  out += d;
}

void DateTime(std::string& out, const Civil& c) {
  Digits(out, c.year, 4);
  out.push_back('-');
  Digits(out, c.month, 2);
  out.push_back('-');
  Digits(out, c.day, 2);
  out.push_back('T');
  Digits(out, c.hour, 2);
  out.push_back(':');
  Digits(out, c.minute, 2);
  out.push_back(':');
  Digits(out, c.second, 2);
}

// Within this namespace the function hides the type of the same name, which is why TwtStamp below
// spells out tessel::Zone.
void Zone(std::string& out, int32_t offset) {
  // Only an offset of exactly zero is "Z"; 37 seconds comes out as "+00:00".
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // Widened before negating, since INT32_MIN has no positive int32_t. Its hours then need six
  // digits: "-596523:14".
  const int64_t a = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  Digits(out, a / 3600, 2);
  out.push_back(':');
  Digits(out, a / 60 % 60, 2);
}

std::string RFC3339(const Time& t, bool nanos) {
  std::string out;
  DateTime(out, t.ToCivil());
  if (nanos && t.Nanosecond() != 0) {
    std::string frac = std::to_string(t.Nanosecond());
    // to_string loses the leading zeros: 5000000 ns must become "005000000" before trimming, to
    // end as ".005" and not ".5". The trimming loop stops because the value is not zero here.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  Zone(out, t.Offset());
  return out;
}

std::string TwtStamp(const Time& t) {
  const int64_t offset = t.Offset();
  constexpr int64_t kWidest = (99 * 60 + 99) * 60;
  const bool named = offset % 60 == 0 && offset >= -kWidest && offset <= kWidest;
  const bool utcFour = t.Unix() >= Time::kYear0Unix && t.Unix() < Time::kYear10000Unix;
  // UTC is used when the offset cannot be written, or when only UTC has a four-digit year. One
  // hour before the year 10000 at +02:00 is already 10000 locally, so it is written as
  // 9999-12-31T23:00:00Z. If neither year fits, a writable offset is kept.
  if (!named || (!t.HasFourDigitYear() && utcFour)) return RFC3339(t.In(tessel::Zone::UTC()), false);
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  // From 25 hours on the colon form would not read back: SplitOffset takes the 25 of "+25:00" as 0
  // hours and 25 minutes, and the ":00" then makes the offset zero. "+2500" splits into 25 and 0.
  if (minutes < 25 * 60) return RFC3339(t, false);
  std::string out;
  DateTime(out, t.ToCivil());
  out.push_back(offset < 0 ? '-' : '+');
  // Two digits is all the hours get, so the rest moves to the minutes: 100 hours is 6000 minutes,
  // written as 99 and 60, and the widest offset, 6039 minutes, as 99 and 99.
  const int64_t hours = minutes / 60 < 100 ? minutes / 60 : 99;
  Digits(out, hours, 2);
  Digits(out, minutes - hours * 60, 2);
  return out;
}

}  // namespace reference

// Every writer of timestamps against the reference, over the ends of the
// four-digit years and past them, leap days and the turns of centuries,
// offsets of every form a line writes (and those it cannot), fractions,
// and a spread of random instants. A form that a line can hold reads back.
TEST(RFC3339, WritersMatchTheCalendarEverywhere) {
  // Neighbours on both sides of each switch in form: 24:59 and 25 hours, 6039 and 6040 minutes,
  // just under and exactly 100 hours. The last four are not whole minutes or are at the ends of
  // int32_t.
  const int32_t offsets[] = {0,
                             60,
                             -60,
                             3600,
                             -3600,
                             5 * 3600 + 45 * 60,
                             -(9 * 3600 + 30 * 60),
                             14 * 3600,
                             -14 * 3600,
                             24 * 3600 + 59 * 60,
                             -(24 * 3600 + 59 * 60),
                             25 * 3600,
                             -25 * 3600,
                             (99 * 60 + 99) * 60,
                             -(99 * 60 + 99) * 60,
                             (99 * 60 + 100) * 60,
                             99 * 3600 + 59 * 60 + 59,
                             100 * 3600,
                             -100 * 3600,
                             37,
                             -3601,
                             INT32_MAX,
                             INT32_MIN};
  std::vector<int64_t> instants;
  // Around midnight at the turn of chosen years, and at leap days.
  for (int64_t year : {-1, 0, 1, 3, 4, 99, 100, 101, 399, 400, 401, 1582, 1899, 1900, 1969, 1970, 1999, 2000,
                       2001, 2024, 2100, 2400, 9998, 9999, 10000, 10001}) {
    // The fixed-width writer counts its years from 1 March, so the end of February matters as much
    // as the end of December.
    for (int64_t month : {1, 2, 3, 12}) {
      for (int64_t day : {1, 28, 29, 30, 31}) {
        // Days a month lacks are carried by FromCivil, not refused: 30 February 2001 becomes 2
        // March. Repeated instants do no harm.
        const int64_t midnight = Time::FromCivil(year, month, day, 0, 0, 0, 0, Zone::UTC()).Unix();
        for (int64_t d : {-86400 * 2, -86399, -3601, -1, 0, 1, 59, 3599, 86399, 86400})
          instants.push_back(midnight + d);
      }
    }
  }
  // Steps of 997 seconds vary the hour, minute and second together, and reach about 55 hours to
  // each side, so many offsets put the local year and the UTC year on different sides of the
  // boundary.
  for (int64_t ends : {Time::kYear0Unix, Time::kYear10000Unix, int64_t{0}, Time::kZeroUnix}) {
    for (int64_t d = -200000; d <= 200000; d += 997) instants.push_back(ends + d);
  }
  // Far beyond them, as decoders may give.
  for (int64_t far : {INT64_MAX / 1000000, INT64_MIN / 1000000, INT64_MAX / 1000, INT64_MIN / 1000})
    instants.push_back(far);
  // Random instants over the four-digit years and a few years beyond.
  const size_t listed = instants.size();
  // The standard fixes this engine's output for a given seed. Taking remainders keeps the values
  // the same across libraries, which the standard distributions do not promise.
  std::mt19937_64 rng(20240501);
  // Reaches about three years past both ends, so that negative and five-digit years turn up among
  // the random instants too.
  const int64_t lo = Time::kYear0Unix - 3 * 31556952, hi = Time::kYear10000Unix + 3 * 31556952;
  for (int k = 0; k < 20000; ++k) instants.push_back(lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo)));

  size_t checked = 0;
  for (size_t k = 0; k < instants.size(); ++k) {
    // Every seventh instant has whole seconds, to cover the form without a fraction. The draws
    // here and in the skip below share one generator, so reordering them changes the data that is
    // tested.
    const int32_t nanos = static_cast<int32_t>(k % 7 == 0 ? 0 : rng() % 1000000000);
    for (int32_t offset : offsets) {
      // Every offset at every listed instant; a few at the random ones.
      if (k >= listed && rng() % 8 != 0) continue;
      const Time t = Time::FromUnix(instants[k], nanos, Zone{"", offset});
      const std::string want = reference::TwtStamp(t);
      std::string got = "x";
      const bool fits = t.AppendTwtStamp(got);
      ASSERT_EQ(got, "x" + want) << instants[k] << " at " << offset;
      ASSERT_EQ(fits, t.FitsTwtStamp()) << want;
      char put[rfc3339::kTwtStampRoom];
      const size_t n = rfc3339::PutTwtStamp(t, put);
      // PutTwtStamp returns 0 for an instant that no line can hold, which makes the string empty
      // and leaves the unset buffer unread. AppendTwtStamp has text even then, hence the different
      // expectation.
      ASSERT_EQ(std::string(put, n), fits ? want : "") << want;
      if (fits) {
        ASSERT_TRUE(rfc3339::ReadsBackAs(want, t)) << want;
      }
      ASSERT_EQ(t.FormatRFC3339(), reference::RFC3339(t, false)) << instants[k] << " at " << offset;
      ASSERT_EQ(t.FormatRFC3339Nano(), reference::RFC3339(t, true)) << instants[k] << " at " << offset;
      ++checked;
    }
  }
  // Guards against a sweep that skips nearly everything: the listed instants alone meet all 23
  // offsets, while the random ones meet about one in eight.
  EXPECT_GT(checked, instants.size());
}

// The instant carries 0.7 seconds that no row repeats, since the comparison is by whole seconds. A
// missing zone reads as UTC, and 33:30 on 30 April carries to 09:30 on 1 May.
TEST(RFC3339, ReadsBackAs) {
  const Time t = Time::FromUnix(1714555800, 700000000);  // 2024-05-01T09:30:00.7Z
  const struct {
    std::string stamp;
    bool want;
  } cases[] = {
      {"2024-05-01T09:30:00Z", true},
      {"2024-05-01T09:30Z", true},
      {"2024-05-01T11:30:00+02:00", true},
      {"2024-05-01T9:30:00.5Z", true},  // the same second
      {"2024-04-30T33:30:00Z", true},   // carried, but read back alike
      {"2024-05-01T09:30:01Z", false},
      {"2024-05-01T09:30:00", true},
      {"2024-05-01T09:30:00Z ", false},
      {"2024-05-01T09:30:00Z\t", false},
      {"2024-05-01 09:30:00Z", false},
      {"x", false},
      {"", false},
      {"2024-05-01T09:30:00.000000000000000000000000000000Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    // The scan must also use up the whole stamp. With a tab of its own at the end it stops one
    // byte early, at 15 of 16, and is refused.
    EXPECT_EQ(rfc3339::ReadsBackAs(c.stamp, t), c.want);
  }
  // The same instant, but a year that carries past 9999: refused on reading.
  EXPECT_FALSE(rfc3339::ReadsBackAs("9999-12-31T24:00:00Z", Time::FromUnix(Time::kYear10000Unix, 0)));
}

// The quick answer for years far from either end agrees with the instant's
// calendar, however far the fields carry: a line can write an instant
// whose year has four digits in the timestamp's offset or in UTC.
TEST(RFC3339, FieldsThatFitATwtStamp) {
  // Both ranges straddle the limits of the quick answer, 1 and 9990, so the shortcut and the full
  // calendar are each exercised near the switch.
  std::vector<int64_t> years;
  for (int64_t y = 0; y <= 12; ++y) years.push_back(y);
  for (int64_t y = 9985; y <= 9999; ++y) years.push_back(y);
  // Judges the calendar year directly instead of repeating the limits used by the code under test.
  const auto fourDigits = [](int64_t y) { return y >= 0 && y <= 9999; };
  for (int64_t y : years)
    for (int64_t month : {0, 1, 12, 13, 99})
      for (int64_t day : {0, 1, 31, 99})
        for (int64_t clock : {0, 23, 99})
          for (const Zone& zone : {Zone::UTC(), rfc3339::OffsetZone(true, 99, 99), rfc3339::OffsetZone(false, 2, 0)}) {
            rfc3339::Fields f;
            f.year = y;
            f.month = month;
            f.day = day;
            f.hour = f.minute = f.second = clock;
            f.zone = zone;
            const Time t = f.Instant();
            SCOPED_TRACE(std::to_string(y) + "-" + std::to_string(month) + "-" + std::to_string(day) + " " +
                         std::to_string(clock) + " " + zone.name);
            // The zones are all whole minutes that a line can write, so the year alone decides.
            // Month 0 of year 0 falls in year -1 and must go through the calendar, while month 99
            // adds about eight years, so 9990 stays below 10000.
            EXPECT_EQ(rfc3339::FitsTwtStamp(f),
                      fourDigits(t.ToCivil().year) || fourDigits(t.In(Zone::UTC()).ToCivil().year));
          }
}

}  // namespace
}  // namespace tessel
