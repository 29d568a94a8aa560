#include "app/rowshape/rowshape_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/errors/errors.h"
#include "tests/support/outcome.h"

namespace tby::rowshape {
namespace {

using namespace std::chrono;

using tby::testing::outcome;

Instant at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(Clock, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kCalls = 2000;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) seen[t].push_back(utc_now());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& stamps : seen) {
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    for (const auto& s : stamps) {
      EXPECT_EQ(s.size(), 27u);
      EXPECT_TRUE(all.insert(s).second) << "repeated " << s;
    }
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kCalls);
}

TEST(Clock, StillOrBackwardClockAdvancesOneMicrosecond) {
  std::string last = utc_now();
  Instant base = parse_iso(last);
  // A reading ahead of the last stamp is taken unchanged.
  std::string ahead = detail::utc_now_from(base + microseconds{5});
  EXPECT_EQ(ahead, format_canonical(base + microseconds{5}));
  // The same microsecond again, then a clock set back an hour.
  EXPECT_EQ(detail::utc_now_from(base + microseconds{5}), format_canonical(base + microseconds{6}));
  EXPECT_EQ(detail::utc_now_from(base - hours{1}), format_canonical(base + microseconds{7}));
  EXPECT_GT(utc_now(), format_canonical(base + microseconds{7}));
}

TEST(ParseIso, AcceptedForms) {
  struct Case {
    const char* text;
    Instant expected;
  } cases[] = {
      {"2024-03-05T10:00:00Z", at(2024, 3, 5, 10)},
      {"2024-03-05t10:00:00z", at(2024, 3, 5, 10)},
      {"2024-03-05T10:00:00.5Z", at(2024, 3, 5, 10, 0, 0, 500000)},
      {"2024-03-05T10:00:00.000123Z", at(2024, 3, 5, 10, 0, 0, 123)},
      {"2024-03-05T10:00:00.123456", at(2024, 3, 5, 10, 0, 0, 123456)},
      {"2024-03-05T10:00:00", at(2024, 3, 5, 10)},
      {"2024-03-05T10:00:00+0200", at(2024, 3, 5, 8)},
      {"2024-03-05T10:00:00+02:00", at(2024, 3, 5, 8)},
      {"2024-03-05T10:00:00+05:30", at(2024, 3, 5, 4, 30)},
      {"2024-03-05T23:30:00-01:00", at(2024, 3, 6, 0, 30)},
      {"2024-03-05T10:00:00-00:00", at(2024, 3, 5, 10)},
      {"2024-03-05T10:00:00.25+23:59", at(2024, 3, 4, 10, 1, 0, 250000)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29)},
      {"1900-01-01T00:00:00Z", at(1900, 1, 1)},
      {"1899-12-31T23:30:00-01:00", at(1900, 1, 1, 0, 30)},
      {"9999-12-31T23:59:59.999999Z", at(9999, 12, 31, 23, 59, 59, 999999)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_iso(c.text), c.expected) << c.text;
  }
}

TEST(ParseIso, RefusedForms) {
  const char* cases[] = {
      "",
      "2024-03-05",
      "2024-03-05T10:00:00.1234567Z",
      "2024-03-05T10:00Z",
      " 2024-03-05T10:00:00Z",
      "2024-03-05T10:00:00Z ",
      "2024-03-05T10:00:00Z\n",
      "2024-03-05T10:00:00\n",
      "2024-03-05T10:00:00+24:00",
      "2024-03-05T10:00:00+02:60",
      "2024-03-05T10:00:00+2:00",
      "2024-03-05T10:00:00+02",
      "2024-03-05T10:00:00Z+02:00",
      "2024-03-05T10:00:00.Z",
      "2024-03-05 10:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T10:60:00Z",
      "2024-03-05T10:00:60Z",
      "1899-12-31T23:59:59Z",
      "1900-01-01T00:30:00+01:00",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:30:00-01:00",
      "2024-3-05T10:00:00Z",
      "２024-03-05T10:00:00Z",
  };
  for (const char* text : cases) {
    EXPECT_EQ(outcome([&] { parse_iso(text); }), "value:invalid_as_of") << '"' << text << '"';
  }
  EXPECT_EQ(outcome([] { parse_iso(Value(20240305)); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([] { parse_iso(Value()); }), "value:invalid_as_of");
}

TEST(ParseUtcDtOpt, UnreadableIsLeastInstant) {
  EXPECT_EQ(parse_utc_dt_opt("2024-03-05T10:00:00Z"), at(2024, 3, 5, 10));
  for (const Value& raw : {Value(), Value(""), Value(" \t\n"), Value("\u3000"), Value(5),
                           Value("not a stamp"), Value(" 2024-03-05T10:00:00Z"),
                           Value::array()}) {
    EXPECT_EQ(parse_utc_dt_opt(raw), LEAST_INSTANT) << raw.dump();
  }
  EXPECT_EQ(format_date(Date{floor<days>(LEAST_INSTANT)}), "0001-01-01");
}

TEST(ClampAsOf, Forms) {
  std::string before = utc_now();
  for (const TextArg& now_arg : {TextArg(), TextArg(""), TextArg(Value())}) {
    std::string stamp = clamp_as_of(now_arg);
    EXPECT_GT(stamp, before);
    before = stamp;
  }
  EXPECT_EQ(clamp_as_of("2024-03-05T10:00:00+02:00"), "2024-03-05T08:00:00.000000Z");
  EXPECT_EQ(clamp_as_of("2024-03-05T10:00:00.5"), "2024-03-05T10:00:00.500000Z");
  auto next_year = floor<microseconds>(system_clock::now()) + days{366};
  EXPECT_EQ(clamp_as_of(format_canonical(next_year)), format_canonical(next_year));
  EXPECT_EQ(outcome([] { clamp_as_of("   "); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([] { clamp_as_of(Value(3)); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([] { clamp_as_of(Value(false)); }), "value:invalid_as_of");
}

TEST(OperationNow, ClampsAsOfAndRefusesABadKnownAt) {
  EXPECT_EQ(operation_now("2024-03-05T10:00:00+02:00", ""), "2024-03-05T08:00:00.000000Z");
  EXPECT_EQ(operation_now("2024-03-05T10:00:00Z", "2020-01-01T00:00:00Z"),
            "2024-03-05T10:00:00.000000Z");
  EXPECT_GT(operation_now("", ""), "2024");
  EXPECT_EQ(outcome([] { operation_now("2024-03-05T10:00:00Z", "soon"); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([] { operation_now("soon", ""); }), "value:invalid_as_of");
}

Value row(const char* id, Value stamp) {
  Value r = {{"id", id}};
  if (!stamp.is_discarded()) r["created_at"] = std::move(stamp);
  return r;
}

std::vector<std::string> ids(const std::vector<Value>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(VisibleAt, Bounds) {
  std::vector<Value> rows = {
      row("early", "2024-03-05T09:00:00.000000Z"),
      row("exact", "2024-03-05T10:00:00.000000Z"),
      row("later", "2024-03-05T10:00:00.000001Z"),
      row("absent", Value(Value::value_t::discarded)),
      row("empty", ""),
      row("null", nullptr),
      row("zero", 0),
      row("unreadable", "yesterday"),
      row("number", 20240306),
      row("offset", "2024-03-05T10:30:00+01:00"),
  };
  EXPECT_EQ(ids(visible_at(rows)), ids(rows));
  EXPECT_EQ(ids(visible_at(rows, Value(), nullptr)), ids(rows));

  std::vector<std::string> kept = {"early", "exact", "absent", "empty", "null",
                                   "zero", "unreadable", "number", "offset"};
  // The earlier bound applies, in either position, in any accepted form.
  EXPECT_EQ(ids(visible_at(rows, "2024-03-05T10:00:00Z", "2024-03-06T00:00:00Z")), kept);
  EXPECT_EQ(ids(visible_at(rows, "2024-03-06T00:00:00Z", "2024-03-05T12:00:00+02:00")), kept);
  EXPECT_EQ(ids(visible_at(rows, "", "2024-03-05T10:00:00.000000Z")), kept);
  EXPECT_EQ(ids(visible_at(rows, "2024-03-05T10:00:00.000001Z")).size(), rows.size());
}

TEST(VisibleAt, StampField) {
  std::vector<Value> rows = {
      {{"id", "own"}, {"seen_at", "2024-01-01T00:00:00Z"}, {"created_at", "2030-01-01T00:00:00Z"}},
      {{"id", "fallback"}, {"seen_at", ""}, {"created_at", "2030-01-01T00:00:00Z"}},
      {{"id", "none"}},
  };
  EXPECT_EQ(ids(visible_at(rows, "2025-01-01T00:00:00Z", "", {.ts_field = "seen_at"})),
            (std::vector<std::string>{"own", "none"}));
}

TEST(VisibleAt, UnreadableBoundFailsEvenForNoRows) {
  for (const TextArg& bad : {TextArg("soon"), TextArg("   "), TextArg(Value(1)),
                             TextArg("2024-03-05T10:00:00Z\n")}) {
    EXPECT_EQ(outcome([&] { visible_at({}, bad); }), "value:invalid_as_of");
    EXPECT_EQ(outcome([&] { visible_at({}, "", bad); }), "value:invalid_as_of");
  }
}

TEST(ParseDate, AcceptedAndRefused) {
  EXPECT_EQ(parse_date("2024-02-29"), Date{year{2024} / 2 / 29});
  EXPECT_EQ(parse_date("1850-01-01"), Date{year{1850} / 1 / 1});
  EXPECT_EQ(parse_date("0001-01-01"), Date{year{1} / 1 / 1});
  EXPECT_EQ(parse_date(Value("2000-02-29")), Date{year{2000} / 2 / 29});
  const char* refused[] = {"2023-02-29", "1900-02-29", "2024-2-9",   "20240229",
                           "2024-02-29 ", " 2024-02-29", "2024-02-29\n", "2024-00-10",
                           "2024-13-01", "2024-02-30", "2024-04-31", "0000-01-01",
                           "",           "2024-02-29T", "2024/02/29"};
  for (const char* text : refused) {
    EXPECT_EQ(outcome([&] { parse_date(text); }), "value:invalid_date") << '"' << text << '"';
  }
  EXPECT_EQ(outcome([] { parse_date(Value(20240229)); }), "value:invalid_date");
  EXPECT_EQ(outcome([] { parse_date(Value()); }), "value:invalid_date");
}

TEST(ParseIrTimestamp, ShortAndFullForms) {
  struct Case {
    const char* text;
    Instant instant;
    const char* canonical;
  } cases[] = {
      {"2024-03-05T", at(2024, 3, 5), "2024-03-05T00:00:00.000000Z"},
      {"2024-03-05T\n", at(2024, 3, 5), "2024-03-05T00:00:00.000000Z"},
      {"1900-01-01T", at(1900, 1, 1), "1900-01-01T00:00:00.000000Z"},
      {"2024-03-05T10:00:00+02:00", at(2024, 3, 5, 8), "2024-03-05T08:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    auto [instant, text] = parse_ir_timestamp(c.text);
    EXPECT_EQ(instant, c.instant) << c.text;
    EXPECT_EQ(text, c.canonical) << c.text;
  }
  struct Bad {
    const char* text;
    const char* code;
  } bad[] = {
      {"2024-02-30T", "value:invalid_date"},  {"2023-02-29T", "value:invalid_date"},
      {"1899-12-31T", "value:invalid_as_of"}, {"", "value:invalid_as_of"},
      {"2024-03-05t", "value:invalid_as_of"}, {"2024-03-05T\n\n", "value:invalid_as_of"},
      {"2024-03-05T ", "value:invalid_as_of"}, {"2024-03-05", "value:invalid_as_of"},
      {"2024-03-05T10:00:00Z\n", "value:invalid_as_of"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(outcome([&] { parse_ir_timestamp(b.text); }), b.code) << '"' << b.text << '"';
  }
  EXPECT_EQ(outcome([] { parse_ir_timestamp(Value(1)); }), "value:invalid_as_of");
}

TEST(DateArithmetic, AddMonthsClampsToMonthEnd) {
  struct Case {
    const char* date;
    int months;
    const char* expected;
  } cases[] = {
      {"2024-01-31", 1, "2024-02-29"},  {"2023-01-31", 1, "2023-02-28"},
      {"2024-03-31", -1, "2024-02-29"}, {"2024-01-31", -1, "2023-12-31"},
      {"2000-01-31", 1, "2000-02-29"},  {"1900-01-31", 1, "1900-02-28"},
      {"2024-02-29", 12, "2025-02-28"}, {"2024-02-29", 48, "2028-02-29"},
      {"2024-05-15", 0, "2024-05-15"},  {"2024-08-31", 1, "2024-09-30"},
      {"2024-12-15", 1, "2025-01-15"},  {"2024-01-15", -13, "2022-12-15"},
      {"0001-03-31", -2, "0001-01-31"}, {"9999-11-30", 1, "9999-12-30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_months(c.date, c.months), c.expected) << c.date << " + " << c.months;
  }
  EXPECT_EQ(outcome([] { add_months("2024-02-30", 1); }), "value:invalid_date");
  EXPECT_EQ(outcome([] { add_months("0001-01-31", -1); }), "value:date_out_of_range");
  EXPECT_EQ(outcome([] { add_months("9999-12-01", 1); }), "value:date_out_of_range");
}

TEST(DateArithmetic, AddDaysAndHours) {
  EXPECT_EQ(add_days("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(add_days("2023-02-28", 1), "2023-03-01");
  EXPECT_EQ(add_days("1900-02-28", 1), "1900-03-01");
  EXPECT_EQ(add_days("2000-02-28", 1), "2000-02-29");
  EXPECT_EQ(add_days("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(add_days("2024-12-31", 366), "2026-01-01");
  EXPECT_EQ(add_days("1850-01-01", 0), "1850-01-01");
  EXPECT_EQ(outcome([] { add_days("2024-13-01", 1); }), "value:invalid_date");
  EXPECT_EQ(outcome([] { add_days("9999-12-31", 1); }), "value:date_out_of_range");
  EXPECT_EQ(outcome([] { add_days("0001-01-01", -1); }), "value:date_out_of_range");
  EXPECT_EQ(outcome([] { add_days("2024-01-01", INT64_MAX); }), "value:date_out_of_range");

  EXPECT_EQ(add_hours("2024-02-28T23:30:00Z", 1), "2024-02-29T00:30:00.000000Z");
  EXPECT_EQ(add_hours("2024-03-05T10:00:00+02:00", -10), "2024-03-04T22:00:00.000000Z");
  EXPECT_EQ(add_hours("2024-03-05T10:00:00.000001", 24), "2024-03-06T10:00:00.000001Z");
  // Only the input is held to 1900; the result may move before it.
  EXPECT_EQ(add_hours("1900-01-01T00:00:00Z", -1), "1899-12-31T23:00:00.000000Z");
  EXPECT_EQ(outcome([] { add_hours("2024-03-05", 1); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([] { add_hours("9999-12-31T23:00:00Z", 1); }), "value:date_out_of_range");
  EXPECT_EQ(outcome([] { add_hours("2024-03-05T10:00:00Z", INT64_MIN); }), "value:date_out_of_range");
}

TEST(Ages, MonthsAndBands) {
  struct Case {
    const char* dob;
    const char* ref;
    std::int64_t months;
  } cases[] = {
      {"2023-05-20", "2024-05-19", 11}, {"2023-05-20", "2024-05-20", 12},
      {"2024-01-31", "2024-02-29", 0},  {"2024-01-31", "2024-03-30", 1},
      {"2024-01-31", "2024-03-31", 2},  {"2024-05-20", "2024-05-01", 0},
      {"2024-05-20", "2020-01-01", 0},  {"2024-05-20", "2024-05-20", 0},
      {"2019-12-31", "2024-12-31", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(age_months(c.dob, c.ref), c.months) << c.dob << c.ref;
  EXPECT_EQ(outcome([] { age_months("2024-02-30", "2024-03-01"); }), "value:invalid_date");
  EXPECT_EQ(outcome([] { age_months("2024-02-01", Value()); }), "value:invalid_date");

  struct Band {
    std::int64_t months;
    std::string_view band;
  } bands[] = {{-3, "infant"},    {0, "infant"},     {11, "infant"},    {12, "toddler"},
               {35, "toddler"},   {36, "preschool"}, {59, "preschool"}, {60, "school_age"},
               {240, "school_age"}};
  for (const auto& b : bands) EXPECT_EQ(age_band(b.months), b.band) << b.months;
}

}  // namespace
}  // namespace tby::rowshape
