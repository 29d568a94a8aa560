// Pickup authorisation: delegate passes, guardian PINs under custody rights
// and restrictions, the conflict-of-interest rule, spending a pass, and the
// safeguarding trace of a court-order refusal.
#include <algorithm>

#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "platform/crypto/crypto.h"

namespace tby::attendance::detail {
namespace {

constexpr std::string_view kPassActive = "active";
constexpr std::string_view kCourtOrder = "court_order";
constexpr std::string_view kParentRequested = "parent_requested";
constexpr std::string_view kNoRestriction = "none";

std::string pass_token(std::string_view corp_id, std::string_view pass_code) {
  return cloudhold::hmac_token(corp_id, "pass_code", pass_code);
}

// The custody links of the guardian to the child, whatever their rights.
std::vector<Value> links_of(std::string_view corp_id, std::string_view child_id,
                            std::string_view guardian_id) {
  const cloudhold::TableQuery tq = links_query(child_id, guardian_id);
  return cloudhold::query_corp(tq.table, corp_id, tq.query);
}

void verify_pass(std::string_view corp_id, std::string_view child_id, std::string_view pass_code,
                 std::string_view as_of) {
  const std::vector<Value> matches = rows_where(
      PASSES_TABLE, corp_id, {{"child_id", child_id}, {"pass_code_hash", pass_token(corp_id, pass_code)}});
  auto chosen = std::find_if(matches.begin(), matches.end(),
                             [](const Value& pass) { return text_of(pass, "status") == kPassActive; });
  if (chosen == matches.end()) chosen = matches.begin();
  if (chosen == matches.end()) throw invalid_value(kInvalidPickupPass);
  const std::string status = text_of(*chosen, "status");
  if (status == "revoked" || status == "used") throw invalid_value(kInvalidPickupPass);
  const auto it = chosen->find("expires_at");
  const rowshape::Instant expires =
      rowshape::parse_ir_timestamp(it == chosen->end() ? Value() : *it).first;
  if (rowshape::parse_iso(as_of) > expires || rowshape::parse_iso(rowshape::utc_now()) > expires) {
    throw invalid_value(kPickupPassExpired);
  }
  check_guardian_links(corp_id, child_id, text_of(*chosen, "issued_by_guardian_id"));
}

}  // namespace

cloudhold::TableQuery links_query(std::string_view child_id, std::string_view guardian_id) {
  return where_query(CUSTODY_TABLE, {{"child_id", child_id}, {"guardian_id", guardian_id}});
}

void check_guardian_links(std::string_view corp_id, std::string_view child_id,
                          std::string_view guardian_id) {
  const std::vector<Value> links = links_of(corp_id, child_id, guardian_id);
  const auto restricted = [&](std::string_view kind) {
    return std::any_of(links.begin(), links.end(),
                       [&](const Value& link) { return text_of(link, "restriction_kind") == kind; });
  };
  if (links.empty()) throw invalid_value(kPickupNotAuthorized);
  if (restricted(kCourtOrder)) {
    throw RestrictedPickupError(std::string(child_id), std::string(guardian_id));
  }
  if (restricted(kParentRequested)) throw invalid_value(kPickupNotAuthorized);
  const bool may_collect = std::any_of(links.begin(), links.end(), [](const Value& link) {
    return is_true(link, "pickup_right") && text_of(link, "restriction_kind") == kNoRestriction;
  });
  if (!may_collect) throw invalid_value(kPickupNotAuthorized);
}

void verify_pickup_credentials(std::string_view corp_id, std::string_view child_id,
                               std::string_view guardian_id, std::string_view pickup_pin,
                               std::string_view pass_code, std::string_view as_of) {
  if (!pass_code.empty()) {
    verify_pass(corp_id, child_id, pass_code, as_of);
    return;
  }
  if (guardian_id.empty()) throw invalid_value(kPickupNotAuthorized);
  const Value guardian = read_row(GUARDIANS_TABLE, corp_id, guardian_id);
  if (guardian.is_null()) throw not_found(kGuardianNotFound);
  check_guardian_links(corp_id, child_id, guardian_id);
  const std::string token = cloudhold::hmac_token(corp_id, "guardian_pin", pickup_pin);
  if (!platform::crypto::constant_time_equal(token, text_of(guardian, "pickup_pin_hash"))) {
    throw invalid_value(kInvalidPickupPin);
  }
}

bool coi_blocked(std::string_view corp_id, std::string_view child_id,
                 std::string_view actor_staff_id, std::string_view guardian_id) {
  if (actor_staff_id.empty()) return false;
  const std::string linked =
      text_of(read_row(STAFF_TABLE, corp_id, actor_staff_id), "linked_guardian_id");
  if (linked.empty()) return false;
  if (links_of(corp_id, child_id, linked).empty()) return false;
  return guardian_id.empty() || guardian_id == linked;
}

void consume_pass_if_used(std::string_view corp_id, std::string_view child_id,
                          std::string_view pass_code, std::string_view as_of) {
  if (pass_code.empty()) return;
  const std::vector<Value> active =
      rows_where(PASSES_TABLE, corp_id,
                 {{"child_id", child_id},
                  {"pass_code_hash", pass_token(corp_id, pass_code)},
                  {"status", kPassActive}});
  if (active.empty()) return;
  Value pass = active.front();
  pass["status"] = "used";
  pass["used_at"] = as_of;
  pass["updated_at"] = as_of;
  cloudhold::put_item(PASSES_TABLE, corp_id, text_of(pass, "sk"), pass);
}

void record_restricted_pickup(std::string_view corp_id, const RestrictedPickupError& refusal,
                              std::string_view role, std::string_view as_of) {
  cloudhold::append_audit(corp_id, "safeguarding", refusal.child_id(), role,
                          "restricted_pickup_attempt", Value{{"guardian_id", refusal.guardian_id()}},
                          as_of);
}

}  // namespace tby::attendance::detail
