#pragma once
// Time texts: the clock in Unix seconds and as UTC text, the reading of a timestamp,
// and the RFC 3339 date-time check. One field reader serves both readings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qfh {

std::string now_utc_text();
std::uint64_t now_unix_secs();
// Whole milliseconds since a reading of the steady clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Unix seconds of a clock reading; 0 for a time before 1970.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);
// "YYYY-MM-DDTHH:MM:SS.000Z" for the given Unix seconds.
std::string utc_text_from_unix(std::uint64_t secs);

// Unix seconds of "YYYY-MM-DD?HH:MM:SS..." once Unicode white space is trimmed at both
// ends. The fields are read by byte position (separators and the tail are not
// examined); each is digits after an optional "+" ("-" too for the year). Month 1 to
// 12, day 1 to 31 (a day past the month's end runs into the next); nullopt for a
// time before 1970 or any other text.
std::optional<std::uint64_t> parse_utc_timestamp(std::string_view text);
// The same reading of the text as it stands, nothing trimmed.
std::optional<std::uint64_t> parse_utc_timestamp_untrimmed(std::string_view text);

// A date-time in RFC 3339 form: "2030-01-02T03:04:05Z", with optional fraction and
// a "Z" or "+hh:mm" / "-hh:mm" offset; "T" and "Z" in either letter case.
bool rfc3339_time_text(std::string_view text);

}  // namespace qfh
