// Messages, the daily care digest and the dashboard tallies: routes 110 to 112 and 129.
#include <array>

#include "app/comms/comms.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/tallies/tallies.h"
#include "platform/text/text.h"

namespace tby::lanewise::detail {
namespace {

// The sender kind is checked before any message is read; the household and
// the kind then filter the page.
RouteValue list_messages(const RouteRequest& r) {
  const std::string_view kind = q1(r.qs, "sender_kind");
  if (!kind.empty()) {
    const std::string_view word = platform::text::strip(kind);
    if (word != comms::SENDER_STAFF && word != comms::SENDER_GUARDIAN) {
      throw comms::invalid_message();
    }
  }
  return scope_page(comms::list_messages(r.corp_id, {.child_id = q1(r.qs, "child_id"),
                                                     .limit = nullptr,
                                                     .as_of = r.as_of,
                                                     .as_known_at = r.as_known_at}),
                    r.qs,
                    {.exact = {{"sender_kind", "sender_kind"}, {"household_id", "household_id"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

// The front end knows the caller's corp and role, never the person, and
// this route admits staff roles only: a message cannot claim to come from a
// guardian. Staff record a guardian's words naming the guardian instead.
RouteValue send_message(const RouteRequest& r) {
  const Value sender_kind = body_or(r.body, "sender_kind", "");
  if (sender_kind == comms::SENDER_GUARDIAN) throw comms::guardian_access_denied();
  return comms::send_message(r.corp_id, body_or(r.body, "child_id", ""),
                             body_or(r.body, "household_id", ""), sender_kind,
                             body_or(r.body, "sender_id", ""), body_or(r.body, "body", ""),
                             {.guardian_id = body_or(r.body, "guardian_id", ""),
                              .as_of = r.as_of,
                              .as_known_at = r.as_known_at,
                              .actor_role = r.role});
}

RouteValue daily_care_digest(const RouteRequest& r) {
  return comms::daily_care_digest(r.corp_id, path_id(r),
                                  {.service_date = std::string(q1(r.qs, "service_date")),
                                   .as_of = r.as_of,
                                   .as_known_at = r.as_known_at});
}

RouteValue compute_tallies(const RouteRequest& r) {
  return tallies::compute_tallies(
      r.corp_id, {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

constexpr std::array<RouteEntry, 4> kCommsRoutes = {{
    {lanechart::kRouteListMessages, list_messages},
    {lanechart::kRouteSendMessage, send_message},
    {lanechart::kRouteDailyCareDigest, daily_care_digest},
    {lanechart::kRouteComputeTallies, compute_tallies},
}};

}  // namespace

std::span<const RouteEntry> comms_routes() { return kCommsRoutes; }

}  // namespace tby::lanewise::detail
