// Delegate pickup passes: issue under the issuer's custody rights and the
// restricted codes of the child, revocation, the list and the pass view.
#include <chrono>
#include <tuple>
#include <utility>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/rowshape/rowshape_records.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"

namespace tby::households {
namespace {

using detail::text_of;

constexpr std::string_view kCode = kInvalidPickupPass;

[[noreturn]] void refuse() { throw invalid_pickup_pass(); }

struct Accepted {
  std::string child_id, issuer_id, delegate_name, code, expires_at;
};

// The child and issuer ids, the first check after the stamps.
Accepted check_ids(const Value& child_id, const Value& issuer_id) {
  Accepted a;
  a.child_id = detail::require_id(child_id, children::CHILD_PREFIX, kCode);
  a.issuer_id = detail::require_id(issuer_id, GUARDIAN_PREFIX, kCode);
  return a;
}

// The delegate, code and expiry, checked once the child and the issuer are
// known to exist.
void check_terms(Accepted& a, const Value& delegate_name, const Value& pass_code,
                 const Value& expires_at, std::string_view now) {
  a.delegate_name = validation::require_text(delegate_name, kCode,
                                             {.required = true, .min_len = 2, .max_len = 100});
  a.code = validation::require_text(
      pass_code, kCode,
      {.required = true, .one_word = true, .min_len = 4, .max_len = 8, .pattern = detail::is_pin});
  if (!truthy(expires_at)) refuse();
  rowshape::Instant expiry;
  try {
    std::tie(expiry, a.expires_at) = rowshape::parse_ir_timestamp(expires_at);
  } catch (const InvalidValue&) {
    throw invalid_pickup_pass(std::current_exception());
  }
  // Later than the stamped time and than the clock: a back-dated request
  // cannot issue a pass that is already expired.
  const auto clock = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  if (expiry <= rowshape::parse_iso(now) || expiry <= clock) refuse();
}

// Refuses an issuer with a restricted link to the child, or with no
// unrestricted link that grants pickup.
void check_issuer(const std::vector<Value>& links, std::string_view issuer_id) {
  bool entitled = false;
  for (const Value& link : links) {
    if (text_of(link, "guardian_id") != issuer_id) continue;
    const std::string restriction = text_of(link, "restriction_kind");
    if (restriction == RESTRICTION_COURT || restriction == RESTRICTION_PARENT) {
      throw pickup_not_authorized();
    }
    entitled |= restriction == RESTRICTION_NONE && detail::flag_of(link, "pickup_right");
  }
  if (!entitled) throw pickup_not_authorized();
}

// The tokens another guardian could collect the child with: the PINs of the
// other guardians under a court order for the child, and the codes of the
// other guardians' active passes for it (expired or not). `passes` are the
// child's active passes.
std::vector<std::string> restricted_tokens(std::string_view corp_id,
                                           const std::vector<Value>& links,
                                           const std::vector<Value>& passes,
                                           std::string_view issuer_id) {
  std::vector<std::string> tokens;
  for (const Value& link : links) {
    const std::string guardian_id = text_of(link, "guardian_id");
    if (text_of(link, "restriction_kind") != RESTRICTION_COURT || guardian_id == issuer_id)
      continue;
    const Value guardian = detail::read_for_write(GUARDIANS_TABLE, corp_id, guardian_id);
    if (!guardian.is_null()) tokens.push_back(text_of(guardian, "pickup_pin_hash"));
  }
  for (const Value& pass : passes) {
    if (text_of(pass, "issued_by_guardian_id") != issuer_id) {
      tokens.push_back(text_of(pass, "pass_code_hash"));
    }
  }
  return tokens;
}

bool is_expired(const Value& row, std::string_view now) {
  const std::string expires = text_of(row, "expires_at");
  if (text_of(row, "status") != PASS_ACTIVE || expires.empty()) return false;
  try {
    return rowshape::parse_iso(now) > rowshape::parse_ir_timestamp(expires).first;
  } catch (const InvalidValue&) {
    return now > expires;
  }
}

}  // namespace

namespace detail {

Value pass_view(const Value& row, std::string_view now) {
  Value view = Value::object();
  for (std::string_view field : kPassViewFields) {
    const std::string name(field);
    if (field == "used_at" || field == "cancelled_at" || field == "cancel_reason") {
      view[name] = text_of(row, field);
    } else if (field == "is_expired") {
      view[name] = is_expired(row, now);
    } else if (const Value* stored = field_of(row, field)) {
      view[name] = *stored;
    } else {
      throw invalid_record();
    }
  }
  return view;
}

}  // namespace detail

Value issue_pickup_pass(std::string_view corp_id, const Value& child_id,
                        const Value& issued_by_guardian_id, const Value& delegate_name,
                        const Value& pass_code, const Value& expires_at,
                        const IssuePassOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // The ids, then the child and the issuer, then the pass's own values.
  Accepted a = check_ids(child_id, issued_by_guardian_id);
  if (detail::find_child(corp_id, a.child_id).is_null()) throw child_not_found();
  if (detail::read_for_write(GUARDIANS_TABLE, corp_id, a.issuer_id).is_null()) {
    throw guardian_not_found();
  }
  check_terms(a, delegate_name, pass_code, expires_at, now);
  const std::string code_token = cloudhold::hmac_token(corp_id, PASS_CODE_PURPOSE, a.code);
  const std::string pin_token = cloudhold::hmac_token(corp_id, PIN_PURPOSE, a.code);

  const Value pass = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::vector<Value> links = detail::child_links_for_write(corp_id, a.child_id);
    check_issuer(links, a.issuer_id);
    const Value active_of_child{{"child_id", a.child_id}, {"status", std::string(PASS_ACTIVE)}};
    const std::vector<Value> passes =
        detail::query_for_write(PICKUP_PASSES_TABLE, corp_id, active_of_child);
    const std::vector<std::string> restricted =
        restricted_tokens(corp_id, links, passes, a.issuer_id);
    if (detail::holds_token(restricted, pin_token) || detail::holds_token(restricted, code_token)) {
      refuse();
    }
    // Another guardian's pass with this code was refused above: a match here is
    // the issuer's own.
    for (const Value& own : passes) {
      if (platform::crypto::constant_time_equal(text_of(own, "pass_code_hash"), code_token)) {
        throw duplicate_pickup_pass();
      }
    }

    const std::string id = rowshape::new_id(PASS_PREFIX, cloudhold::next_seq(corp_id, PASS_PREFIX));
    const Value row = rowshape::make_row(
        rowshape::kPickupPassFields,
        {id, a.child_id, a.issuer_id, a.delegate_name, code_token, a.expires_at, PASS_ACTIVE, "",
         "", "", now, now});
    Value stored = cloudhold::put_item(PICKUP_PASSES_TABLE, corp_id, id, row);
    cloudhold::append_audit(corp_id, "pickup_pass", id, role, "create",
                            Value{{"child_id", a.child_id}}, now);
    return stored;
  });
  return detail::pass_view(pass, now);
}

Value revoke_pickup_pass(std::string_view corp_id, std::string_view pass_id,
                         const RevokePassOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ENROLLMENT_WRITE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  // The reason comes before the stamps.
  const std::string reason =
      validation::require_text(opts.reason, kCode, {.required = true, .max_len = 240});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value pass = cloudhold::atomic(corp_id, [&]() -> Value {
    Value row = detail::read_for_write(PICKUP_PASSES_TABLE, corp_id, pass_id);
    if (row.is_null()) throw pickup_pass_not_found();
    if (text_of(row, "status") != PASS_ACTIVE) refuse();
    row["status"] = PASS_REVOKED;
    row["cancelled_at"] = now;
    row["cancel_reason"] = reason;
    row["updated_at"] = now;
    Value stored = cloudhold::put_item(PICKUP_PASSES_TABLE, corp_id, pass_id, row);
    cloudhold::append_audit(corp_id, "pickup_pass", pass_id, role, "revoke",
                            Value{{"reason", reason}}, now);
    return stored;
  });
  return detail::pass_view(pass, now);
}

std::vector<Value> list_pickup_passes(std::string_view corp_id, const PassListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.child_id, opts.status)) return {};
  const std::string now = rowshape::clamp_as_of(opts.as_of);

  std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_corp(PICKUP_PASSES_TABLE, corp_id), opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return (!opts.child_id.empty() && text_of(row, "child_id") != opts.child_id) ||
           (!opts.status.empty() && text_of(row, "status") != opts.status);
  });
  detail::sort_newest_first(rows, "pass_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);
  std::vector<Value> views;
  views.reserve(rows.size());
  for (const Value& row : rows) views.push_back(detail::pass_view(row, now));
  return views;
}

}  // namespace tby::households
