// The canonical clock, the strict readers of timestamps and dates, calendar
// arithmetic, ages, and point-in-time visibility of record lists.
//
// Canonical timestamp text: "YYYY-MM-DDTHH:MM:SS.ffffffZ", always UTC, six
// fraction digits and a literal "Z" (27 characters; the year is zero-padded
// to four digits). Equal width and field order make text order time order.
//
// Accepted timestamp text (parse_iso), the whole text and nothing else, not
// even a final line feed:
//   DDDD-DD-DD ("T" | "t") DD:DD:DD [ "." 1-6 digits ]
//   [ "Z" | "z" | ("+" | "-") (00-23) [":"] (00-59) ]
// Without a zone the fields are UTC. The fields must exist on the calendar and
// the clock (no second 60), and the UTC result must lie in the years 1900 to
// 9999.
// Date text (parse_date): exactly DDDD-DD-DD, an existing proleptic Gregorian
// date of the years 0001 to 9999.
// Short timestamp form (parse_ir_timestamp only): a date text and "T", which
// may be followed by one line feed; it means midnight UTC.
//
// Thread-safe: utc_now serialises on one process-wide leaf lock; everything
// else is a pure function.
//
// Error codes (all InvalidValue): "invalid_as_of" (timestamp readers),
// "invalid_date" (date readers); "date_out_of_range" when arithmetic leaves
// the years 1 to 9999.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/text_arg.h"
#include "platform/value/value.h"

namespace tby::rowshape {

// A UTC instant with microsecond precision.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
// A proleptic Gregorian calendar date.
using Date = std::chrono::year_month_day;

// Year 1, January 1, midnight: stands for a missing or unreadable stamp.
inline constexpr Instant LEAST_INSTANT{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// Text, absent or some other value: the arguments of the clock functions.
using tby::TextArg;

// The canonical text of an instant.
// Throws: InvalidValue "date_out_of_range" outside the years 1 to 9999.
std::string format_canonical(Instant at);

// "YYYY-MM-DD" with the year zero-padded to four digits.
// REQUIRES: date.ok() and a year from 1 to 9999.
std::string format_date(Date date);

// Now as canonical text, later than every value returned before in this
// process: when the system clock has not moved past the last stamp (same
// microsecond, or set back) the result is the last stamp plus 1 microsecond.
std::string utc_now();

// Reads an accepted timestamp text (see the top of this file), converting an
// offset to UTC. Nothing is trimmed.
// Throws: InvalidValue "invalid_as_of" when text is not text, is empty, has
// another shape, names a date or time that does not exist, or lies outside
// the years 1900 to 9999 in UTC.
Instant parse_iso(TextArg text);

// The instant of raw, or LEAST_INSTANT when raw is not text, is empty or only
// whitespace, or parse_iso refuses it (read untrimmed). Never throws.
Instant parse_utc_dt_opt(TextArg raw);

// The canonical stamp of a write: now (utc_now) for null or empty text,
// otherwise as_of read with parse_iso and normalised to canonical UTC text
// (its value unchanged, so a future stamp stays in the future).
// Throws: InvalidValue "invalid_as_of" for another value that is not text,
// or text that parse_iso refuses (text of only spaces included).
std::string clamp_as_of(TextArg as_of = {});

// The point in time of an operation: clamp_as_of(as_of), after refusing a
// malformed non-empty as_known_at (which bounds reads only).
// Throws: InvalidValue "invalid_as_of" for either stamp.
std::string operation_now(std::string_view as_of, std::string_view as_known_at);

struct VisibleAtOptions {
  std::string_view ts_field = "created_at";  // the stamp field; created_at is the fallback
};

// The records of rows visible at the earlier of as_of and as_known_at (each a
// bound when not null and not empty text), in their order. A record's stamp is
// its ts_field, else its created_at, whichever first holds a value that is
// not absent (absent, null, empty text, zero, false, empty collection); a
// record with no stamp, with a stamp that is not text, or with one that
// parse_iso cannot read is kept; a readable stamp is kept when at or before
// the bound. With no bound every record is kept. Pass rows by std::move to
// avoid copying the records.
// Throws: InvalidValue "invalid_as_of" when a given bound cannot be read, even
// for an empty list, before any record is looked at.
std::vector<Value> visible_at(std::vector<Value> rows, TextArg as_of = "",
                              TextArg as_known_at = "", const VisibleAtOptions& opts = {});

// Reads a date text.
// Throws: InvalidValue "invalid_date" when text is not text, is not exactly
// DDDD-DD-DD, or names a date that does not exist (month 00 or 13, 30
// February, 29 February outside leap years, year 0000).
Date parse_date(TextArg text);

// Reads the short form (midnight UTC, with the text "YYYY-MM-DDT00:00:00.000000Z")
// or an accepted timestamp text (with its canonical text).
// Throws: InvalidValue "invalid_as_of" for non-text, empty text, a refused
// timestamp, or a short form before 1900; "invalid_date" for a short form
// whose date does not exist.
std::pair<Instant, std::string> parse_ir_timestamp(TextArg text);

// The date `days` days after date_str (negative moves back).
// Throws: InvalidValue "invalid_date" as parse_date; "date_out_of_range" when
// the result leaves the years 1 to 9999.
std::string add_days(TextArg date_str, std::int64_t days);

// The canonical text `hours` hours after iso_str (any accepted form).
// Throws: InvalidValue "invalid_as_of" as parse_iso; "date_out_of_range" when
// the result leaves the years 1 to 9999.
std::string add_hours(TextArg iso_str, std::int64_t hours);

// The date `months` months after date_str, its day clamped to the last day of
// the new month (2024-01-31 + 1 is 2024-02-29; 2023-01-31 + 1 is 2023-02-28).
// Throws: InvalidValue "invalid_date" as parse_date; "date_out_of_range" when
// the new year leaves 1 to 9999.
std::string add_months(TextArg date_str, std::int64_t months);

// Whole months from dob to ref_date; a month counts once its day of month is
// reached; 0 when ref_date is before dob.
// Throws: InvalidValue "invalid_date" when either is not a date text.
std::int64_t age_months(TextArg dob, TextArg ref_date);

// "infant" below 12 months (negative included), "toddler" below 36,
// "preschool" below 60, else "school_age". The text is static.
std::string_view age_band(std::int64_t months);

namespace detail {
// utc_now with the given clock reading in place of the system clock; shares
// utc_now's state. For tests of a clock that stands still or steps back.
std::string utc_now_from(Instant clock_reading);
}  // namespace detail

}  // namespace tby::rowshape
