// The custody links of one child: the list, the media-consent test and the
// revocation of media consent for the whole child.
#include <algorithm>
#include <optional>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::households {
namespace {

using detail::flag_of;
using detail::text_of;

constexpr std::string_view kCode = kInvalidCustodyLink;

std::optional<bool> bool_filter(const Value& wanted) {
  if (wanted.is_null()) return std::nullopt;
  return validation::require_strict_bool(wanted, kCode);
}

// The child's links through the index on child_id, visible at the stamps.
std::vector<Value> visible_links(std::string_view corp_id, std::string_view child_id,
                                 std::string_view as_of, std::string_view as_known_at) {
  return rowshape::visible_at(
      cloudhold::query_gsi(CUSTODY_LINKS_TABLE, corp_id, "child_id", Value(child_id)), as_of,
      as_known_at);
}

// True when the child is stored and visible at the stamps.
bool child_visible(std::string_view corp_id, std::string_view child_id, std::string_view as_of,
                   std::string_view as_known_at) {
  Value child = detail::find_child(corp_id, child_id);
  return !child.is_null() && !rowshape::visible_at({std::move(child)}, as_of, as_known_at).empty();
}

}  // namespace

std::vector<Value> list_child_guardians(std::string_view corp_id, std::string_view child_id,
                                        const ChildLinkListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.restriction_kind, opts.relationship)) return {};
  // The stamps are read with the child; the boolean filters come after it.
  if (!child_visible(corp_id, child_id, opts.as_of, opts.as_known_at)) throw child_not_found();
  std::vector<Value> links = visible_links(corp_id, child_id, opts.as_of, opts.as_known_at);
  const std::optional<bool> media = bool_filter(opts.media_publish);
  const std::optional<bool> payer = bool_filter(opts.financial_payer);
  std::erase_if(links, [&](const Value& link) {
    return (!opts.restriction_kind.empty() &&
            text_of(link, "restriction_kind") != opts.restriction_kind) ||
           (!opts.relationship.empty() && text_of(link, "relationship") != opts.relationship) ||
           (media && flag_of(link, "media_publish") != *media) ||
           (payer && flag_of(link, "financial_payer") != *payer);
  });
  detail::sort_newest_first(links, "custody_id");
  links = rowshape::slice_page(std::move(links), offset, limit);
  std::vector<Value> views;
  views.reserve(links.size());
  for (const Value& link : links) views.push_back(detail::custody_view(link));
  return views;
}

bool has_active_media_consent(std::string_view corp_id, std::string_view child_id,
                              const ConsentOptions& opts) {
  tenants::check_corp(corp_id);
  const std::vector<Value> links = visible_links(corp_id, child_id, opts.as_of, opts.as_known_at);
  return std::any_of(links.begin(), links.end(), [](const Value& link) {
    return flag_of(link, "media_publish") && text_of(link, "restriction_kind") != RESTRICTION_COURT;
  });
}

Value revoke_media_consent(std::string_view corp_id, const Value& child_id,
                           const Value& guardian_id, const RevokeConsentOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ENROLLMENT_WRITE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  // The ids, the child (whose visibility reads the stamps) and the guardian,
  // then the reason, then the operation's time.
  const std::string child = detail::require_id(child_id, children::CHILD_PREFIX, kCode);
  const std::string guardian = detail::require_id(guardian_id, GUARDIAN_PREFIX, kCode);
  if (!child_visible(corp_id, child, opts.as_of, opts.as_known_at)) throw child_not_found();
  if (detail::read_for_write(GUARDIANS_TABLE, corp_id, guardian).is_null()) {
    throw guardian_not_found();
  }
  const std::string reason =
      validation::require_text(opts.reason, kCode, {.required = true, .min_len = 1, .max_len = 240});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  cloudhold::atomic(corp_id, [&] {
    std::vector<Value> links = detail::child_links_for_write(corp_id, child);
    if (std::none_of(links.begin(), links.end(), [&](const Value& link) {
          return text_of(link, "guardian_id") == guardian;
        })) {
      throw guardian_not_found();
    }
    if (std::none_of(links.begin(), links.end(),
                     [](const Value& link) { return flag_of(link, "media_publish"); })) {
      throw invalid_custody_link();
    }
    // Consent belongs to the child: one guardian's withdrawal ends it on
    // every link, whoever holds it.
    for (Value& link : links) {
      link["media_publish"] = false;
      link["updated_at"] = now;
      cloudhold::put_item(CUSTODY_LINKS_TABLE, corp_id, text_of(link, "sk"), link);
    }
    cloudhold::append_audit(corp_id, "custody", child, role, "media_consent_revoked",
                            Value{{"guardian_id", guardian}, {"reason", reason}}, now);
  });
  return Value{{"revoked", true}, {"child_id", child}, {"reason", reason}};
}

}  // namespace tby::households
