// Custody links: creation and change of the link of a child, guardian and
// household, its replay, the court-order lock, and the custody view.
#include <array>
#include <utility>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/rowshape/rowshape_records.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::households {
namespace {

using detail::flag_of;
using detail::text_of;

constexpr std::string_view kCode = kInvalidCustodyLink;
constexpr std::string_view kDocumentsTable = "documents";
constexpr std::string_view kCourtOrderKind = "court_order";

struct Accepted {
  std::string child_id, guardian_id, household_id, relationship, restriction, expires, document;
  std::array<bool, RIGHTS.size()> rights{};
};

// Exactly DDDD-DD-DD in ASCII digits.
bool has_date_shape(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A date stays a date, any other stamp becomes canonical; "" stays "".
std::string normalised_expiry(const Value& raw) {
  const std::string given = validation::require_text(raw, kCode, {.one_word = true, .max_len = 32});
  if (given.empty()) return given;
  try {
    if (has_date_shape(given)) return rowshape::format_date(rowshape::parse_date(given));
    return rowshape::format_canonical(rowshape::parse_iso(given));
  } catch (const InvalidValue&) {
    throw invalid_custody_link(std::current_exception());
  }
}

// The three ids of the link, the first check after the stamps.
Accepted check_ids(const Value& child_id, const Value& guardian_id, const Value& household_id) {
  Accepted a;
  a.child_id = detail::require_id(child_id, children::CHILD_PREFIX, kCode);
  a.guardian_id = detail::require_id(guardian_id, GUARDIAN_PREFIX, kCode);
  a.household_id = detail::require_id(household_id, HOUSEHOLD_PREFIX, kCode);
  return a;
}

// The link's terms, checked once its child and guardian are known to exist.
void check_terms(Accepted& a, const LinkOptions& opts) {
  a.relationship = validation::require_enum(opts.relationship, RELATIONSHIPS, kCode);
  a.restriction = validation::require_enum(opts.restriction_kind, RESTRICTIONS, kCode);
  a.expires = normalised_expiry(opts.restriction_expires_at);
  const std::array<const Value*, RIGHTS.size()> given = {
      &opts.legal_custody,  &opts.pickup_right,  &opts.medical_consent,
      &opts.education_view, &opts.media_publish, &opts.financial_payer};
  for (std::size_t i = 0; i < given.size(); ++i) {
    a.rights[i] = validation::require_strict_bool(*given[i], kCode);
  }
  a.document =
      validation::require_text(opts.court_document_id, kCode, {.one_word = true, .max_len = 20});
}

// True when the stored link already says everything the request says.
bool link_matches(const Value& link, const Accepted& a) {
  if (text_of(link, "relationship") != a.relationship ||
      text_of(link, "restriction_kind") != a.restriction ||
      text_of(link, "restriction_expires_at") != a.expires ||
      text_of(link, "court_document_id") != a.document) {
    return false;
  }
  for (std::size_t i = 0; i < RIGHTS.size(); ++i) {
    if (flag_of(link, RIGHTS[i]) != a.rights[i]) return false;
  }
  return true;
}

// The court-order lock on `link` (null: none): true when the call may change
// a court-order link (an override), false when no lock applies.
bool enforce_court_order_lock(std::string_view corp_id, const Value* link, const Accepted& a,
                              std::string_view role) {
  if (link == nullptr || text_of(*link, "restriction_kind") != RESTRICTION_COURT) return false;
  if (!tenants::GOVERNANCE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  if (a.document.empty()) throw court_order_locked();
  const Value document = detail::read_for_write(kDocumentsTable, corp_id, a.document);
  if (document.is_null() || text_of(document, "child_id") != a.child_id ||
      text_of(document, "kind") != kCourtOrderKind) {
    throw court_order_locked();
  }
  return true;
}

// Writes the request's relationship, rights and restriction into `link`.
void set_terms(Value& link, const Accepted& a) {
  link["relationship"] = a.relationship;
  for (std::size_t i = 0; i < RIGHTS.size(); ++i) link[std::string(RIGHTS[i])] = a.rights[i];
  link["restriction_kind"] = a.restriction;
  link["restriction_expires_at"] = a.expires;
  link["court_document_id"] = a.document;
}

}  // namespace

namespace detail {

Value custody_view(const Value& row) {
  Value view = Value::object();
  for (std::string_view field : {"custody_id", "child_id", "guardian_id", "household_id",
                                 "relationship"}) {
    view[std::string(field)] = value_of(row, field);
  }
  for (std::string_view right : RIGHTS) view[std::string(right)] = flag_of(row, right);
  const std::string restriction = text_of(row, "restriction_kind");
  view["restriction_kind"] = value_of(row, "restriction_kind");
  view["restriction_expires_at"] = text_of(row, "restriction_expires_at");
  view["court_document_id"] = text_of(row, "court_document_id");
  view["created_at"] = value_of(row, "created_at");
  view["updated_at"] = value_of(row, "updated_at");
  view["effective_pickup_right"] = flag_of(row, "pickup_right") &&
                                   restriction != RESTRICTION_PARENT &&
                                   restriction != RESTRICTION_COURT;
  return view;
}

}  // namespace detail

Value link_child_guardian(std::string_view corp_id, const Value& child_id, const Value& guardian_id,
                          const Value& household_id, const LinkOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // The ids, then the child and the guardian, then the terms. The household
  // is looked at later, and only for a new link.
  Accepted a = check_ids(child_id, guardian_id, household_id);
  if (detail::find_child(corp_id, a.child_id).is_null()) throw child_not_found();
  if (detail::read_for_write(GUARDIANS_TABLE, corp_id, a.guardian_id).is_null()) {
    throw guardian_not_found();
  }
  check_terms(a, opts);

  const Value link = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::vector<Value> links = detail::child_links_for_write(corp_id, a.child_id);
    const Value* existing = nullptr;
    const Value* court_link = nullptr;
    for (const Value& l : links) {
      if (text_of(l, "guardian_id") != a.guardian_id) continue;
      if (text_of(l, "household_id") == a.household_id) existing = &l;
      if (court_link == nullptr && text_of(l, "restriction_kind") == RESTRICTION_COURT) {
        court_link = &l;
      }
    }
    if (existing != nullptr && link_matches(*existing, a)) return *existing;
    // Only a new link needs its household: the links of a deleted household
    // can still be changed, so that a right or a court order can be lifted.
    if (existing == nullptr &&
        detail::read_for_write(HOUSEHOLDS_TABLE, corp_id, a.household_id).is_null()) {
      throw invalid_custody_link();
    }
    const bool override_lock =
        enforce_court_order_lock(corp_id, existing != nullptr ? existing : court_link, a, role);

    Value record;
    std::string action;
    if (existing == nullptr) {
      const std::string id =
          rowshape::new_id(CUSTODY_PREFIX, cloudhold::next_seq(corp_id, CUSTODY_PREFIX));
      const auto& r = a.rights;
      record = rowshape::make_row(
          rowshape::kCustodyLinkFields,
          {id, a.child_id, a.guardian_id, a.household_id, a.relationship, r[0], r[1], r[2], r[3],
           r[4], r[5], a.restriction, a.expires, a.document, now, now});
      action = "create";
    } else {
      // The stored record keeps its other fields, created_at among them.
      record = *existing;
      set_terms(record, a);
      record["updated_at"] = now;
      action = override_lock ? "court_order_override" : "update";
    }
    const std::string custody_id = text_of(record, "custody_id");
    Value stored = cloudhold::put_item(CUSTODY_LINKS_TABLE, corp_id,
                                       existing == nullptr ? custody_id : text_of(record, "sk"),
                                       record);
    cloudhold::append_audit(corp_id, "custody", custody_id, role, action,
                            Value{{"child_id", a.child_id}}, now);
    return stored;
  });
  return detail::custody_view(link);
}

}  // namespace tby::households
