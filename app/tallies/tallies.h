// Tallies: the 80 dashboard counters of one corp, counts, sums, maxima and
// means over the records of 39 tables, visible at the given stamps.
//
// The result is a map "TAL-01" .. "TAL-80" (TALLY_SPECS order) of numbers:
// counts, sums and maxima are integers; a mean is a float rounded to two
// decimals (ties to the even hundredth, judged on the float), also when
// whole; a tally over no rows is the integer 0. Households are counted and
// summed as the households module projects them (open_balance_cents over
// the visible guardians, links and invoices). No tally depends on the role.
//
// Only reads: one Query per table, cut to the fields the tallies and the
// household projection need; no transaction, no audit entry.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role" (tenants); InvalidValue "invalid_as_of" (before anything is
// read), "invalid_tally_value" for a summed value that is text not holding a
// whole decimal number, or a value or sum beyond the 64-bit range; WrongType
// "invalid_tally_value" for a list or map there; project_household's
// "invalid_record"; the store's StoreUnavailable.
//
// Thread-safe: no state of its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::tallies {

inline constexpr std::string_view kInvalidTallyValue = "invalid_tally_value";

inline InvalidValue invalid_tally_value() {
  return InvalidValue(std::string(kInvalidTallyValue));
}

enum class Op { kCount, kSum, kMax, kAvg };

// One counter: its table, operation, optional filter (field = text, or = true)
// and the field a sum, maximum or mean reads.
struct TallySpec {
  std::string_view id;
  std::string_view table;
  Op op;
  std::string_view filter_field = {};  // "" all rows
  std::string_view filter_text = {};
  bool filter_true = false;            // the filter value is true rather than filter_text
  std::string_view value_field = {};   // "" for a count
};

inline constexpr std::size_t kTallyCount = 80;
extern const std::array<TallySpec, kTallyCount> TALLY_SPECS;

struct TallyOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The 80 tallies (see above).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; then, reading: the store's errors; "invalid_tally_value";
// project_household's errors.
Value compute_tallies(std::string_view corp_id, const TallyOptions& opts = {});

}  // namespace tby::tallies
