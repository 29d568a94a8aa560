// The enrollment routes' refusals on the seeded demo corp: bad input across
// the routes (nothing written), the first error by layer, the role sets, and
// races of two requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/tenants/tenants.h"
#include "tests/api_enrollment/enrollment_api_fixture.h"

namespace tby::enrollment {
namespace {

using api_testing::ApiReply;
using api_testing::header_or;
using api_testing::kSeedCorp;
using api_testing::SeededEnrollmentTest;
using api_testing::status_of;

using SeededRefusalsTest = SeededEnrollmentTest;

const Value kRoom = {{"name", "Maple Room"},
                     {"age_min_months", 0},
                     {"age_max_months", 24},
                     {"licensed_capacity", 12},
                     {"max_ratio_children_per_staff", 4}};

Value with(Value body, const char* key, Value value) {
  body[key] = std::move(value);
  return body;
}

TEST_F(SeededRefusalsTest, BadInputWritesNothing) {
  Value erased = store.row("children", kSeedCorp, "CHD-0002");
  erased["erasure_status"] = "crypto_shredded";
  store.put("children", erased);
  const testing_support::Picture before = picture();

  const Value entry = {
      {"child_id", "CHD-0001"}, {"room_id", "ROOM-0002"}, {"desired_start_date", "2026-09-01"}};
  const Value enrolment = {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0001"}};
  struct Case {
    const char* name;
    std::string target;
    Value body;  // null: a GET
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"capacity null", "/api/rooms", with(kRoom, "licensed_capacity", nullptr),
       "400 invalid_room"},
      {"capacity as text", "/api/rooms", with(kRoom, "licensed_capacity", "12"),
       "400 invalid_room"},
      {"capacity as float", "/api/rooms", with(kRoom, "licensed_capacity", 12.0),
       "400 invalid_room"},
      {"maximum age below the minimum", "/api/rooms",
       with(with(kRoom, "age_min_months", 30), "age_max_months", 29), "400 invalid_room"},
      {"mixing flag as text", "/api/rooms", with(kRoom, "allow_infant_mixing", "true"),
       "400 invalid_room"},
      {"tier in capitals", "/api/waitlist", with(entry, "priority_tier", "Standard"),
       "400 invalid_waitlist"},
      {"desired date without zeros", "/api/waitlist", with(entry, "desired_start_date", "2026-2-3"),
       "400 invalid_waitlist"},
      {"desired date not a date", "/api/waitlist", with(entry, "desired_start_date", "2026-02-30"),
       "400 invalid_waitlist"},
      {"waitlisting an erased child", "/api/waitlist", with(entry, "child_id", "CHD-0002"),
       "400 child_erased"},
      {"expiry at the stamp",
       "/api/waitlist/WAIT-0001/offer?as_of=2030-01-01T00:00:00Z",
       {{"offer_expires_at", "2030-01-01T00:00:00Z"}},
       "400 invalid_waitlist"},
      {"decision in capitals",
       "/api/waitlist/WAIT-0003/respond",
       {{"decision", "Accepted"}},
       "400 invalid_waitlist"},
      {"rank as text", "/api/enrollments", with(enrolment, "sibling_rank", "2"),
       "400 invalid_enrollment"},
      {"rank 0", "/api/enrollments", with(enrolment, "sibling_rank", 0), "400 invalid_enrollment"},
      {"rank 11", "/api/enrollments", with(enrolment, "sibling_rank", 11),
       "400 invalid_enrollment"},
      {"rank true", "/api/enrollments", with(enrolment, "sibling_rank", true),
       "400 invalid_enrollment"},
      {"start date without zeros", "/api/enrollments", with(enrolment, "start_date", "2026-2-3"),
       "400 invalid_enrollment"},
      {"start date not a date", "/api/enrollments", with(enrolment, "start_date", "2026-02-30"),
       "400 invalid_enrollment"},
      {"start date with a space", "/api/enrollments", with(enrolment, "start_date", "2026-03-01 "),
       "400 invalid_enrollment"},
      {"enrolling an erased child", "/api/enrollments", with(enrolment, "child_id", "CHD-0002"),
       "400 child_erased"},
      {"to_status null",
       "/api/enrollments/ENR-0002/transition",
       {{"to_status", nullptr}},
       "400 invalid_enrollment_transition"},
      {"to_status a number",
       "/api/enrollments/ENR-0002/transition",
       {{"to_status", 5}},
       "400 invalid_enrollment_transition"},
      {"transition reason of 241",
       "/api/enrollments/ENR-0001/transition",
       {{"to_status", "on_leave"}, {"reason", std::string(241, 'r')}},
       "400 invalid_enrollment_transition"},
      {"waiver reason of 241",
       "/api/requirements/REQ-0006/waive",
       {{"reason", std::string(241, 'r')}},
       "400 invalid_waiver"},
      {"document id of 21",
       "/api/requirements/REQ-0006/receive",
       {{"document_id", std::string(21, 'D')}},
       "400 irreversible_requirement"},
      {"horizon not digits",
       "/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&horizon_months=abc", nullptr,
       "400 invalid_forecast"},
      {"horizon 0", "/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&horizon_months=0",
       nullptr, "400 invalid_forecast"},
      {"horizon 25", "/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&horizon_months=25",
       nullptr, "400 invalid_forecast"},
      {"unknown body key", "/api/enrollments", with(enrolment, "status", "active"),
       "400 unknown_field"},
      {"client-chosen id", "/api/enrollments", with(enrolment, "enrollment_id", "ENR-0042"),
       "400 invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(c.body.is_null() ? get(c.target) : post(c.target, c.body)), c.expected);
  }
  EXPECT_EQ(picture(), before);
}

TEST_F(SeededRefusalsTest, FrontEndChecksComeFirst) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string role, expected;
  };
  const std::vector<Case> cases = {
      {"offer by a teacher",
       "/api/waitlist/WAIT-0999/offer",
       {{"offer_expires_at", ""}},
       "teacher",
       "403 insufficient_role"},
      {"bad expiry on a missing entry",
       "/api/waitlist/WAIT-0999/offer",
       {{"offer_expires_at", ""}},
       "owner",
       "404 waitlist_not_found"},
      {"response by a viewer",
       "/api/waitlist/WAIT-0999/respond",
       {{"decision", "maybe"}},
       "viewer",
       "403 insufficient_role"},
      {"bad decision on a missing entry",
       "/api/waitlist/WAIT-0999/respond",
       {{"decision", "maybe"}},
       "director",
       "404 waitlist_not_found"},
      {"transition by a lead teacher",
       "/api/enrollments/ENR-0999/transition",
       {{"to_status", 5}},
       "lead_teacher",
       "403 insufficient_role"},
      {"bad to_status on a missing enrollment",
       "/api/enrollments/ENR-0999/transition",
       {{"to_status", 5}},
       "owner",
       "404 enrollment_not_found"},
      {"receipt by a nurse", "/api/requirements/REQ-0999/receive", Value::object(), "nurse",
       "403 insufficient_role"},
      {"receipt of a missing requirement",
       "/api/requirements/REQ-0999/receive",
       {{"document_id", "a b"}},
       "owner",
       "404 requirement_not_found"},
      {"waiver by a lead teacher",
       "/api/requirements/REQ-0999/waive",
       {{"reason", ""}},
       "lead_teacher",
       "403 insufficient_role"},
      {"empty reason on a missing requirement",
       "/api/requirements/REQ-0999/waive",
       {{"reason", ""}},
       "nurse",
       "404 requirement_not_found"},
      {"empty reason on an open requirement",
       "/api/requirements/REQ-0006/waive",
       {{"reason", ""}},
       "nurse",
       "400 invalid_waiver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body, c.role)), c.expected);
  }
}

TEST_F(SeededRefusalsTest, EachRouteServesItsRoleSet) {
  struct Case {
    int route;
    std::string target;
    Value body;  // null: a GET
    tenants::RoleSet roles;
    std::string allowed;  // what an allowed role gets (nothing is written)
  };
  const std::vector<Case> cases = {
      {19, "/api/rooms", nullptr, tenants::ALL_ROLES, "200"},
      {20, "/api/rooms", Value::object(), tenants::GOVERNANCE_ROLES, "400 invalid_room"},
      {21, "/api/rooms/ROOM-0001", nullptr, tenants::ALL_ROLES, "200"},
      {22, "/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z", nullptr, tenants::ALL_ROLES,
       "200"},
      {23, "/api/waitlist", nullptr, tenants::ALL_ROLES, "200"},
      {24, "/api/waitlist", Value::object(), tenants::ENROLLMENT_WRITE_ROLES, "400 invalid_child"},
      {25, "/api/waitlist/WAIT-0001/offer", Value::object(), tenants::ENROLLMENT_WRITE_ROLES,
       "400 invalid_waitlist"},
      {26, "/api/waitlist/WAIT-0001/respond", Value::object(), tenants::ENROLLMENT_WRITE_ROLES,
       "400 invalid_waitlist"},
      {27, "/api/enrollments", nullptr, tenants::ALL_ROLES, "200"},
      {28, "/api/enrollments", Value::object(), tenants::ENROLLMENT_WRITE_ROLES,
       "400 invalid_enrollment"},
      {29, "/api/enrollments/ENR-0001", nullptr, tenants::ALL_ROLES, "200"},
      {30, "/api/enrollments/ENR-0001/transition", Value::object(), tenants::GOVERNANCE_ROLES,
       "400 invalid_enrollment_transition"},
      {31, "/api/enrollments/ENR-0001/requirements", nullptr, tenants::ALL_ROLES, "200"},
      {32, "/api/requirements/REQ-0001/receive", Value::object(), tenants::ENROLLMENT_WRITE_ROLES,
       "400 irreversible_requirement"},
      {33, "/api/requirements/REQ-0001/waive", Value::object(), tenants::ADMIN_ROLES,
       "400 invalid_waiver"},
  };
  const testing_support::Picture before = picture();
  for (const Case& c : cases) {
    for (std::string_view role : tenants::kRoleNames) {
      SCOPED_TRACE(fmt::format("route {} as {}", c.route, role));
      const std::string r(role);
      const std::string got =
          status_of(c.body.is_null() ? get(c.target, r) : post(c.target, c.body, r));
      EXPECT_EQ(got, c.roles.contains(role) ? c.allowed : "403 insufficient_role");
    }
  }
  EXPECT_EQ(picture(), before);
}

// Runs two requests at once; returns their statuses, sorted.
template <class A, class B>
std::vector<std::string> at_once(A first, B second) {
  std::string a, b;
  std::thread ta([&] { a = status_of(first()); });
  std::thread tb([&] { b = status_of(second()); });
  ta.join();
  tb.join();
  std::vector<std::string> both = {a, b};
  std::sort(both.begin(), both.end());
  return both;
}

TEST_F(SeededRefusalsTest, RacesOfTwoRequests) {
  const Value enrolment = {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0001"}};
  EXPECT_EQ(at_once([&] { return post("/api/enrollments", enrolment); },
                    [&] { return post("/api/enrollments", enrolment); }),
            (std::vector<std::string>{"201", "400 duplicate_enrollment"}));

  EXPECT_EQ(at_once(
                [&] {
                  return post("/api/waitlist/WAIT-0003/respond", {{"decision", "accepted"}});
                },
                [&] {
                  return post("/api/waitlist/WAIT-0003/respond", {{"decision", "declined"}});
                }),
            (std::vector<std::string>{"200", "400 invalid_waitlist"}));

  EXPECT_EQ(at_once([&] { return post("/api/requirements/REQ-0006/receive", Value::object()); },
                    [&] {
                      return post("/api/requirements/REQ-0006/waive", {{"reason", "x"}});
                    }),
            (std::vector<std::string>{"200", "400 irreversible_requirement"}));

  // A room of one seat and two enrollments ready for it.
  const std::string room =
      post("/api/rooms", with(kRoom, "licensed_capacity", 1)).json()["room_id"];
  std::vector<std::string> ids;
  for (const char* child : {"CHD-0001", "CHD-0004"}) {
    const Value made = post("/api/enrollments", {{"child_id", child}, {"room_id", room}}).json();
    ids.push_back(made["enrollment_id"]);
    for (const Value& req : get("/api/enrollments/" + ids.back() + "/requirements").json()) {
      ASSERT_EQ(post("/api/requirements/" + req["requirement_id"].get<std::string>() + "/receive",
                     Value::object())
                    .status,
                200);
    }
  }
  EXPECT_EQ(
      at_once(
          [&] {
            return post("/api/enrollments/" + ids[0] + "/transition", {{"to_status", "active"}});
          },
          [&] {
            return post("/api/enrollments/" + ids[1] + "/transition", {{"to_status", "active"}});
          }),
      (std::vector<std::string>{"200", "400 room_capacity_exceeded"}));
}

}  // namespace
}  // namespace tby::enrollment
