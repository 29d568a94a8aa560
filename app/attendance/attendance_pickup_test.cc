#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/attendance/attendance_test_support.h"

namespace tby::attendance {
namespace {

using testing_support::kCorp;
using testing_support::kLongAgo;
using testing_support::LinkSpec;
using testing_support::outcome;
using testing_support::stamp_from_now;

constexpr const char* kPin = "8093";
constexpr const char* kCode = "4718";
constexpr const char* kRoom = "ROOM-0001";

class PickupTest : public testing_support::AttendanceStoreTest {
 protected:
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_room(kRoom);
  }
  // A child checked in to kRoom (its record written as check-in writes it,
  // presence left to the rebuild); returns the attendance id.
  std::string child_present(const std::string& child_id) {
    const std::string id = "ATT-" + child_id.substr(4);
    put_child(child_id, 30, kRoom);
    cloudhold::put_item(ATTENDANCE_TABLE, kCorp, id,
                        rowshape::make_row(rowshape::kAttendanceFields,
                                           {id, child_id, kRoom, "", "", "", "", CHECKED_IN, "",
                                            "", kLongAgo, "", kLongAgo, kLongAgo}));
    return id;
  }
  // The safeguarding entries written so far.
  std::vector<Value> safeguarding() {
    std::vector<Value> found;
    for (const Value& entry : audit_entries()) {
      if (entry["entity_type"] == "safeguarding") found.push_back(entry);
    }
    return found;
  }
};

// Every row of the pickup decision, judged at a check-out (which always
// verifies): the outcome, and for a court order the one safeguarding entry
// naming the child and the guardian whose link bears it.
TEST_F(PickupTest, DecisionTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& child)> given;
    std::string guardian_id, pin, pass_code;
    std::string expected;
    std::string restricted_guardian = {};  // the guardian a safeguarding entry names
  };
  const std::string later = stamp_from_now(30);
  const std::string earlier = stamp_from_now(-1);
  const std::vector<Case> cases = {
      {"pass: no pass of this child with this code",
       [&](const std::string&) {
         put_guardian("GUARD-0001", kPin);
         put_pass("PASS-0900", "CHD-0999", "GUARD-0001", kCode, later);
       },
       "", "", kCode, "value:invalid_pickup_pass"},
      {"pass: matches, none active",
       [&](const std::string& child) {
         put_link(child, "GUARD-0001");
         put_pass("PASS-0901", child, "GUARD-0001", kCode, later, "revoked");
         put_pass("PASS-0902", child, "GUARD-0001", kCode, later, "used");
       },
       "", "", kCode, "value:invalid_pickup_pass"},
      {"pass: active, as-of later than its expiry",
       [&](const std::string& child) {
         put_link(child, "GUARD-0001");
         put_pass("PASS-0903", child, "GUARD-0001", kCode, earlier);
       },
       "", "", kCode, "value:pickup_pass_expired"},
      {"pass: the issuer has no link",
       [&](const std::string& child) { put_pass("PASS-0904", child, "GUARD-0002", kCode, later); },
       "", "", kCode, "value:pickup_not_authorized"},
      {"pass: the issuer has a parent-requested link",
       [&](const std::string& child) {
         put_link(child, "GUARD-0002", {.restriction = "parent_requested"});
         put_pass("PASS-0905", child, "GUARD-0002", kCode, later);
       },
       "", "", kCode, "value:pickup_not_authorized"},
      {"pass: the issuer has no pickup right",
       [&](const std::string& child) {
         put_link(child, "GUARD-0002", {.pickup_right = false});
         put_pass("PASS-0906", child, "GUARD-0002", kCode, later);
       },
       "", "", kCode, "value:pickup_not_authorized"},
      {"pass: the issuer is under a court order",
       [&](const std::string& child) {
         put_link(child, "GUARD-0002", {.restriction = "court_order"});
         put_pass("PASS-0907", child, "GUARD-0002", kCode, later);
       },
       "", "", kCode, "value:pickup_restricted_court_order", "GUARD-0002"},
      {"pass: the issuer holds an unrestricted right",
       [&](const std::string& child) {
         put_link(child, "GUARD-0001");
         put_pass("PASS-0908", child, "GUARD-0001", kCode, later);
       },
       "", "", kCode, "ok"},
      {"neither pass nor guardian", [&](const std::string&) {}, "", kPin, "",
       "value:pickup_not_authorized"},
      {"guardian: no such guardian", [&](const std::string&) {}, "GUARD-0777", kPin, "",
       "not_found:guardian_not_found"},
      {"guardian: no link to the child",
       [&](const std::string&) { put_guardian("GUARD-0003", kPin); }, "GUARD-0003", kPin, "",
       "value:pickup_not_authorized"},
      {"guardian: a court-ordered link, and a wrong PIN",
       [&](const std::string& child) {
         put_guardian("GUARD-0003", kPin);
         put_link(child, "GUARD-0003");
         put_link(child, "GUARD-0003", {.pickup_right = false, .restriction = "court_order"});
       },
       "GUARD-0003", "0000", "", "value:pickup_restricted_court_order", "GUARD-0003"},
      {"guardian: parent-requested beside an unrestricted link",
       [&](const std::string& child) {
         put_guardian("GUARD-0003", kPin);
         put_link(child, "GUARD-0003");
         put_link(child, "GUARD-0003", {.restriction = "parent_requested"});
       },
       "GUARD-0003", kPin, "", "value:pickup_not_authorized"},
      {"guardian: links without an unrestricted pickup right",
       [&](const std::string& child) {
         put_guardian("GUARD-0003", kPin);
         put_link(child, "GUARD-0003", {.pickup_right = false});
       },
       "GUARD-0003", kPin, "", "value:pickup_not_authorized"},
      {"guardian: right held, PIN missing",
       [&](const std::string& child) {
         put_guardian("GUARD-0004", kPin);
         put_link(child, "GUARD-0004");
       },
       "GUARD-0004", "", "", "value:invalid_pickup_pin"},
      {"guardian: right held, PIN wrong",
       [&](const std::string& child) {
         put_guardian("GUARD-0004", kPin);
         put_link(child, "GUARD-0004");
       },
       "GUARD-0004", "8094", "", "value:invalid_pickup_pin"},
      {"guardian: right held, PIN right",
       [&](const std::string& child) {
         put_guardian("GUARD-0004", kPin);
         put_link(child, "GUARD-0004");
       },
       "GUARD-0004", kPin, "", "ok"},
      {"pass beside a court-ordered guardian: only the pass is judged",
       [&](const std::string& child) {
         put_guardian("GUARD-0005", kPin);
         put_link(child, "GUARD-0005", {.restriction = "court_order"});
         put_link(child, "GUARD-0001");
         put_pass("PASS-0909", child, "GUARD-0001", kCode, later);
       },
       "GUARD-0005", kPin, kCode, "ok"},
      {"one revoked and one active pass with the code: the active one",
       [&](const std::string& child) {
         put_link(child, "GUARD-0001");
         put_pass("PASS-0910", child, "GUARD-0001", kCode, later, "revoked");
         put_pass("PASS-0911", child, "GUARD-0001", kCode, later);
       },
       "", "", kCode, "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = fmt::format("CHD-{:04}", ++n);
    const std::string attendance_id = child_present(child);
    c.given(child);
    const std::size_t before = safeguarding().size();
    EXPECT_EQ(outcome([&] {
                check_out_child(kCorp, attendance_id,
                                {.guardian_id = c.guardian_id, .pickup_pin = c.pin,
                                 .pass_code = c.pass_code});
              }),
              c.expected);
    const Value row = raw_row(ATTENDANCE_TABLE, kCorp, attendance_id);
    EXPECT_EQ(row["status"], c.expected == "ok" ? CHECKED_OUT : CHECKED_IN);
    if (c.expected == "ok") {
      EXPECT_EQ(row["checked_out_by_guardian_id"], c.pass_code.empty() ? c.guardian_id : "")
          << "a pickup by pass records no collector";
    }
    const std::vector<Value> entries = safeguarding();
    if (c.restricted_guardian.empty()) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back()["entity_id"], child);
    EXPECT_EQ(entries.back()["action"], "restricted_pickup_attempt");
    EXPECT_EQ(Value::parse(entries.back()["details"].get<std::string>()),
              (Value{{"guardian_id", c.restricted_guardian}}));
  }
}

TEST_F(PickupTest, PassExpiryIsInclusiveAndTheServerClockCounts) {
  const std::string expiry = stamp_from_now(10);
  const std::string just_after = rowshape::format_canonical(
      rowshape::parse_iso(expiry) + std::chrono::microseconds(1));
  struct Case {
    const char* name;
    std::string expires_at, as_of, expected;
  };
  const std::vector<Case> cases = {
      {"as-of at the expiry", expiry, expiry, "ok"},
      {"one microsecond after", expiry, just_after, "value:pickup_pass_expired"},
      {"the short date form means midnight",
       rowshape::add_days(rowshape::utc_now().substr(0, 10), 2) + "T",
       rowshape::add_days(rowshape::utc_now().substr(0, 10), 2) + "T00:00:00Z", "ok"},
      {"expired by the clock, a stamp before it", stamp_from_now(-1), stamp_from_now(-2),
       "value:pickup_pass_expired"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = fmt::format("CHD-{:04}", ++n);
    const std::string attendance_id = child_present(child);
    put_link(child, "GUARD-0001");
    put_pass(fmt::format("PASS-{:04}", n), child, "GUARD-0001", kCode, c.expires_at);
    EXPECT_EQ(outcome([&] {
                check_out_child(kCorp, attendance_id, {.pass_code = kCode, .as_of = c.as_of});
              }),
              c.expected);
  }
}

// A member of staff whose linked guardian G holds a link to the child may not
// hand the child over to nobody named or to G; another guardian is not
// blocked, nor is a member without such a family link.
TEST_F(PickupTest, ConflictOfInterest) {
  struct Case {
    const char* name;
    std::string staff_linked;  // linked_guardian_id of STF-0001; "-" for no staff record
    std::string actor;         // actor_staff_id
    std::string guardian_id, pin, pass_code;
    std::string expected;
  };
  const std::string later = stamp_from_now(30);
  const std::vector<Case> cases = {
      {"by pass alone", "GUARD-0001", "STF-0001", "", "", kCode, "value:coi_self_approval_blocked"},
      {"naming the linked guardian", "GUARD-0001", "STF-0001", "GUARD-0001", kPin, "",
       "value:coi_self_approval_blocked"},
      {"naming the linked guardian beside a pass: the pass alone counts", "GUARD-0001",
       "STF-0001", "GUARD-0002", kPin, kCode, "value:coi_self_approval_blocked"},
      {"naming another guardian", "GUARD-0001", "STF-0001", "GUARD-0002", kPin, "", "ok"},
      {"linked guardian without a link to this child", "GUARD-0009", "STF-0001", "", "", kCode,
       "ok"},
      {"a staff id naming no member", "-", "STF-0001", "", "", kCode, "ok"},
      {"no staff id", "GUARD-0001", "", "", "", kCode, "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = fmt::format("CHD-{:04}", ++n);
    const std::string attendance_id = child_present(child);
    put_guardian("GUARD-0001", kPin);
    put_guardian("GUARD-0002", kPin);
    put_link(child, "GUARD-0001", {.pickup_right = false, .restriction = "parent_requested"});
    put_link(child, "GUARD-0002");
    put_pass(fmt::format("PASS-{:04}", n), child, "GUARD-0002", kCode, later);
    if (c.staff_linked == "-") {
      raw_delete(detail::STAFF_TABLE, kCorp, "STF-0001");
    } else {
      put_staff("STF-0001", c.staff_linked);
    }
    EXPECT_EQ(outcome([&] {
                check_out_child(kCorp, attendance_id,
                                {.guardian_id = c.guardian_id, .pickup_pin = c.pin,
                                 .pass_code = c.pass_code, .actor_staff_id = c.actor});
              }),
              c.expected);
  }
}

// The pass accepted at a check-in is spent by it: the same code at the
// check-out is refused, and only its token is kept on the record.
TEST_F(PickupTest, APassServesOnceAcrossCheckInAndCheckOut) {
  put_child("CHD-0001", 30, kRoom);
  put_open_shift("STF-0001", kRoom);
  put_link("CHD-0001", "GUARD-0001");
  put_pass("PASS-0001", "CHD-0001", "GUARD-0001", kCode, stamp_from_now(30));
  const Value in = check_in_child(kCorp, "CHD-0001", kRoom, {.pass_code = kCode});
  const std::string id = in["attendance_id"];

  const Value pass = raw_row(detail::PASSES_TABLE, kCorp, "PASS-0001");
  EXPECT_EQ(pass["status"], "used");
  EXPECT_EQ(pass["used_at"], in["checked_in_at"]);
  EXPECT_EQ(pass["updated_at"], in["checked_in_at"]);
  const Value record = raw_row(ATTENDANCE_TABLE, kCorp, id);
  EXPECT_EQ(record["pass_code_hash"], cloudhold::hmac_token(kCorp, "pass_code", kCode));
  EXPECT_EQ(record["pass_code_hash"], pass["pass_code_hash"]);
  EXPECT_EQ(record.dump().find(kCode), std::string::npos) << "no clear code";

  EXPECT_EQ(outcome([&] { check_out_child(kCorp, id, {.pass_code = kCode}); }),
            "value:invalid_pickup_pass");
  EXPECT_EQ(raw_row(ATTENDANCE_TABLE, kCorp, id)["status"], CHECKED_IN);
}

}  // namespace
}  // namespace tby::attendance
