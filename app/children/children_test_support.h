// Helpers of the tests that drive the children operations against the shared
// nimbrel: a fixture that starts every test on an empty store and records the
// domain events published, the outcome of a call as "kind:code", and readers
// of what really reached the tables. Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "platform/aws/clients.h"
#include "platform/errors/errors.h"

namespace tby::children::testing_support {

// "ok", or the kind and code of the error a call raised, such as
// "value:invalid_child", "permission:missing_corp", "not_found:child_not_found".
inline std::string outcome(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const BadRequest& e) {
    return "bad:" + e.code();
  } catch (const InvalidValue& e) {
    return "value:" + e.code();
  } catch (const NotFound& e) {
    return "not_found:" + e.code();
  } catch (const PermissionDenied& e) {
    return "permission:" + e.code();
  } catch (const WrongType& e) {
    return "type:" + e.code();
  } catch (const StoreConflict& e) {
    return "conflict:" + e.code();
  } catch (const StoreUnavailable& e) {
    return "unavailable:" + e.code();
  } catch (const RuntimeFailure& e) {
    return "runtime:" + e.code();
  }
  return "ok";
}

class ChildrenStoreTest : public cloudhold::testing_support::StoreTest {
 protected:
  void SetUp() override {
    ::unsetenv("ALLOWED_CORPS");  // the built-in alpha-corp, beta-corp, zz-probe
    StoreTest::SetUp();
    cloudhold::ensure_ready();  // so that raw reads find the tables
    cloudhold::detail::set_event_publisher(
        [this](const cloudhold::QueuedEvent& ev) { events.push_back(ev); });
  }

  // The audit entries of the corp as stored, oldest first.
  std::vector<Value> audit_entries(const std::string& corp) {
    std::vector<Value> rows = cloudhold::query_corp("audit_logs", corp);
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
      return a["audit_id"].get<std::string>() < b["audit_id"].get<std::string>();
    });
    return rows;
  }

  // The stored counter value, 0 for none.
  std::int64_t stored_seq(const std::string& corp, const std::string& name) {
    Value row = raw_row(rowshape::SEQUENCES_TABLE, corp, name);
    return row.is_null() ? 0 : row["n"].get<std::int64_t>();
  }

  // Writes a record straight to the table, past the store.
  void raw_put(std::string_view table, const Value& record) {
    raw_ddb->put_item(Value{{"TableName", cloudhold::detail::table_name(table)},
                            {"Item", rowshape::from_plain(record)}});
  }
  void raw_delete(std::string_view table, const std::string& corp, const std::string& sk) {
    raw_ddb->delete_item(Value{{"TableName", cloudhold::detail::table_name(table)},
                               {"Key", {{"corp_id", {{"S", corp}}}, {"sk", {{"S", sk}}}}}});
  }

  // Registers with the defaults and returns the view.
  Value register_one(const std::string& corp, const std::string& first, const std::string& last,
                     const std::string& dob, RegisterOptions opts = {}) {
    return register_child(corp, first, last, dob, opts);
  }

  std::vector<cloudhold::QueuedEvent> events;
};

// Today's date (UTC) shifted by `days`.
inline std::string date_from_today(std::int64_t days) {
  return rowshape::add_days(rowshape::utc_now().substr(0, 10), days);
}

}  // namespace tby::children::testing_support
