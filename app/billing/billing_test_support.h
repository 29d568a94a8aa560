// Helpers of the tests that drive the billing operations against the shared
// nimbrel: the module-store fixture with events recorded from any thread,
// makers of the child, custody, enrollment and check-in rows other areas own
// (raw puts in those records' shapes), and the footprint of a corp, to prove
// that a refusal wrote nothing.
// Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/billing/billing.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/outcome.h"
#include "tests/support/store_rows.h"
#include "tests/support/threaded_store_test.h"

namespace tby::billing::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";
inline constexpr const char* kT0 = "2026-01-05T09:00:00.000000Z";

// The keys of a map in their order.
inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

template <class Fields>
std::vector<std::string> names(const Fields& fields) {
  return {fields.begin(), fields.end()};
}

// The texts under `field` of the rows, joined by ",".
inline std::string ids_of(const std::vector<Value>& rows, const char* field) {
  std::string out;
  for (const Value& row : rows) out += (out.empty() ? "" : ",") + row[field].get<std::string>();
  return out;
}

class BillingStoreTest : public tby::testing::ThreadedStoreTest {
 protected:
  static Value keyed(const std::string& corp, const std::string& sk, Value row) {
    Value out{{"corp_id", corp}, {"sk", sk}};
    for (auto& [key, value] : row.items()) out[key] = std::move(value);
    return out;
  }

  void put_child(const std::string& child_id, std::string_view erasure_status = "active",
                 const std::string& corp = kCorp) {
    raw_put("children", keyed(corp, child_id,
                              rowshape::make_row(rowshape::kChildFields,
                                                 {child_id, "enc:x", "enc:y", "enc:z", "",
                                                  "SUBJ-" + child_id, "", 40, "en", "", "",
                                                  std::string(erasure_status), false, kT0, kT0})));
  }

  void put_custody(const std::string& custody_id, const std::string& child_id,
                   const std::string& guardian_id, bool financial_payer,
                   std::string_view restriction = "none", const std::string& corp = kCorp) {
    raw_put("custody_links",
            keyed(corp, custody_id,
                  rowshape::make_row(
                      rowshape::kCustodyLinkFields,
                      {custody_id, child_id, guardian_id, "HH-0001", "parent", true, true, true,
                       true, true, financial_payer, std::string(restriction), "", "", kT0, kT0})));
  }

  void put_enrollment(const std::string& enrollment_id, const std::string& child_id,
                      std::int64_t rank, std::string_view status, std::string_view created_at,
                      const std::string& corp = kCorp) {
    raw_put("enrollments",
            keyed(corp, enrollment_id,
                  rowshape::make_row(rowshape::kEnrollmentFields,
                                     {enrollment_id, child_id, "ROOM-0001", "full_time",
                                      "2026-01-01", "", rank, std::string(status), "",
                                      std::string(created_at), std::string(created_at)})));
  }

  void put_checkin(const std::string& attendance_id, const std::string& child_id,
                   const std::string& at, const std::string& corp = kCorp) {
    raw_put("attendance",
            keyed(corp, attendance_id,
                  rowshape::make_row(rowshape::kAttendanceFields,
                                     {attendance_id, child_id, "ROOM-0001", "GUARD-0001", "", "",
                                      "", "checked_in", "GUARD-0001", "", at, "", at, at})));
  }

  // A child with guardians GUARD-0001 and GUARD-0002 as payers.
  void family(const std::string& child_id = "CHD-0001") {
    put_child(child_id);
    put_custody("CUST-0001", child_id, "GUARD-0001", true);
    put_custody("CUST-0002", child_id, "GUARD-0002", true);
  }

  // A plan with the given amounts; returns its id.
  std::string plan(std::int64_t rate = 120000, std::int64_t bps = 1000, std::int64_t fee = 200,
                   std::int64_t grace = 5, const std::string& corp = kCorp) {
    return create_tuition_plan(corp, "Full Day", "infant", "full_time", rate,
                               {.sibling_discount_bps = bps,
                                .late_fee_cents_per_min = fee,
                                .late_grace_mins = grace})["plan_id"]
        .get<std::string>();
  }

  // Everything billing writes for the corp: rows, counters, audit entries, events.
  Value footprint(const std::string& corp = kCorp) {
    Value out = Value::object();
    for (std::string_view table :
         {PLANS_TABLE, INVOICES_TABLE, PAYMENTS_TABLE, SUBSIDIES_TABLE, CLAIMS_TABLE,
          REPLAYS_TABLE}) {
      // By name: the service keeps no attribute order between reads.
      out[std::string(table)] = tby::testing::StoreRows::by_name(Value(rows_of(table, corp)));
    }
    for (std::string_view prefix :
         {PLAN_PREFIX, INVOICE_PREFIX, PAYMENT_PREFIX, SUBSIDY_PREFIX, CLAIM_PREFIX}) {
      out[std::string(prefix)] = stored_seq(corp, std::string(prefix));
    }
    out["audit"] = audit_entries(corp).size();
    std::lock_guard lock(events_mutex);
    out["events"] = events.size();
    return out;
  }
};

}  // namespace tby::billing::testing_support
