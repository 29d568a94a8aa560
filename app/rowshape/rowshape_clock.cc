#include "app/rowshape/rowshape_clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::rowshape {

using namespace std::chrono;

namespace {

// Leaf lock: nothing else is locked while it is held.
std::mutex g_ts_lock;
// guarded by g_ts_lock: the last text utc_now returned; empty at load.
std::string g_last_ts;

constexpr int kMinIsoYear = 1900;
constexpr int kMaxYear = 9999;

[[noreturn]] void fail_as_of() { throw InvalidValue("invalid_as_of"); }
[[noreturn]] void fail_date() { throw InvalidValue("invalid_date"); }
[[noreturn]] void fail_range() { throw InvalidValue("date_out_of_range"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of n ASCII digits at s[pos], or -1 when any is not a digit.
int digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct DateFields {
  int year, month, day;
};

// The date shape DDDD-DD-DD at the start of s, without range checks.
std::optional<DateFields> date_shape(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = digits_at(s, 0, 4), m = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  return DateFields{y, m, d};
}

std::optional<Date> existing_date(const DateFields& f) {
  Date date{year{f.year}, month{static_cast<unsigned>(f.month)},
            day{static_cast<unsigned>(f.day)}};
  if (f.year < 1 || !date.ok()) return std::nullopt;
  return date;
}

int year_of(Instant at) { return static_cast<int>(Date{floor<days>(at)}.year()); }

bool in_year_range(Instant at, int lo, int hi) {
  int y = year_of(at);
  return y >= lo && y <= hi;
}

// The short form: date shape, "T", then the end or one final line feed.
bool is_short_form(std::string_view s) {
  if (!date_shape(s)) return false;
  if (s.size() == 11) return s[10] == 'T';
  return s.size() == 12 && s[10] == 'T' && s[11] == '\n';
}

}  // namespace

std::string format_canonical(Instant at) {
  if (!in_year_range(at, 1, kMaxYear)) fail_range();
  auto day_start = floor<days>(at);
  Date date{day_start};
  hh_mm_ss<microseconds> tod{at - day_start};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string format_date(Date date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

namespace detail {

std::string utc_now_from(Instant clock_reading) {
  std::lock_guard<std::mutex> lock(g_ts_lock);
  std::string ts = format_canonical(clock_reading);
  if (ts <= g_last_ts) ts = format_canonical(parse_iso(g_last_ts) + microseconds{1});
  g_last_ts = ts;
  return ts;
}

}  // namespace detail

std::string utc_now() {
  return detail::utc_now_from(floor<microseconds>(system_clock::now()));
}

Instant parse_iso(TextArg arg) {
  if (!arg.is_text()) fail_as_of();
  std::string_view s = arg.text();
  auto date_f = date_shape(s);
  if (!date_f || s.size() < 19 || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    fail_as_of();
  }
  int hh = digits_at(s, 11, 2), mi = digits_at(s, 14, 2), ss = digits_at(s, 17, 2);
  if (hh < 0 || mi < 0 || ss < 0) fail_as_of();

  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    while (pos + 1 + n < s.size() && is_digit(s[pos + 1 + n])) ++n;
    if (n < 1 || n > 6) fail_as_of();
    micros = digits_at(s, pos + 1, n);
    for (std::size_t i = n; i < 6; ++i) micros *= 10;
    pos += 1 + n;
  }

  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool negative = s[pos] == '-';
    int oh = digits_at(s, pos + 1, 2);
    pos += 3;
    if (pos < s.size() && s[pos] == ':') ++pos;
    int om = digits_at(s, pos, 2);
    pos += 2;
    if (oh < 0 || oh > 23 || om < 0 || om > 59) fail_as_of();
    offset = hours{oh} + minutes{om};
    if (negative) offset = -offset;
  }
  if (pos != s.size()) fail_as_of();

  auto date = existing_date(*date_f);
  if (!date || hh > 23 || mi > 59 || ss > 59) fail_as_of();
  Instant local = sys_days{*date} + hours{hh} + minutes{mi} + seconds{ss} + microseconds{micros};
  Instant utc = local - offset;
  if (!in_year_range(utc, kMinIsoYear, kMaxYear)) fail_as_of();
  return utc;
}

Instant parse_utc_dt_opt(TextArg raw) {
  if (!raw.is_text() || platform::text::is_blank(raw.text())) return LEAST_INSTANT;
  try {
    return parse_iso(raw);
  } catch (const InvalidValue&) {
    return LEAST_INSTANT;
  }
}

std::string clamp_as_of(TextArg as_of) {
  if (as_of.is_absent() || (as_of.is_text() && as_of.text().empty())) return utc_now();
  return format_canonical(parse_iso(as_of));
}

std::string operation_now(std::string_view as_of, std::string_view as_known_at) {
  std::string now = clamp_as_of(as_of);
  if (!as_known_at.empty()) clamp_as_of(as_known_at);
  return now;
}

std::vector<Value> visible_at(std::vector<Value> rows, TextArg as_of, TextArg as_known_at,
                              const VisibleAtOptions& opts) {
  std::optional<Instant> ceiling;
  for (const TextArg& bound : {as_of, as_known_at}) {
    if (bound.is_absent() || (bound.is_text() && bound.text().empty())) continue;
    Instant at = parse_iso(bound);
    if (!ceiling || at < *ceiling) ceiling = at;
  }
  if (!ceiling) return rows;

  auto stamp_of = [&](const Value& row) -> const Value* {
    if (!row.is_object()) return nullptr;
    for (std::string_view field : {opts.ts_field, std::string_view("created_at")}) {
      auto it = row.find(field);
      if (it != row.end() && truthy(*it)) return &*it;
    }
    return nullptr;
  };
  auto hidden = [&](const Value& row) {
    const Value* stamp = stamp_of(row);
    // The text form of a non-text value never has the timestamp shape.
    if (stamp == nullptr || !stamp->is_string()) return false;
    try {
      return parse_iso(*stamp) > *ceiling;
    } catch (const InvalidValue&) {
      return false;
    }
  };
  std::erase_if(rows, hidden);
  return rows;
}

Date parse_date(TextArg arg) {
  if (!arg.is_text()) fail_date();
  std::string_view s = arg.text();
  auto fields = date_shape(s);
  if (!fields || s.size() != 10) fail_date();
  auto date = existing_date(*fields);
  if (!date) fail_date();
  return *date;
}

std::pair<Instant, std::string> parse_ir_timestamp(TextArg arg) {
  if (!arg.is_text() || arg.text().empty()) fail_as_of();
  std::string_view s = arg.text();
  if (is_short_form(s)) {
    Date date = parse_date(s.substr(0, 10));
    if (static_cast<int>(date.year()) < kMinIsoYear) fail_as_of();
    return {Instant{sys_days{date}}, format_date(date) + "T00:00:00.000000Z"};
  }
  Instant at = parse_iso(arg);
  return {at, format_canonical(at)};
}

std::string add_days(TextArg date_str, std::int64_t n) {
  Date date = parse_date(date_str);
  // Past this the result is outside the calendar range whatever the start.
  if (n > 4'000'000 || n < -4'000'000) fail_range();
  Date result{sys_days{date} + days{n}};
  int y = static_cast<int>(result.year());
  if (y < 1 || y > kMaxYear) fail_range();
  return format_date(result);
}

std::string add_hours(TextArg iso_str, std::int64_t n) {
  Instant at = parse_iso(iso_str);
  if (n > 100'000'000 || n < -100'000'000) fail_range();
  return format_canonical(at + hours{n});
}

std::string add_months(TextArg date_str, std::int64_t n) {
  Date date = parse_date(date_str);
  if (n > 200'000 || n < -200'000) fail_range();
  std::int64_t total = std::int64_t{static_cast<int>(date.year())} * 12 +
                       (static_cast<unsigned>(date.month()) - 1) + n;
  // Rounded down: total is negative when the months reach back before year 0.
  std::int64_t new_year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  std::int64_t new_month = total - new_year * 12 + 1;
  if (new_year < 1 || new_year > kMaxYear) fail_range();
  year_month_day_last last{year{static_cast<int>(new_year)} /
                           month{static_cast<unsigned>(new_month)} / std::chrono::last};
  day d = std::min(date.day(), last.day());
  return format_date(Date{last.year(), last.month(), d});
}

std::int64_t age_months(TextArg dob, TextArg ref_date) {
  Date born = parse_date(dob);
  Date ref = parse_date(ref_date);
  std::int64_t months =
      (std::int64_t{static_cast<int>(ref.year())} - static_cast<int>(born.year())) * 12 +
      (std::int64_t{static_cast<unsigned>(ref.month())} - static_cast<unsigned>(born.month()));
  if (ref.day() < born.day()) --months;
  return std::max<std::int64_t>(0, months);
}

std::string_view age_band(std::int64_t months) {
  if (months < 12) return "infant";
  if (months < 36) return "toddler";
  if (months < 60) return "preschool";
  return "school_age";
}

}  // namespace tby::rowshape
