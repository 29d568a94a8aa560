// The adapter of the learning routes. The document bytes (84 and 85) are the
// front end's own and never come here.
#include <array>

#include "app/lanewise/lanewise_internal.h"
#include "app/learning/learning.h"

namespace tby::lanewise::detail {
namespace {

learning::ListOptions child_list(const RouteRequest& r) {
  return {.child_id = q1(r.qs, "child_id"),
          .limit = nullptr,
          .as_of = r.as_of,
          .as_known_at = r.as_known_at};
}

// A list field sent as JSON null is refused here: absent means "none", null
// is no list.
void refuse_null(const Value& body, std::string_view field, std::string_view code) {
  if (!body.is_object()) return;
  auto it = body.find(field);
  if (it != body.end() && it->is_null()) throw BadRequest(std::string(code));
}

RouteValue list_documents(const RouteRequest& r) {
  return scope_page(learning::list_documents(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"child_id", "child_id"}, {"kind", "kind"}},
                     .bool_fields = {{"has_bytes", "has_bytes"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue attach_document(const RouteRequest& r) {
  refuse_null(r.body, "tagged_child_ids", learning::kInvalidDocument);
  return learning::attach_document(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "name", ""),
      {.kind = body_or(r.body, "kind", "other"),
       .visibility = body_or(r.body, "visibility", "staff"),
       .tagged_child_ids = body_or(r.body, "tagged_child_ids", nullptr),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue get_document(const RouteRequest& r) {
  return or_not_found(learning::get_document(r.corp_id, path_id(r),
                                             {.as_of = r.as_of, .as_known_at = r.as_known_at}),
                      learning::kDocumentNotFound);
}

RouteValue list_observations(const RouteRequest& r) {
  return scope_page(learning::list_observations(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"child_id", "child_id"}, {"framework", "framework"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue record_observation(const RouteRequest& r) {
  refuse_null(r.body, "media_doc_ids", learning::kInvalidObservation);
  return learning::record_observation(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "framework", ""),
      body_or(r.body, "domain_code", ""), body_or(r.body, "summary", ""),
      {.media_doc_ids = body_or(r.body, "media_doc_ids", nullptr),
       .visibility = body_or(r.body, "visibility", "guardian"),
       .staff_id = body_or(r.body, "staff_id", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue list_screenings(const RouteRequest& r) {
  return scope_page(learning::list_screenings(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"child_id", "child_id"},
                               {"risk_level", "risk_level"},
                               {"tool_name", "tool_name"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue record_screening(const RouteRequest& r) {
  refuse_null(r.body, "score_json", learning::kInvalidScreening);
  return learning::record_screening(r.corp_id, body_or(r.body, "child_id", ""),
                                    body_or(r.body, "tool_name", ""),
                                    {.score_json = body_or(r.body, "score_json", nullptr),
                                     .risk_level = body_or(r.body, "risk_level", "on_track"),
                                     .as_of = r.as_of,
                                     .as_known_at = r.as_known_at,
                                     .actor_role = r.role});
}

constexpr std::array<RouteEntry, 7> kRoutes = {{
    {lanechart::kRouteListDocuments, list_documents},
    {lanechart::kRouteAttachDocument, attach_document},
    {lanechart::kRouteGetDocument, get_document},
    {lanechart::kRouteListObservations, list_observations},
    {lanechart::kRouteRecordObservation, record_observation},
    {lanechart::kRouteListScreenings, list_screenings},
    {lanechart::kRouteRecordScreening, record_screening},
}};

}  // namespace

RouteValue dispatch_learning(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
