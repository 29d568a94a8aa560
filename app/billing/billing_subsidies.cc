// Subsidies: registration and the list.
#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::billing {
namespace {

// A real date written exactly YYYY-MM-DD; the parser's own code is not shown.
std::string validity_date(const Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw invalid(kInvalidSubsidy);
  }
  try {
    return rowshape::format_date(rowshape::parse_date(value));
  } catch (const InvalidValue&) {
    throw invalid(kInvalidSubsidy);
  }
}

struct Accepted {
  std::string agency_name, voucher_no, valid_from, valid_to;
  std::int64_t rate = 0, cap = 0, absences = 0;
};

Accepted check_values(const Value& agency_name, const Value& voucher_no, const Value& rate,
                      const Value& cap, const SubsidyOptions& opts) {
  Accepted a;
  a.agency_name = validation::require_text(agency_name, kInvalidSubsidy,
                                           {.required = true, .min_len = 2, .max_len = 120});
  a.voucher_no =
      validation::require_text(voucher_no, kInvalidSubsidy,
                               {.required = true, .one_word = true, .min_len = 2, .max_len = 64});
  a.rate = validation::require_strict_int(rate, kInvalidSubsidy, 1, 500000);
  a.cap = validation::require_strict_int(cap, kInvalidSubsidy, 1, 5000000);
  a.absences = validation::require_strict_int(opts.max_monthly_absences, kInvalidSubsidy, 0, 31);
  a.valid_from = validity_date(opts.valid_from);
  a.valid_to = validity_date(opts.valid_to);
  if (a.valid_from > a.valid_to) throw invalid(kInvalidSubsidy);
  return a;
}

}  // namespace

Value register_subsidy(std::string_view corp_id, const Value& child_id_value,
                       const Value& agency_name, const Value& voucher_no,
                       const Value& authorized_daily_rate_cents, const Value& monthly_cap_cents,
                       const SubsidyOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string child_id = detail::require_id(child_id_value, "CHD", kInvalidSubsidy);
  const Value child =
      cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child_id, {.consistent = true});
  if (child.is_null()) throw not_found(kChildNotFound);
  if (detail::text_of(child, "erasure_status") == "crypto_shredded") throw invalid(kChildErased);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a =
      check_values(agency_name, voucher_no, authorized_daily_rate_cents, monthly_cap_cents, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string subsidy_id =
        rowshape::new_id(SUBSIDY_PREFIX, cloudhold::next_seq(corp_id, SUBSIDY_PREFIX));
    Value record = rowshape::make_row(
        rowshape::kSubsidyFields, {subsidy_id, child_id, a.agency_name, a.voucher_no, a.rate, a.cap,
                                   a.absences, a.valid_from, a.valid_to, now});
    cloudhold::put_item(SUBSIDIES_TABLE, corp_id, subsidy_id, record);
    cloudhold::append_audit(corp_id, "subsidy", subsidy_id, role, "create",
                            Value{{"child_id", child_id}}, now);
    return record;
  });
  return detail::wire(row, rowshape::kSubsidyFields);
}

std::vector<Value> list_subsidies(std::string_view corp_id, std::string_view child_id,
                                  std::string_view agency_name, const ListOptions& opts) {
  const detail::Page page = detail::open_list(corp_id, opts.limit, opts.offset);
  if (rowshape::has_blank_filter(child_id, agency_name)) return {};
  if (!child_id.empty() &&
      cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child_id).is_null()) {
    throw not_found(kChildNotFound);
  }
  const std::string needle = platform::text::lower(platform::text::strip(agency_name));
  return detail::close_list(
      cloudhold::query_corp(SUBSIDIES_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) {
        if (!child_id.empty() && detail::text_of(row, "child_id") != child_id) return false;
        if (agency_name.empty()) return true;
        const std::string agency = detail::text_of(row, "agency_name");
        return !agency.empty() && platform::text::lower(agency).find(needle) != std::string::npos;
      },
      "subsidy_id", rowshape::kSubsidyFields, page);
}

}  // namespace tby::billing
