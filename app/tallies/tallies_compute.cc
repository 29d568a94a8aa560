// The dashboard tallies of one corp.
#include <algorithm>
#include <map>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/rowshape/rowshape.h"
#include "app/tallies/tallies.h"
#include "app/tallies/tallies_internal.h"
#include "app/tenants/tenants.h"

namespace tby::tallies {
namespace {

constexpr std::string_view kHouseholds = "households";

// The fields the household projection reads of each table it is built from.
struct ProjectionFields {
  std::string_view table;
  std::array<std::string_view, 3> fields;
};
constexpr std::array<ProjectionFields, 4> kProjectionReads = {{
    {"households", {"household_id", "sk", ""}},
    {"guardians", {"guardian_id", "household_id", ""}},
    {"custody_links", {"guardian_id", "household_id", "child_id"}},
    {"invoices", {"guardian_id", "balance_cents", ""}},
}};

void add_field(std::vector<std::string>& fields, std::string_view field) {
  if (field.empty()) return;
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.emplace_back(field);
}

// The fields of each table that some tally or the projection reads, with
// created_at for the visibility step.
std::map<std::string, std::vector<std::string>, std::less<>> needed_fields() {
  std::map<std::string, std::vector<std::string>, std::less<>> needed;
  for (const TallySpec& spec : TALLY_SPECS) {
    std::vector<std::string>& fields = needed[std::string(spec.table)];
    add_field(fields, "created_at");
    if (spec.table != kHouseholds) {
      add_field(fields, spec.filter_field);
      add_field(fields, spec.value_field);
    }
  }
  for (const ProjectionFields& p : kProjectionReads) {
    for (std::string_view field : p.fields) add_field(needed[std::string(p.table)], field);
  }
  return needed;
}

class Loader {
 public:
  Loader(std::string_view corp_id, const TallyOptions& opts)
      : corp_id_(corp_id), opts_(opts) {}

  const std::vector<Value>& rows(std::string_view table) {
    if (table == kHouseholds) return projected();
    const auto it = cache_.find(table);
    if (it != cache_.end()) return it->second;
    return cache_.emplace(std::string(table), read(table)).first->second;
  }

 private:
  const std::vector<Value>& projected() {
    if (households_) return *households_;
    const std::vector<Value> homes = read(kHouseholds);
    const std::vector<Value>& guardians = rows("guardians");
    const std::vector<Value>& links = rows("custody_links");
    const std::vector<Value>& invoices = rows("invoices");
    std::vector<Value> out;
    out.reserve(homes.size());
    for (const Value& home : homes) {
      out.push_back(households::project_household(home, guardians, links, invoices));
    }
    households_ = std::move(out);
    return *households_;
  }

  // One Query of the table, cut to the fields read here, at the stamps.
  std::vector<Value> read(std::string_view table) const {
    static const auto kNeeded = needed_fields();
    return rowshape::visible_at(
        cloudhold::query_corp(table, corp_id_, {.fields = kNeeded.find(table)->second}),
        opts_.as_of, opts_.as_known_at);
  }

  std::string_view corp_id_;
  const TallyOptions& opts_;
  std::map<std::string, std::vector<Value>, std::less<>> cache_;
  std::optional<std::vector<Value>> households_;
};

}  // namespace

Value compute_tallies(std::string_view corp_id, const TallyOptions& opts) {
  tenants::check_caller(corp_id, opts.actor_role);
  rowshape::operation_now(opts.as_of, opts.as_known_at);
  Loader loader(corp_id, opts);
  Value result = Value::object();
  for (const TallySpec& spec : TALLY_SPECS) {
    result[std::string(spec.id)] = detail::eval_op(loader.rows(spec.table), spec);
  }
  return result;
}

}  // namespace tby::tallies
