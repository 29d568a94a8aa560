// The guardian portal, routes 124 to 128: the guardian's access key from the
// request headers and the guardian id from the query go to the portal
// module, which checks them; four of the five results are paged here.
#include <array>
#include <string>

#include "app/lanewise/lanewise_internal.h"
#include "app/portal/portal.h"
#include "app/rowshape/rowshape.h"
#include "platform/text/text.h"

namespace tby::lanewise::detail {

std::string extract_portal_key(const Headers& headers) {
  // Only X-Access-Key: an Authorization value is the front end's own
  // credential in bearer mode, never a guardian's key.
  for (const auto& [name, value] : headers) {
    if (platform::text::iequals_ascii(name, "X-Access-Key")) {
      return std::string(platform::text::strip(value));
    }
  }
  return {};
}

namespace {

struct PortalArgs {
  std::string access_key;
  std::string guardian_id;
};

PortalArgs portal_args(const RouteRequest& r) {
  static const Headers kNone;
  return {extract_portal_key(r.headers ? *r.headers : kNone), std::string(q1(r.qs, "guardian_id"))};
}

// The whole list cut by the query's limit and offset, read after the list.
ListResult full_list_page(std::vector<Value> rows, const QueryMap& qs) {
  const auto [limit, offset] = q_limit_offset(qs);
  const auto total = static_cast<std::int64_t>(rows.size());
  return ListResult{rowshape::slice_page(std::move(rows), offset, limit), total, limit, offset,
                    rowshape::offset_beyond_range(q1(qs, "offset"))};
}

portal::PortalOptions options(const RouteRequest& r, const PortalArgs& a) {
  return {.access_key = a.access_key, .as_of = r.as_of, .as_known_at = r.as_known_at};
}

RouteValue portal_children(const RouteRequest& r) {
  const PortalArgs a = portal_args(r);
  return full_list_page(portal::portal_children(r.corp_id, a.guardian_id, options(r, a)), r.qs);
}

// Not paged: limit and offset are not read.
RouteValue portal_daily_digest(const RouteRequest& r) {
  const PortalArgs a = portal_args(r);
  return portal::portal_daily_digest(r.corp_id, a.guardian_id, q1(r.qs, "child_id"),
                                     {.service_date = std::string(q1(r.qs, "service_date")),
                                      .access_key = a.access_key,
                                      .as_of = r.as_of,
                                      .as_known_at = r.as_known_at});
}

RouteValue portal_incidents(const RouteRequest& r) {
  const PortalArgs a = portal_args(r);
  return full_list_page(portal::portal_incidents(r.corp_id, a.guardian_id, options(r, a)), r.qs);
}

RouteValue portal_invoices(const RouteRequest& r) {
  const PortalArgs a = portal_args(r);
  return full_list_page(portal::portal_invoices(r.corp_id, a.guardian_id, options(r, a)), r.qs);
}

RouteValue portal_messages(const RouteRequest& r) {
  const PortalArgs a = portal_args(r);
  return full_list_page(
      portal::portal_messages(r.corp_id, a.guardian_id, q1(r.qs, "child_id"), options(r, a)),
      r.qs);
}

constexpr std::array<RouteEntry, 5> kPortalRoutes = {{
    {lanechart::kRoutePortalChildren, portal_children},
    {lanechart::kRoutePortalDailyDigest, portal_daily_digest},
    {lanechart::kRoutePortalIncidents, portal_incidents},
    {lanechart::kRoutePortalInvoices, portal_invoices},
    {lanechart::kRoutePortalMessages, portal_messages},
}};

}  // namespace

std::span<const RouteEntry> portal_routes() { return kPortalRoutes; }

}  // namespace tby::lanewise::detail
