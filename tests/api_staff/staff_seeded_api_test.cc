// The staff routes through the whole stack on the seeded demo corp: HTTP,
// authentication, the route table, the front end's preconditions, dispatch,
// the adapter, the staff module, the store and nimbrel.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape.h"
#include "app/staff/staff.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::header_or;
using testing::kSeedCorp;

const std::vector<std::string> kEveryone = {"owner", "director", "lead_teacher",
                                            "teacher", "nurse", "viewer"};

// The keys of a map in their order.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

class StaffApiTest : public testing::SeededApiTest {
 protected:
  // What the staff routes write for the corp: the rows of their tables,
  // their counters and the audit entries, unordered (the service keeps no
  // order of a row's attributes).
  nlohmann::json footprint(std::string_view corp) {
    Value out = Value::object();
    for (std::string_view table : {staff::STAFF_TABLE, staff::CLEARANCES_TABLE,
                                   staff::BRIEFINGS_TABLE, staff::SHIFTS_TABLE}) {
      out[std::string(table)] = store.rows(table, corp);
    }
    for (std::string_view prefix : {staff::STAFF_PREFIX, staff::CLEARANCE_PREFIX,
                                    staff::BRIEFING_PREFIX, staff::SHIFT_PREFIX}) {
      out[std::string(prefix)] = store.counter(corp, prefix);
    }
    out["audit"] = store.audit_entries(corp);
    return tby::testing::unordered(out);
  }
};

TEST_F(StaffApiTest, SeededMembersAndTheirEligibility) {
  const ApiReply list = get("/api/staff");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(header_or(list, "X-Total-Count", ""), "4");
  const Value members = list.json();
  std::string ids;
  for (const Value& member : members) {
    ids += (ids.empty() ? "" : ",") + member["staff_id"].get<std::string>();
    std::vector<std::string> expected(rowshape::kStaffFields.begin(), rowshape::kStaffFields.end());
    for (const char* derived : {"is_eligible", "briefings_count", "last_briefing_at",
                                "room_briefings"}) {
      expected.emplace_back(derived);
    }
    EXPECT_EQ(keys_of(member), expected);
    const bool suspended = member["staff_id"] == "STF-0004";
    EXPECT_EQ(member["is_eligible"], !suspended) << member["staff_id"];
    EXPECT_EQ(member["briefings_count"], suspended ? 0 : 2) << member["staff_id"];
  }
  EXPECT_EQ(ids, "STF-0001,STF-0002,STF-0004,STF-0003") << "a tie goes to the higher id";
  EXPECT_EQ(members[0]["last_briefing_at"], "2026-01-12T08:00:00.000000Z");
  EXPECT_EQ(get("/api/staff/STF-0002").json(), members[1]);

  struct Case {
    const char* name;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> lists = {
      {"status", "/api/staff?status=suspended", "STF-0004"},
      {"title", "/api/staff?role_title=nurse", "STF-0003"},
      {"title in other case", "/api/staff?role_title=Nurse", ""},
      {"page", "/api/staff?limit=2&offset=1", "STF-0002,STF-0004"},
      {"known then", "/api/staff?as_known_at=2026-01-11T12:00:00Z", "STF-0002,STF-0004,STF-0003"},
      {"bad limit", "/api/staff?limit=0", "400 invalid_limit"},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.target, "staff_id"), c.expected);
  }

  const std::vector<std::pair<std::string, Value>> checks = {
      {"/api/staff/STF-0001/eligibility", {{"eligible", true}, {"reasons", Value::array()}}},
      {"/api/staff/STF-0004/eligibility", {{"eligible", false}, {"reasons", {"staff_suspended"}}}},
      {"/api/staff/STF-0001/eligibility?as_of=2029-01-01T00:00:00Z",
       {{"eligible", false}, {"reasons", {"clearance_expired"}}}},
  };
  for (const auto& [target, expected] : checks) {
    SCOPED_TRACE(target);
    const ApiReply reply = get(target);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), expected);
  }
  EXPECT_EQ(status_of(get("/api/staff/STF-0009/eligibility")), "404 staff_not_found");
  EXPECT_EQ(status_of(get("/api/staff/STF-0009")), "404 staff_not_found");
  EXPECT_EQ(status_of(get("/api/staff/STF-0001?as_of=2026-01-11T00:00:00Z")),
            "404 staff_not_found");

  EXPECT_EQ(listed("/api/staff/STF-0001/clearances", "clearance_id"), "CRED-0002,CRED-0001");
  EXPECT_EQ(listed("/api/staff/STF-0001/clearances?clearance_kind=cpr_first_aid", "clearance_id"),
            "CRED-0002");
  EXPECT_EQ(listed("/api/staff/STF-0001/clearances?certificate_no=cert-0001", "clearance_id"),
            "CRED-0001")
      << "a substring in any case";
  EXPECT_EQ(get("/api/staff/STF-0001/clearances").json()[0]["is_active"], true);
  EXPECT_EQ(
      get("/api/staff/STF-0001/clearances?as_of=2029-01-01T00:00:00Z").json()[0]["is_active"],
      false);
}

TEST_F(StaffApiTest, SeededClockInsAndClockOuts) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"already on duty", "/api/shifts/clock-in", {{"staff_id", "STF-0002"}, {"room_id", "ROOM-0001"}},
       "owner", "400 already_clocked_in"},
      {"suspended", "/api/shifts/clock-in", {{"staff_id", "STF-0004"}, {"room_id", "ROOM-0002"}},
       "owner", "400 staff_suspended"},
      {"briefed outside the home room", "/api/shifts/clock-in",
       {{"staff_id", "STF-0001"}, {"room_id", "ROOM-0002"}}, "teacher", "201"},
      {"the last one with a child present", "/api/shifts/SHIFT-0001/clock-out", Value::object(),
       "owner", "400 ratio_breach_on_clockout"},
      {"override by a teacher", "/api/shifts/SHIFT-0001/clock-out",
       {{"emergency_override", true}, {"reason", "Evacuation"}}, "teacher",
       "403 insufficient_role"},
      {"override by a director without a reason", "/api/shifts/SHIFT-0001/clock-out",
       {{"emergency_override", true}}, "director", "400 invalid_shift"},
      {"override by a director", "/api/shifts/SHIFT-0001/clock-out",
       {{"emergency_override", true}, {"reason", "Evacuation"}}, "director", "200"},
      {"nobody present", "/api/shifts/SHIFT-0002/clock-out", Value::object(), "nurse", "200"},
      {"closed already", "/api/shifts/SHIFT-0003/clock-out", Value::object(), "owner",
       "400 invalid_shift"},
      {"no such shift", "/api/shifts/SHIFT-0404/clock-out", Value::object(), "owner",
       "404 shift_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body, c.role)), c.expected);
  }
  const Value opened = store.row(staff::SHIFTS_TABLE, kSeedCorp, "SHIFT-0004");
  EXPECT_EQ(opened["staff_id"], "STF-0001");
  EXPECT_EQ(opened["room_id"], "ROOM-0002");
  const Value overridden = store.row(staff::SHIFTS_TABLE, kSeedCorp, "SHIFT-0001");
  EXPECT_EQ(overridden["status"], "completed");
  EXPECT_EQ(overridden["override_used"], true);
  EXPECT_EQ(overridden["override_reason"], "Evacuation");
  EXPECT_EQ(store.row(staff::SHIFTS_TABLE, kSeedCorp, "SHIFT-0002")["override_used"], false);

  EXPECT_EQ(listed("/api/shifts", "shift_id"), "SHIFT-0004,SHIFT-0001,SHIFT-0002,SHIFT-0003");
  EXPECT_EQ(listed("/api/shifts?active_only=TRUE", "shift_id"), "SHIFT-0004");
  EXPECT_EQ(listed("/api/shifts?active_only=false", "shift_id"),
            "SHIFT-0004,SHIFT-0001,SHIFT-0002,SHIFT-0003");
  EXPECT_EQ(listed("/api/shifts?active_only=no", "shift_id"), "400 invalid_request");
  EXPECT_EQ(listed("/api/shifts?room_id=ROOM-0002&status=completed", "shift_id"),
            "SHIFT-0002,SHIFT-0003");
  EXPECT_EQ(listed("/api/shifts?as_of=2026-01-11T12:00:00Z", "shift_id"), "SHIFT-0002,SHIFT-0003");
}

TEST_F(StaffApiTest, CreatesAnswer201OnlyWhenARecordIsAdded) {
  // A corp of its own, with one room as the enrollment area would keep it.
  const std::string corp = fresh_corp();
  store.put("rooms", Value{{"corp_id", corp}, {"sk", "ROOM-0001"}, {"room_id", "ROOM-0001"},
                           {"name", "Oak"}, {"max_ratio_children_per_staff", 8},
                           {"created_at", "2026-01-01T00:00:00.000000Z"}});
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string expected;
  };
  const Value clearance = {{"clearance_kind", "tb_screening"}, {"certificate_no", "TB-77"},
                           {"issued_at", "2026-01-01"}, {"expires_at", "2027-01-01"}};
  Value same_member = clearance;
  same_member["staff_id"] = "STF-0001";
  Value other_member = clearance;
  other_member["staff_id"] = "STF-0002";
  Value malformed = clearance;
  malformed["staff_id"] = "STF-01";
  Value renewed = clearance;
  renewed["expires_at"] = "2028-01-01";
  const std::vector<Case> cases = {
      {"registration", "/api/staff", {{"full_name", "Nia Okafor"}, {"role_title", "floater"}},
       "201"},
      {"registration without a home room", "/api/staff",
       {{"full_name", "Li Wen"}, {"role_title", "teacher"}}, "201"},
      {"new clearance", "/api/staff/STF-0001/clearances", clearance, "201"},
      {"the same again", "/api/staff/STF-0001/clearances", clearance, "200"},
      {"the same with the body's own id", "/api/staff/STF-0001/clearances", same_member, "200"},
      {"changed", "/api/staff/STF-0001/clearances", renewed, "200"},
      {"another member's id in the body", "/api/staff/STF-0001/clearances", other_member,
       "400 invalid_clearance"},
      {"a malformed id in the body", "/api/staff/STF-0001/clearances", malformed,
       "400 invalid_clearance"},
      {"clearance for nobody", "/api/staff/STF-0404/clearances", clearance,
       "404 staff_not_found"},
      {"new briefing", "/api/staff/STF-0001/briefings", {{"room_id", "ROOM-0001"}}, "201"},
      {"renewed briefing", "/api/staff/STF-0001/briefings", {{"room_id", "ROOM-0001"}}, "200"},
      {"briefing without room_id", "/api/staff/STF-0001/briefings", Value::object(),
       "404 room_not_found"},
      {"briefing for nobody without room_id", "/api/staff/STF-0404/briefings", Value::object(),
       "404 staff_not_found"},
      {"briefing room_id null", "/api/staff/STF-0001/briefings", {{"room_id", nullptr}},
       "400 invalid_briefing"},
      {"briefing room_id a number", "/api/staff/STF-0001/briefings", {{"room_id", 3}},
       "400 invalid_briefing"},
      {"briefing room_id blank", "/api/staff/STF-0001/briefings", {{"room_id", " "}},
       "400 invalid_briefing"},
      {"briefing for no room", "/api/staff/STF-0001/briefings", {{"room_id", "ROOM-0404"}},
       "404 room_not_found"},
      {"clock-in of the uncleared floater", "/api/shifts/clock-in",
       {{"staff_id", "STF-0001"}, {"room_id", "ROOM-0001"}}, "400 clearance_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body, "owner", corp)), c.expected);
  }
  const Value member = get("/api/staff/STF-0002", "owner", corp).json();
  EXPECT_EQ(member["home_room_id"], "");
  EXPECT_EQ(member["status"], "active");
  EXPECT_EQ(store.row(staff::CLEARANCES_TABLE, corp, "CRED-0001")["expires_at"], "2028-01-01");
  EXPECT_EQ(store.counter(corp, "CRED"), 1);
  EXPECT_EQ(store.counter(corp, "BRIEF"), 1);
  EXPECT_EQ(store.counter(corp, "SHIFT"), 0);

  EXPECT_EQ(status_of(post("/api/staff/STF-0001/status", {{"status", "suspended"}}, "owner",
                           corp)),
            "200");
  EXPECT_EQ(status_of(post("/api/staff/STF-0001/status", {{"status", "suspended"}}, "owner",
                           corp)),
            "400 invalid_staff");
  EXPECT_EQ(status_of(post("/api/staff/STF-0404/status", {{"status", "active"}}, "owner", corp)),
            "404 staff_not_found");
}

TEST_F(StaffApiTest, RefusedBodiesWriteNothing) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string expected;
  };
  const auto clearance = [](const char* field, Value value) {
    Value body = {{"clearance_kind", "food_handler"}, {"certificate_no", "FH-1"},
                  {"issued_at", "2026-01-01"}, {"expires_at", "2027-01-01"}};
    body[field] = std::move(value);
    return body;
  };
  const std::vector<Case> cases = {
      {"name of 1 character", "/api/staff", {{"full_name", "A"}, {"role_title", "teacher"}},
       "400 invalid_staff"},
      {"name of 121 characters", "/api/staff",
       {{"full_name", std::string(121, 'a')}, {"role_title", "teacher"}}, "400 invalid_staff"},
      {"title in other case", "/api/staff", {{"full_name", "Al"}, {"role_title", "TEACHER"}},
       "400 invalid_staff"},
      {"status at registration", "/api/staff",
       {{"full_name", "Al"}, {"role_title", "teacher"}, {"status", "suspended"}},
       "400 unknown_field"},
      {"home room of two words", "/api/staff",
       {{"full_name", "Al"}, {"role_title", "teacher"}, {"home_room_id", "ROOM 1"}},
       "400 invalid_staff"},
      {"a chosen staff id", "/api/staff",
       {{"full_name", "Al"}, {"role_title", "teacher"}, {"staff_id", "STF-0001"}},
       "409 duplicate_pk"},
      {"reason of 241 characters", "/api/staff/STF-0001/status",
       {{"status", "suspended"}, {"reason", std::string(241, 'r')}}, "400 invalid_staff"},
      {"29 February 2023", "/api/staff/STF-0001/clearances", clearance("issued_at", "2023-02-29"),
       "400 invalid_clearance"},
      {"one-digit month", "/api/staff/STF-0001/clearances", clearance("issued_at", "2024-1-05"),
       "400 invalid_clearance"},
      {"leading space", "/api/staff/STF-0001/clearances", clearance("issued_at", " 2024-01-05"),
       "400 invalid_clearance"},
      {"with a time", "/api/staff/STF-0001/clearances",
       clearance("expires_at", "2027-01-01T00:00:00Z"), "400 invalid_clearance"},
      {"issued after expiry", "/api/staff/STF-0001/clearances",
       clearance("issued_at", "2027-01-02"), "400 invalid_clearance"},
      {"number of 1 character", "/api/staff/STF-0001/clearances",
       clearance("certificate_no", "F"), "400 invalid_clearance"},
      {"number of 41 characters", "/api/staff/STF-0001/clearances",
       clearance("certificate_no", std::string(41, 'F')), "400 invalid_clearance"},
      {"number with an underscore", "/api/staff/STF-0001/clearances",
       clearance("certificate_no", "FH_1"), "400 invalid_clearance"},
      {"staff id of three digits", "/api/shifts/clock-in",
       {{"staff_id", "STF-001"}, {"room_id", "ROOM-0001"}}, "400 clearance_missing"},
      {"staff id in lower case", "/api/shifts/clock-in",
       {{"staff_id", "stf-0001"}, {"room_id", "ROOM-0001"}}, "400 clearance_missing"},
      {"staff id with a line feed", "/api/shifts/clock-in",
       {{"staff_id", "STF-0001\n"}, {"room_id", "ROOM-0001"}}, "400 clearance_missing"},
      {"override as text", "/api/shifts/SHIFT-0002/clock-out", {{"emergency_override", "true"}},
       "400 invalid_shift"},
      {"override as a number", "/api/shifts/SHIFT-0002/clock-out", {{"emergency_override", 1}},
       "400 invalid_shift"},
      {"reason of 241 characters at clock-out", "/api/shifts/SHIFT-0002/clock-out",
       {{"reason", std::string(241, 'r')}}, "400 invalid_shift"},
      {"unknown key", "/api/shifts/SHIFT-0002/clock-out", {{"override", true}},
       "400 unknown_field"},
  };
  const nlohmann::json before = footprint(kSeedCorp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body)), c.expected);
  }
  EXPECT_EQ(footprint(kSeedCorp), before);
}

TEST_F(StaffApiTest, RoleSetsOfTheStaffRoutes) {
  const std::vector<std::string> governance = {"owner", "director"};
  const std::vector<std::string> admin = {"owner", "director", "nurse"};
  const std::vector<std::string> staff_write = {"owner", "director", "lead_teacher", "teacher",
                                                "nurse"};
  struct Route {
    const char* method;
    std::string target;
    Value body;  // refused after the role check, so that nothing changes
    std::vector<std::string> allowed;
    std::string when_allowed;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/staff", nullptr, kEveryone, "200"},
      {"POST", "/api/staff", {{"full_name", "A"}}, governance, "400 invalid_staff"},
      {"GET", "/api/staff/STF-0001", nullptr, kEveryone, "200"},
      {"POST", "/api/staff/STF-0001/status", {{"status", "gone"}}, governance,
       "400 invalid_staff"},
      {"GET", "/api/staff/STF-0001/clearances", nullptr, kEveryone, "200"},
      {"POST", "/api/staff/STF-0001/clearances", {{"clearance_kind", "x"}}, admin,
       "400 invalid_clearance"},
      {"GET", "/api/staff/STF-0001/eligibility", nullptr, kEveryone, "200"},
      {"POST", "/api/staff/STF-0001/briefings", {{"room_id", "room"}}, staff_write,
       "400 invalid_briefing"},
      {"GET", "/api/shifts", nullptr, kEveryone, "200"},
      {"POST", "/api/shifts/clock-in", Value::object(), staff_write, "400 clearance_missing"},
      {"POST", "/api/shifts/SHIFT-0003/clock-out", Value::object(), staff_write,
       "400 invalid_shift"},
  };
  const nlohmann::json before = footprint(kSeedCorp);
  for (const Route& route : routes) {
    for (const std::string& role : kEveryone) {
      SCOPED_TRACE(fmt::format("{} {} as {}", route.method, route.target, role));
      const bool allowed =
          std::find(route.allowed.begin(), route.allowed.end(), role) != route.allowed.end();
      const ApiReply reply = std::string(route.method) == "GET"
                                      ? get(route.target, role)
                                      : post(route.target, route.body, role);
      EXPECT_EQ(status_of(reply), allowed ? route.when_allowed : "403 insufficient_role");
    }
  }
  EXPECT_EQ(footprint(kSeedCorp), before);
  // Staff records go out unmasked, to a viewer too.
  EXPECT_EQ(get("/api/staff/STF-0004", "viewer").json(), get("/api/staff/STF-0004").json());
  EXPECT_EQ(get("/api/shifts", "viewer").json(), get("/api/shifts").json());
}

}  // namespace
}  // namespace tby
