// The portal's view of comms: a child's daily digest and the messages a
// guardian may read.
#include <string>
#include <vector>

#include "app/comms/comms.h"
#include "app/portal/portal_internal.h"

namespace tby::portal {

// Serves a child's daily digest and messages from comms to a guardian. Both functions first call
// open_portal, which checks the key and returns the guardian with the children and households they
// may see; only then is comms asked. The caller's as_of and as_known_at go to both steps, so
// access and content are judged at the same stamps.
Value portal_daily_digest(std::string_view corp_id, std::string_view guardian_id,
                          std::string_view child_id, const DigestOptions& opts) {
  const detail::Guardian g =
      detail::open_portal(corp_id, guardian_id, opts.access_key, opts.as_of, opts.as_known_at);
  if (!g.has_child(child_id)) throw guardian_access_denied();
  return comms::daily_care_digest(g.corp_id, child_id,
                                  {.service_date = opts.service_date,
                                   .as_of = opts.as_of,
                                   .as_known_at = opts.as_known_at});
}

std::vector<Value> portal_messages(std::string_view corp_id, std::string_view guardian_id,
                                   std::string_view child_id, const PortalOptions& opts) {
  const detail::Guardian g =
      detail::open_portal(corp_id, guardian_id, opts.access_key, opts.as_of, opts.as_known_at);
  // An empty child_id means all of the guardian's children; a named child who is not theirs throws
  // instead of giving an empty list.
  if (!child_id.empty() && !g.has_child(child_id)) throw guardian_access_denied();
  std::vector<Value> out;
  if (g.children.empty()) return out;
  for (Value& message : comms::list_messages(g.corp_id, {.child_id = child_id,
                                                         .limit = nullptr,
                                                         .as_of = opts.as_of,
                                                         .as_known_at = opts.as_known_at})) {
    auto households = g.households.find(detail::text_of(message, "child_id"));
    if (households == g.households.end()) continue;
    // Two guardians may share a child through different households, so the message's household
    // must be among this guardian's own links to that child.
    if (!households->second.contains(detail::text_of(message, "household_id"))) continue;
    const std::string addressed = detail::text_of(message, "guardian_id");
    if (!addressed.empty() && addressed != g.guardian_id) continue;
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace tby::portal
