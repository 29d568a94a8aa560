// Sending and listing messages.
#include <algorithm>
#include <optional>
#include <set>

#include "app/cloudhold/cloudhold.h"
#include "app/comms/comms.h"
#include "app/comms/comms_internal.h"
#include "app/lanechart/lanechart.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::comms {
namespace {

// A send settles the role, the time and the two ids, reads the child, the household and the
// custody links that join them, and only then checks the sender and body. The links are loaded
// once and handed to the guardian check, so every refusal made here comes before a number is
// taken. The write is one atomic block of number, row and audit entry. Listing validates its
// paging and filters, queries by equality and leaves order and paging to newest_page; both paths
// return the fields of kMessageViewFields.
constexpr cloudhold::ReadOptions kConsistent{.consistent = true};

bool is_child_id(std::string_view s) { return lanechart::is_entity_id(s, "CHD"); }
bool is_household_id(std::string_view s) { return lanechart::is_entity_id(s, "HH"); }

struct Accepted {
  std::string sender_kind;
  std::string sender_id;
  std::string body;
  std::string guardian_id;
};

// An empty guardian_id passes and stays empty, which the later steps read as nobody named. The
// other three values are required.
Accepted check_values(const Value& sender_kind, const Value& sender_id, const Value& body,
                      const Value& guardian_id) {
  Accepted a;
  a.sender_kind = validation::require_enum(sender_kind, SENDER_KINDS, kInvalidMessage);
  a.sender_id = validation::require_text(
      sender_id, kInvalidMessage, {.required = true, .one_word = true, .min_len = 2, .max_len = 24});
  a.body = validation::require_text(body, kInvalidMessage,
                                    {.required = true, .min_len = 1, .max_len = MAX_BODY});
  a.guardian_id =
      validation::require_text(guardian_id, kInvalidMessage, {.one_word = true, .max_len = 20});
  return a;
}

// The child's links in the household, read as stored (consistent, not
// through the index: they gate the send).
std::vector<Value> household_links(std::string_view corp_id, const std::string& child_id,
                                   const std::string& household_id) {
  // Only the fields the guardian rules read are fetched. A rule on a further field must add it
  // here, or text_of would give "" for it on each link.
  return cloudhold::query_corp(
      detail::CUSTODY_LINKS_TABLE, corp_id,
      {.where = {{"child_id", child_id}, {"household_id", household_id}},
       .fields = {"guardian_id", "restriction_kind", "education_view"},
       .consistent = true});
}

// A guardian sender needs a qualifying link for everyone involved, while staff are refused only
// when the named guardian is under a court order. So GUARD-0009 without a link is refused as a
// sender but may be named by staff.
void check_guardian_rules(const std::vector<Value>& links, const Accepted& a) {
  if (a.sender_kind == SENDER_GUARDIAN) {
    // The set folds a guardian who names themselves into one check; otherwise both sender and
    // named guardian must pass.
    std::set<std::string> ids = {a.sender_id};
    if (!a.guardian_id.empty()) ids.insert(a.guardian_id);
    for (const std::string& id : ids) {
      const bool held = std::any_of(links.begin(), links.end(), [&](const Value& link) {
        return detail::text_of(link, "guardian_id") == id && guardian_link_qualifies(link);
      });
      if (!held) throw guardian_access_denied();
    }
    return;
  }
  if (a.guardian_id.empty()) return;
  for (const Value& link : links) {
    if (detail::text_of(link, "guardian_id") == a.guardian_id &&
        detail::text_of(link, "restriction_kind") == "court_order") {
      throw guardian_access_denied();
    }
  }
}

}  // namespace

Value message_view(const Value& record) {
  return rowshape::in_field_order(record, kMessageViewFields);
}

// The education view must be a stored boolean true: a missing field or the text "true" does not
// qualify. Restrictions other than court_order do not disqualify.
bool guardian_link_qualifies(const Value& link) {
  if (!link.is_object()) return false;
  if (detail::text_of(link, "restriction_kind") == "court_order") return false;
  const auto it = link.find("education_view");
  return it != link.end() && it->is_boolean() && it->get<bool>();
}

Value send_message(std::string_view corp_id, const Value& child_id, const Value& household_id,
                   const Value& sender_kind, const Value& sender_id, const Value& body,
                   const SendOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string child = validation::require_text(
      child_id, kInvalidMessage, {.required = true, .one_word = true, .pattern = is_child_id});
  const std::string household =
      validation::require_text(household_id, kInvalidMessage,
                               {.required = true, .one_word = true, .pattern = is_household_id});

  const Value child_row = cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child, kConsistent);
  if (child_row.is_null() ||
      cloudhold::get_item(detail::HOUSEHOLDS_TABLE, corp_id, household, kConsistent).is_null()) {
    throw invalid_message();
  }
  // Tested before the links and the body, so an erased child is reported as erased even when those
  // would be refused too.
  if (detail::text_of(child_row, "erasure_status") == "crypto_shredded") throw child_erased();
  const std::vector<Value> links = household_links(corp_id, child, household);
  // Staff need this link as well: a child and household that both exist but are not joined make an
  // invalid message.
  if (links.empty()) throw invalid_message();

  const Accepted a = check_values(sender_kind, sender_id, body, opts.guardian_id);
  check_guardian_rules(links, a);
  // GUARD-0001 naming GUARD-0003 stores GUARD-0003, GUARD-0001 naming nobody stores GUARD-0001,
  // and staff naming nobody store "".
  const std::string guardian =
      !a.guardian_id.empty() ? a.guardian_id
                             : (a.sender_kind == SENDER_GUARDIAN ? a.sender_id : std::string());

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string message_id =
        rowshape::new_id(MESSAGE_PREFIX, cloudhold::next_seq(corp_id, MESSAGE_PREFIX));
    // The values are matched to kMessageFields by position, so a change to that order must be made
    // here too.
    const Value row = rowshape::make_row(
        rowshape::kMessageFields,
        {message_id, child, household, guardian, a.sender_kind, a.sender_id, a.body, now});
    cloudhold::put_item(MESSAGES_TABLE, corp_id, message_id, row);
    cloudhold::append_audit(corp_id, "message", message_id, role, "send",
                            Value{{"household_id", household}}, now);
    return row;
  });
  return message_view(record);
}

std::vector<Value> list_messages(std::string_view corp_id, const ListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  std::string_view kind = {};
  // An empty kind means no filter, but a blank one strips to "" and is refused.
  if (!opts.sender_kind.empty()) {
    kind = platform::text::strip(opts.sender_kind);
    if (kind != SENDER_STAFF && kind != SENDER_GUARDIAN) throw invalid_message();
  }
  // Placed after the checks above, so a bad limit, offset or kind still throws when an id filter
  // is blank.
  if (rowshape::has_blank_filter(opts.child_id, opts.household_id)) return {};

  Value where = Value::object();
  if (!opts.child_id.empty()) where["child_id"] = std::string(opts.child_id);
  if (!opts.household_id.empty()) where["household_id"] = std::string(opts.household_id);
  if (!kind.empty()) where["sender_kind"] = std::string(kind);
  // The query sets no limit, because a page can be cut only once the matching rows are ordered and
  // filtered by the stamps.
  return rowshape::newest_page(cloudhold::query_corp(MESSAGES_TABLE, corp_id, {.where = where}),
                               {.fields = kMessageViewFields,
                                .limit = limit,
                                .offset = offset,
                                .as_of = opts.as_of,
                                .as_known_at = opts.as_known_at});
}

}  // namespace tby::comms
