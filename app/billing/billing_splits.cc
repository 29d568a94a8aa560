// Who pays for a child and in which shares: the paying guardians from the
// custody links, the request's payer split, and the largest-remainder rule.
#include <algorithm>

#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape.h"
#include "app/validation/validation_checks.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace tby::billing::detail {
namespace {

constexpr std::size_t kMaxSplitText = 400;

// The split text's value: the JSON of the trimmed text, read by the strict
// reader. A repeated key keeps its last value; an integer past 64 bits reads
// as a float, which no percent check accepts; NaN and Infinity are refused.
Value parse_split_text(const std::string& raw) {
  if (platform::text::code_point_length(raw) > kMaxSplitText) {
    throw invalid(kInvalidSplitAllocation);
  }
  const std::string_view trimmed = platform::text::strip(raw);
  try {
    return platform::json::parse(trimmed, {.non_finite = platform::json::NonFiniteTokens::kRefuse});
  } catch (const platform::json::JsonSyntaxError&) {
    throw invalid(kInvalidSplitAllocation);
  }
}

}  // namespace

std::vector<std::string> payer_guardian_ids(std::string_view corp_id, std::string_view child_id) {
  // A consistent read of the partition, not the child index, which lags.
  const std::vector<Value> links =
      cloudhold::query_corp(CUSTODY_TABLE, corp_id,
                            {.where = Value{{"child_id", std::string(child_id)}},
                             .fields = {"guardian_id", "financial_payer", "restriction_kind"},
                             .consistent = true});
  std::set<std::string> blocked;
  for (const Value& link : links) {
    if (text_of(link, "restriction_kind") == "court_order")
      blocked.insert(text_of(link, "guardian_id"));
  }
  std::set<std::string> payers;
  for (const Value& link : links) {
    const auto payer = link.find("financial_payer");
    const std::string guardian = text_of(link, "guardian_id");
    if (payer != link.end() && payer->is_boolean() && payer->get<bool>() && !guardian.empty() &&
        !blocked.contains(guardian)) {
      payers.insert(guardian);
    }
  }
  return {payers.begin(), payers.end()};
}

SplitList validate_splits(const Value& payer_splits, const std::vector<std::string>& payers) {
  SplitList out;
  if (payer_splits.is_null() ||
      (payer_splits.is_string() &&
       platform::text::is_blank(payer_splits.get_ref<const std::string&>()))) {
    if (payers.empty()) throw invalid(kGuardianNotPayer);
    out.entries.push_back({payers.front(), 100});
    out.guardians.insert(payers.front());
    return out;
  }
  const Value parsed = payer_splits.is_string()
                           ? parse_split_text(payer_splits.get_ref<const std::string&>())
                           : payer_splits;
  if (!parsed.is_array() || parsed.empty()) throw invalid(kInvalidSplitAllocation);
  std::int64_t total = 0;
  for (const Value& entry : parsed) {
    if (!entry.is_object()) throw invalid(kInvalidSplitAllocation);
    // A percent follows the strict integer rules: no boolean, no 50.0 or
    // 1e2, no digit text.
    const std::int64_t percent = validation::require_strict_int(entry.value("percent", Value()),
                                                                kInvalidSplitAllocation, 1, 100);
    const auto guardian_it = entry.find("guardian_id");
    if (guardian_it == entry.end() || !guardian_it->is_string() ||
        guardian_it->get_ref<const std::string&>().empty()) {
      throw invalid(kInvalidSplitAllocation);
    }
    const std::string guardian = guardian_it->get<std::string>();
    if (!out.guardians.insert(guardian).second) throw invalid(kInvalidSplitAllocation);
    total += percent;
    out.entries.push_back({guardian, percent});
  }
  if (compact_length(splits_value(out)) > kMaxSplitText) throw invalid(kInvalidSplitAllocation);
  if (total != 100) throw invalid(kInvalidSplitAllocation);
  for (const std::string& guardian : out.guardians) {
    if (!std::binary_search(payers.begin(), payers.end(), guardian)) {
      throw invalid(kGuardianNotPayer);
    }
  }
  return out;
}

Value splits_value(const SplitList& splits) {
  Value list = Value::array();
  for (const Split& s : splits.entries) {
    list.push_back(rowshape::make_row(rowshape::kPayerSplitFields, {s.guardian_id, s.percent}));
  }
  return list;
}

std::size_t compact_length(const Value& splits) {
  return rowshape::sorted_json(splits, rowshape::JsonLayout::kCompact).size();
}

std::map<std::string, std::int64_t> allocate_largest_remainder(std::int64_t gross,
                                                               const std::vector<Split>& splits) {
  std::vector<Split> by_id = splits;
  std::sort(by_id.begin(), by_id.end(),
            [](const Split& a, const Split& b) { return a.guardian_id < b.guardian_id; });
  std::map<std::string, std::int64_t> shares;
  std::int64_t allotted = 0;
  struct Remainder {
    std::int64_t rest;
    std::string guardian_id;
  };
  std::vector<Remainder> remainders;
  for (const Split& s : by_id) {
    const std::int64_t product = checked_mul(gross, s.percent);
    shares[s.guardian_id] = product / 100;
    allotted = checked_add(allotted, product / 100);
    remainders.push_back({product % 100, s.guardian_id});
  }
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const Remainder& a, const Remainder& b) {
                     if (a.rest != b.rest) return a.rest > b.rest;
                     return a.guardian_id < b.guardian_id;
                   });
  std::int64_t leftover = gross - allotted;
  for (std::size_t i = 0; i < remainders.size() && leftover > 0; ++i, --leftover) {
    shares[remainders[i].guardian_id] += 1;
  }
  std::int64_t sum = 0;
  for (const auto& [guardian, cents] : shares) sum = checked_add(sum, cents);
  if (sum != gross) throw invalid(kInvalidSplitAllocation);
  return shares;
}

}  // namespace tby::billing::detail
