// Observations of a child against a learning framework.
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/learning/learning_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::learning {
namespace {

using detail::kDocuments;
using detail::kObservationFields;
using detail::kObservations;

struct Accepted {
  std::string child_id, framework, domain_code, summary, visibility, staff_id;
  std::vector<std::string> media_doc_ids;
};

Accepted check_values(const Value& child_id, const Value& framework, const Value& domain_code,
                      const Value& summary, const ObservationOptions& opts) {
  constexpr std::string_view kCode = kInvalidObservation;
  Accepted a;
  a.child_id = detail::require_id(child_id, "CHD", kCode);
  a.framework = validation::require_text(framework, kCode, {.required = true, .max_len = 60});
  a.domain_code = validation::require_text(domain_code, kCode,
                                           {.required = true, .one_word = true, .max_len = 40});
  a.summary = validation::require_text(summary, kCode, {.required = true, .max_len = 2000});
  a.media_doc_ids = detail::require_id_list(opts.media_doc_ids, "DOC", kCode, 20);
  a.visibility = validation::require_enum(opts.visibility, {"guardian", "staff"}, kCode);
  a.staff_id = detail::require_id(opts.staff_id, "STF", kCode, false);
  return a;
}

}  // namespace

std::vector<Value> list_observations(std::string_view corp_id, const ListOptions& opts) {
  return detail::list_rows(corp_id, kObservations, kObservationFields, opts);
}

Value record_observation(std::string_view corp_id, const Value& child_id, const Value& framework,
                         const Value& domain_code, const Value& summary,
                         const ObservationOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(child_id, framework, domain_code, summary, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    children::get_changeable_child(corp_id, a.child_id);
    if (!a.staff_id.empty() && cloudhold::get_item("staff", corp_id, a.staff_id).is_null()) {
      throw staff_not_found();
    }
    for (const std::string& doc : a.media_doc_ids) {
      if (cloudhold::get_item(kDocuments, corp_id, doc).is_null()) {
        throw document_not_found();
      }
    }
    const std::string id = rowshape::new_id("OBS", cloudhold::next_seq(corp_id, "OBS"));
    Value media = Value::array();
    for (const std::string& doc : a.media_doc_ids) media.push_back(doc);
    const Value record = rowshape::make_row(
        kObservationFields, {id, a.child_id, a.staff_id, a.framework, a.domain_code, a.summary,
                             media, a.visibility, now});
    cloudhold::put_item(kObservations, corp_id, id, record);
    cloudhold::append_audit(corp_id, "observation", id, role, "create",
                            Value{{"child_id", a.child_id}, {"framework", a.framework}}, now);
    return record;
  });
  return detail::reply(kObservations, row, kObservationFields, role);
}

}  // namespace tby::learning
