// Developmental screenings, with the child's age corrected for a preterm
// birth.
#include <algorithm>
#include <string>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/learning/learning_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::learning {
namespace {

using detail::kScreeningFields;
using detail::kScreenings;

struct Accepted {
  std::string child_id, tool_name, risk_level;
  Value scores = Value::object();
};

Value check_scores(const Value& scores) {
  constexpr std::string_view kCode = kInvalidScreening;
  if (scores.is_null()) return Value::object();
  if (!scores.is_object() || scores.size() > 50) throw invalid_screening();
  Value out = Value::object();
  for (const auto& [name, score] : scores.items()) {
    validation::require_text(name, kCode, {.required = true, .one_word = true, .max_len = 40});
    out[name] = validation::require_strict_int(score, kCode, 0, 1000);
  }
  return out;
}

Accepted check_values(const Value& child_id, const Value& tool_name, const ScreeningOptions& opts) {
  constexpr std::string_view kCode = kInvalidScreening;
  Accepted a;
  a.child_id = detail::require_id(child_id, "CHD", kCode);
  a.tool_name = validation::require_text(tool_name, kCode,
                                         {.required = true, .one_word = true, .max_len = 40});
  a.scores = check_scores(opts.score_json);
  a.risk_level = validation::require_enum(opts.risk_level, {"on_track", "monitor", "refer"}, kCode);
  return a;
}

}  // namespace

std::vector<Value> list_screenings(std::string_view corp_id, const ListOptions& opts) {
  return detail::list_rows(corp_id, kScreenings, kScreeningFields, opts);
}

Value record_screening(std::string_view corp_id, const Value& child_id, const Value& tool_name,
                       const ScreeningOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(child_id, tool_name, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const Value child = children::get_changeable_child(corp_id, a.child_id);
    const std::string dob = children::open_child_field(corp_id, child, "dob");
    const std::int64_t age = rowshape::age_months(dob, now.substr(0, 10));
    // Each week born before term takes a quarter of a month off the age.
    const auto weeks = child.find("gestational_weeks");
    const std::int64_t born_at =
        weeks != child.end() && weeks->is_number_integer() ? weeks->get<std::int64_t>() : 40;
    const std::int64_t adjusted =
        born_at < 40 ? std::max<std::int64_t>(0, age - (40 - born_at) / 4) : age;
    const std::string id = rowshape::new_id("SCRN", cloudhold::next_seq(corp_id, "SCRN"));
    const Value record = rowshape::make_row(
        kScreeningFields,
        {id, a.child_id, a.tool_name, age, adjusted, a.scores, a.risk_level, now});
    cloudhold::put_item(kScreenings, corp_id, id, record);
    cloudhold::append_audit(corp_id, "screening", id, role, "create",
                            Value{{"child_id", a.child_id}, {"tool_name", a.tool_name}}, now);
    return record;
  });
  return detail::reply(kScreenings, row, kScreeningFields, role);
}

}  // namespace tby::learning
