/*
 * Converts between Unix seconds and UTC text, and checks the form of timestamps. Both readers take
 * their fields by byte position from read_date_time but differ in strictness: parse_utc_timestamp
 * lets fields carry signs and does not look at separators or the tail, while rfc3339_time_text
 * checks separators, ranges, fraction and offset. Formatting splits the seconds into whole days,
 * which civil_from_days turns into a date, and the time within the day.
 */
#include "base/time_text.h"

#include <cstdio>

#include "base/text.h"

namespace qfh {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run past the
// month's end into the next (31 February is 3 March).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // The calendar type gets the first of the month, a date that exists in each month, and the day
  // is added as a plain count. The year was read from four bytes, well within the range of
  // std::chrono::year.
  const sys_days first{std::chrono::year(static_cast<int>(year)) / std::chrono::month(month) / 1};
  return first.time_since_epoch().count() + static_cast<std::int64_t>(day) - 1;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The calendar repeats every 400 years (146,097 days), so any day count converts
// within one cycle and the whole cycles are added back as years.
CivilDate civil_from_days(std::uint64_t days) {
  using namespace std::chrono;
  constexpr std::uint64_t kDaysPer400Years = 146097;
  // Day 146,097 leaves remainder 0 and one whole cycle, so it becomes 1970 + 400, 1 January 2370.
  // Reducing first also keeps huge day counts within the range of std::chrono::year.
  const year_month_day date{sys_days{std::chrono::days(static_cast<std::int64_t>(days % kDaysPer400Years))}};
  return {static_cast<std::int64_t>(static_cast<int>(date.year())) +
              static_cast<std::int64_t>(days / kDaysPer400Years) * 400,
          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when 400 divides them: 2000 is one, 1900 is not. The month
  // indexes the table, so it must already be 1 to 12, as read_date_time ensures.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Which sign a field may start with.
enum class Sign { kNone, kPlus, kPlusOrMinus };

// A field of fixed width as a decimal number: the sign `sign` allows, then at least
// one digit, nothing else.
std::optional<std::int64_t> read_field(std::string_view field, Sign sign) {
  bool negative = false;
  if (!field.empty() && sign != Sign::kNone &&
      (field[0] == '+' || (sign == Sign::kPlusOrMinus && field[0] == '-'))) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  // Catches a lone sign as well as an empty field. A sign uses up part of the width, so "+5" fills
  // a two-byte field and reads as 5.
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : field) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

struct DateTimeFields {
  std::int64_t year, month, day, hour, minute, second;
};

// The six fields of "YYYY-MM-DD?HH:MM:SS" by byte position, the separators and the
// tail not examined; month 1 to 12, day 1 to 31. `digits_only`: no field takes a sign.
std::optional<DateTimeFields> read_date_time(std::string_view text, bool digits_only) {
  // Nineteen bytes reach the end of the seconds, so the positions below are in range.
  if (text.size() < 19) return std::nullopt;
  const Sign sign = digits_only ? Sign::kNone : Sign::kPlus;
  const auto year = read_field(text.substr(0, 4), digits_only ? Sign::kNone : Sign::kPlusOrMinus);
  const auto month = read_field(text.substr(5, 2), sign);
  const auto day = read_field(text.substr(8, 2), sign);
  const auto hour = read_field(text.substr(11, 2), sign);
  const auto minute = read_field(text.substr(14, 2), sign);
  const auto second = read_field(text.substr(17, 2), sign);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Hour, minute and second are not bounded here: rfc3339_time_text does that itself, while
  // parse_utc_timestamp_untrimmed adds them up as they are, so 24:00:00 gives the next day's
  // midnight.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return DateTimeFields{*year, *month, *day, *hour, *minute, *second};
}

// Two digits at `pos`, nothing else.
std::optional<std::int64_t> two_digits_at(std::string_view text, std::size_t pos) {
  if (pos + 2 > text.size()) return std::nullopt;
  return read_field(text.substr(pos, 2), Sign::kNone);
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  // The steady clock never runs backwards, so the difference is not negative for a `start` taken
  // earlier.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // A time before 1970 becomes 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_unix_secs() {
  return unix_secs_at(std::chrono::system_clock::now());
}

std::string now_utc_text() {
  return utc_text_from_unix(now_unix_secs());
}

std::string utc_text_from_unix(std::uint64_t secs) {
  // 90061 seconds are one day and 3661 seconds, written as 1970-01-02T01:01:01.000Z. The
  // milliseconds are fixed because the input is whole seconds.
  const std::uint64_t in_day = secs % 86400;
  const CivilDate date = civil_from_days(secs / 86400);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<long long>(date.year),
                date.month, date.day, static_cast<unsigned>(in_day / 3600),
                static_cast<unsigned>(in_day % 3600 / 60), static_cast<unsigned>(in_day % 60));
  return text;
}

std::optional<std::uint64_t> parse_utc_timestamp_untrimmed(std::string_view text) {
  const auto fields = read_date_time(text, false);
  if (!fields) return std::nullopt;
  const std::int64_t days =
      days_from_civil(fields->year, static_cast<unsigned>(fields->month), static_cast<unsigned>(fields->day));
  // The unsigned result has no room for dates before 1970. The casts below keep their values
  // because the time fields accept no minus sign.
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(fields->hour) * 3600 +
         static_cast<std::uint64_t>(fields->minute) * 60 + static_cast<std::uint64_t>(fields->second);
}

std::optional<std::uint64_t> parse_utc_timestamp(std::string_view text) {
  return parse_utc_timestamp_untrimmed(trim_unicode(text));
}

bool rfc3339_time_text(std::string_view t) {
  // Twenty bytes are the shortest form, nineteen for date and time and one for "Z"; testing the
  // size first keeps the indexes in range.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':')
    return false;
  const auto f = read_date_time(t, true);
  if (!f || f->day > days_in_month(f->year, f->month)) return false;
  // Second 60 is let through for leap seconds, whatever the hour and minute.
  if (f->hour > 23 || f->minute > 59 || f->second > 60) return false;
  std::size_t i = 19;
  if (t[i] == '.') {
    const std::size_t first = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A point needs at least one digit after it, and a zone has to follow the digits; this also
    // keeps t[i] below in range.
    if (i == first || i == t.size()) return false;
  }
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
  if (t[i] != '+' && t[i] != '-') return false;
  // A numeric offset is exactly six bytes, such as "+05:30", and must end the text. The size test
  // comes first so that t[i + 3] exists.
  if (i + 6 != t.size() || t[i + 3] != ':') return false;
  const auto hours = two_digits_at(t, i + 1);
  const auto minutes = two_digits_at(t, i + 4);
  return hours && minutes && *hours <= 23 && *minutes <= 59;
}

}  // namespace qfh
