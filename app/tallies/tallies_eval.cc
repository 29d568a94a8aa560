// Evaluating one counter over the rows of its table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "app/tallies/tallies_internal.h"
#include "platform/text/text.h"

namespace tby::tallies::detail {
namespace {

// An optionally signed run of ASCII digits, read without wrapping.
std::int64_t read_integer_text(std::string_view text) {
  const std::string_view s = platform::text::strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) throw invalid_tally_value();
  // Accumulated negatively, so that the smallest 64-bit value reads too.
  std::int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') throw invalid_tally_value();
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, s[i] - '0', &n)) {
      throw invalid_tally_value();
    }
  }
  if (negative) return n;
  if (n == std::numeric_limits<std::int64_t>::min()) throw invalid_tally_value();
  return -n;
}

}  // namespace

bool matches(const Value& row, const TallySpec& spec) {
  if (spec.filter_field.empty()) return true;
  const auto it = row.find(spec.filter_field);
  if (it == row.end() || it->is_null()) return false;
  if (!spec.filter_true) return it->is_string() && it->get_ref<const std::string&>() == spec.filter_text;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_float()) return it->get<double>() == 1.0;
  return false;
}

std::int64_t whole_number(const Value& row, std::string_view field) {
  const auto it = row.find(field);
  if (it == row.end() || it->is_null()) return 0;
  const Value& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw invalid_tally_value();
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double t = std::trunc(v.get<double>());
    // 2^63 is the first double past the range; NaN fails both tests.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) throw invalid_tally_value();
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return s.empty() ? 0 : read_integer_text(s);
  }
  throw WrongType(std::string(kInvalidTallyValue));
}

double round_cents(double mean) {
  // printf rounds the exact binary value, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", mean);
  return std::strtod(buf, nullptr);
}

Value eval_op(const std::vector<Value>& rows, const TallySpec& spec) {
  std::int64_t count = 0;
  std::int64_t sum = 0;
  std::int64_t max = 0;
  for (const Value& row : rows) {
    if (!matches(row, spec)) continue;
    ++count;
    if (spec.op == Op::kCount) continue;
    const std::int64_t n = whole_number(row, spec.value_field);
    if (spec.op != Op::kMax && __builtin_add_overflow(sum, n, &sum)) throw invalid_tally_value();
    if (count == 1 || n > max) max = n;
  }
  if (count == 0) return 0;
  switch (spec.op) {
    case Op::kCount: return count;
    case Op::kSum: return sum;
    case Op::kMax: return max;
    case Op::kAvg: break;
  }
  return round_cents(static_cast<double>(sum) / static_cast<double>(count));
}

}  // namespace tby::tallies::detail
