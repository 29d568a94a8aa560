// The adapter of the learning routes. The document bytes (84 and 85) are the
// front end's own and never come here.
#include <array>

#include "app/lanewise/lanewise_adapters.h"
#include "app/learning/learning.h"

namespace tby::lanewise::detail {
namespace {

std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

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
  return learning::attach_document(r.corp_id, s(r.body, "child_id"), s(r.body, "name"),
                                   {.kind = s(r.body, "kind", "other"),
                                    .visibility = s(r.body, "visibility", "staff"),
                                    .tagged_child_ids = s(r.body, "tagged_child_ids", nullptr),
                                    .as_of = r.as_of,
                                    .as_known_at = r.as_known_at,
                                    .actor_role = r.role});
}

RouteValue get_document(const RouteRequest& r) {
  Value doc = learning::get_document(r.corp_id, path_id(r),
                                     {.as_of = r.as_of, .as_known_at = r.as_known_at});
  if (doc.is_null() || doc.empty()) throw NotFound(std::string(learning::kDocumentNotFound));
  return doc;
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
  return learning::record_observation(r.corp_id, s(r.body, "child_id"), s(r.body, "framework"),
                                      s(r.body, "domain_code"), s(r.body, "summary"),
                                      {.media_doc_ids = s(r.body, "media_doc_ids", nullptr),
                                       .visibility = s(r.body, "visibility", "guardian"),
                                       .staff_id = s(r.body, "staff_id", ""),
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
  return learning::record_screening(r.corp_id, s(r.body, "child_id"), s(r.body, "tool_name"),
                                    {.score_json = s(r.body, "score_json", nullptr),
                                     .risk_level = s(r.body, "risk_level", "on_track"),
                                     .as_of = r.as_of,
                                     .as_known_at = r.as_known_at,
                                     .actor_role = r.role});
}

struct Route {
  int route_no;
  RouteValue (*run)(const RouteRequest&);
};

constexpr std::array<Route, 7> kRoutes = {{
    {81, list_documents},
    {82, attach_document},
    {83, get_document},
    {86, list_observations},
    {87, record_observation},
    {88, list_screenings},
    {89, record_screening},
}};

}  // namespace

RouteValue dispatch_learning(const RouteRequest& r) {
  for (const Route& route : kRoutes) {
    if (route.route_no == r.route_no) return route.run(r);
  }
  throw InvalidValue("unknown_route");
}

}  // namespace tby::lanewise::detail
