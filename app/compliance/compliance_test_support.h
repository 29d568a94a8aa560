// Helpers of the compliance module tests against the shared nimbrel: the
// module-store fixture with events recorded from any thread, makers of the
// rows other areas own (raw puts with the fields compliance reads), and the
// footprint of a corp, to prove that a refusal wrote nothing.
// Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/footprint.h"
#include "tests/support/module_store_test.h"
#include "tests/support/threaded_store_test.h"
#include "tests/support/outcome.h"

namespace tby::compliance::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";
inline constexpr const char* kT0 = "2026-01-05T09:00:00.000000Z";

// The texts under `field` of the rows, joined by ",".
inline std::string ids_of(const std::vector<Value>& rows, const char* field) {
  std::string out;
  for (const Value& row : rows) out += (out.empty() ? "" : ",") + row[field].get<std::string>();
  return out;
}

inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

class ComplianceStoreTest : public tby::testing::ThreadedStoreTest {
 protected:
  // A raw row of `table` keyed by its sk, with the fields given.
  void put(std::string_view table, const std::string& sk, Value fields,
           const std::string& corp = kCorp) {
    Value row{{"corp_id", corp}, {"sk", sk}};
    for (auto& [key, value] : fields.items()) row[key] = std::move(value);
    raw_put(table, row);
  }

  // A child with sealed names and birth date, as registration stores it.
  void put_child(const std::string& child_id, Value extra = Value::object(),
                 const std::string& corp = kCorp) {
    Value row{{"child_id", child_id}};
    for (auto [field, plain] : {std::pair{"first_name", "Ada"}, std::pair{"last_name", "Byrne"},
                                std::pair{"dob", "2022-04-01"}}) {
      row[field] = cloudhold::encrypt_pii(
          plain, rowshape::sealed_field_aad(corp, "children", child_id, field));
    }
    row.update(Value{{"medical_notes", "asthma"},
                     {"subject_ref", "SUBJ-" + child_id},
                     {"dedupe_hash", "dd-" + child_id},
                     {"erasure_status", "active"},
                     {"legal_hold", false},
                     {"created_at", kT0},
                     {"updated_at", kT0}});
    row.update(extra);
    put("children", child_id, row, corp);
    put("child_dedupe", "dd-" + child_id, Value{{"child_id", child_id}, {"created_at", kT0}}, corp);
  }

  void put_guardian(const std::string& guardian_id, const std::string& corp = kCorp) {
    put("guardians", guardian_id, Value{{"guardian_id", guardian_id}, {"created_at", kT0}}, corp);
  }

  void put_custody(const std::string& custody_id, const std::string& child_id,
                   const std::string& guardian_id, bool legal,
                   std::string_view restriction = "none", const std::string& corp = kCorp) {
    put("custody_links", custody_id,
        Value{{"custody_id", custody_id},
              {"child_id", child_id},
              {"guardian_id", guardian_id},
              {"legal_custody", legal},
              {"financial_payer", true},
              {"restriction_kind", std::string(restriction)},
              {"restriction_expires_at", ""},
              {"created_at", kT0}},
        corp);
  }

  // A child with one guardian of legal custody: the ground of an erasure.
  void put_family(const std::string& child_id, const std::string& guardian_id,
                  Value child_extra = Value::object()) {
    put_child(child_id, std::move(child_extra));
    put_guardian(guardian_id);
    put_custody("CUST-" + child_id.substr(4), child_id, guardian_id, true);
  }

  tby::testing::Footprint footprint(std::string_view corp = kCorp) {
    tby::testing::Footprint f = tby::testing::footprint(
        store_rows, corp, {"activities", "erasure_requests", "children", "child_dedupe", "documents"},
        {"ACT", "ERAS"});
    std::lock_guard lock(events_mutex);
    f.events = events.size();
    return f;
  }

  std::size_t event_count(std::string_view type) {
    std::lock_guard lock(events_mutex);
    std::size_t n = 0;
    for (const auto& ev : events) n += ev.event_type == type ? 1 : 0;
    return n;
  }
};

}  // namespace tby::compliance::testing_support
