// The room, waitlist, enrollment and requirement routes through the whole
// stack on the seeded demo corp: what they answer and store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api_enrollment/enrollment_api_fixture.h"

namespace tby::enrollment {
namespace {

using api_testing::ApiReply;
using api_testing::header_or;
using api_testing::kSeedCorp;
using api_testing::SeededEnrollmentTest;
using api_testing::status_of;
using testing_support::keys_of;
using testing_support::names;

using SeededRoutesTest = SeededEnrollmentTest;

std::vector<std::string> with_flag(std::vector<std::string> fields, const char* flag) {
  fields.push_back(flag);
  return fields;
}

TEST_F(SeededRoutesTest, WaitlistInPriorityOrderWithItsFilters) {
  EXPECT_EQ(listed("/api/waitlist", "waitlist_id"), "WAIT-0001,WAIT-0003,WAIT-0002");
  const ApiReply reply = get("/api/waitlist?limit=1&offset=1");
  ASSERT_EQ(reply.status, 200);
  ASSERT_NE(reply.header("X-Total-Count"), nullptr);
  EXPECT_EQ(header_or(reply, "X-Total-Count"), "3");
  EXPECT_EQ(header_or(reply, "X-Limit"), "1");
  EXPECT_EQ(header_or(reply, "X-Offset"), "1");
  const Value page = reply.json();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["waitlist_id"], "WAIT-0003");
  EXPECT_EQ(keys_of(page[0]), with_flag(names(rowshape::kWaitlistEntryFields), "is_offer_expired"));

  struct Case {
    const char* query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"?room_id=ROOM-0002", "WAIT-0003,WAIT-0002"},
      {"?priority_tier=sibling", "WAIT-0001"},
      {"?status=offered", "WAIT-0003,WAIT-0002"},
      {"?status=offered&room_id=ROOM-0001", ""},
      {"?status=%20", ""},
      {"?status=Offered", ""},
      {"?as_of=2026-01-11T08:00:00Z", "WAIT-0003,WAIT-0002"},
      {"?as_known_at=2026-01-10T12:00:00Z", "WAIT-0003"},
      {"?as_of=2026-01-09T00:00:00Z", ""},
      {"?limit=501", "400 invalid_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(listed(std::string("/api/waitlist") + c.query, "waitlist_id"), c.expected);
  }
  // The expiry flag is taken at the request's as_of (the offers end in 2028).
  for (const auto& [query, expired] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"?as_of=2029-01-01T00:00:00Z", true}}) {
    SCOPED_TRACE(query);
    for (const Value& entry : get("/api/waitlist" + query).json()) {
      EXPECT_EQ(entry["is_offer_expired"], expired && entry["status"] == "offered");
    }
  }
}

TEST_F(SeededRoutesTest, ActivationAfterTheDayOneRequirements) {
  EXPECT_EQ(status_of(post("/api/enrollments/ENR-0002/transition", {{"to_status", "active"}})),
            "400 day1_compliance_incomplete");
  EXPECT_EQ(listed("/api/enrollments/ENR-0002/requirements", "requirement_id"),
            "REQ-0008,REQ-0006,REQ-0010,REQ-0007,REQ-0009");
  EXPECT_EQ(listed("/api/enrollments/ENR-0002/requirements?status=open", "requirement_id"),
            "REQ-0008,REQ-0006,REQ-0007,REQ-0009");
  for (const char* id : {"REQ-0006", "REQ-0007", "REQ-0008", "REQ-0009"}) {
    SCOPED_TRACE(id);
    const ApiReply reply = post(std::string("/api/requirements/") + id + "/receive",
                                {{"document_id", "DOC-0001"}}, "lead_teacher");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(keys_of(reply.json()), names(rowshape::kEnrollmentRequirementFields));
    EXPECT_EQ(reply.json()["status"], "received");
  }
  const ApiReply active = post("/api/enrollments/ENR-0002/transition",
                               {{"to_status", "active"}, {"reason", "ready"}}, "director");
  ASSERT_EQ(active.status, 200) << active.body;
  const Value enrollment = active.json();
  EXPECT_EQ(keys_of(enrollment), names(rowshape::kEnrollmentFields));
  EXPECT_EQ(enrollment["status"], "active");
  EXPECT_FALSE(enrollment["enrolled_at"].get<std::string>().empty());
  EXPECT_EQ(get("/api/enrollments/ENR-0002").json(), enrollment);
  EXPECT_EQ(listed("/api/enrollments/ENR-0002/requirements?status=open", "requirement_id"), "");
}

TEST_F(SeededRoutesTest, ResolvedRequirementsAndOpenEnrollmentsRefuse) {
  EXPECT_EQ(status_of(post("/api/requirements/REQ-0001/receive", Value::object())),
            "400 irreversible_requirement");
  EXPECT_EQ(status_of(post("/api/requirements/REQ-0010/waive", {{"reason", "again"}})),
            "400 irreversible_requirement");
  EXPECT_EQ(
      status_of(post("/api/enrollments", {{"child_id", "CHD-0001"}, {"room_id", "ROOM-0001"}})),
      "400 duplicate_enrollment");
}

TEST_F(SeededRoutesTest, EnrolmentNamingAnOfferAcceptsIt) {
  const ApiReply made = post("/api/enrollments",
                             {{"child_id", "CHD-0003"},
                              {"room_id", "ROOM-0002"},
                              {"waitlist_id", "WAIT-0002"},
                              {"start_date", "2026-03-01"},
                              {"sibling_rank", 2}},
                             "lead_teacher");
  ASSERT_EQ(made.status, 201) << made.body;
  const Value enrollment = made.json();
  EXPECT_EQ(keys_of(enrollment), names(rowshape::kEnrollmentFields));
  EXPECT_EQ(enrollment["enrollment_id"], "ENR-0004");
  EXPECT_EQ(enrollment["status"], "pending");
  EXPECT_EQ(enrollment["waitlist_id"], "WAIT-0002");
  EXPECT_EQ(listed("/api/enrollments/ENR-0004/requirements", "requirement_id"),
            "REQ-0018,REQ-0016,REQ-0020,REQ-0017,REQ-0019");
  for (const Value& req : get("/api/enrollments/ENR-0004/requirements").json()) {
    EXPECT_EQ(req["due_at"], "2026-03-08T00:00:00.000000Z");
    EXPECT_EQ(req["status"], "open");
  }
  EXPECT_EQ(listed("/api/waitlist?status=accepted", "waitlist_id"), "WAIT-0002");
  const Value entry = store.row("waitlist", kSeedCorp, "WAIT-0002");
  EXPECT_EQ(entry["accepted_at"], enrollment["created_at"]);
  EXPECT_EQ(entry["resolved_at"], enrollment["created_at"]);
}

TEST_F(SeededRoutesTest, ForecastOfTheFirstRoom) {
  const ApiReply reply =
      get("/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&limit=2&offset=4");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header_or(reply, "X-Total-Count"), "6");
  EXPECT_EQ(header_or(reply, "X-Limit"), "6");
  EXPECT_EQ(header_or(reply, "X-Offset"), "0");
  const Value rows = reply.json();
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> dates = {"2026-02-15", "2026-03-15", "2026-04-15",
                                          "2026-05-15", "2026-06-15", "2026-07-15"};
  for (std::size_t m = 0; m < rows.size(); ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(keys_of(rows[m]), names(kForecastRowFields));
    EXPECT_EQ(rows[m]["month_index"], m);
    EXPECT_EQ(rows[m]["month_date"], dates[m]);
    EXPECT_EQ(rows[m]["licensed_capacity"], 12);
    EXPECT_EQ(rows[m]["projected_enrolled"], m < 5 ? 2 : 1);
    EXPECT_EQ(rows[m]["projected_open_seats"], m < 5 ? 10 : 11);
    EXPECT_EQ(rows[m]["age_out_child_ids"], m < 5 ? Value::array() : Value{"CHD-0001"});
  }
  EXPECT_EQ(status_of(get("/api/rooms/ROOM-0001/forecast?as_of=2026-01-11T00:00:00Z")),
            "404 room_not_found");
  EXPECT_EQ(get("/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&horizon_months=24")
                .json()
                .size(),
            24u);
  struct Case {
    const char* target;
    std::string expected;
  };
  for (const Case& c : {
           Case{"/api/rooms/ROOM-0999/forecast?horizon_months=abc", "404 room_not_found"},
           Case{"/api/rooms/ROOM-0001/forecast?as_known_at=2026-02-15T00:00:00Z",
                "400 missing_as_of"},
           Case{"/api/rooms/ROOM-0001/forecast?as_of=", "400 invalid_as_of"},
           Case{"/api/rooms/ROOM-0001/"
                "forecast?as_of=2026-01-12T08:00:00Z&as_known_at=2026-01-12T07:00:00Z",
                "404 room_not_found"},
           Case{"/api/rooms/ROOM-0001/forecast?as_of=2026-01-11T00:00:00Z&horizon_months=0",
                "404 room_not_found"},
           Case{"/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&horizon_months=abc",
                "400 invalid_forecast"},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(status_of(get(c.target, "viewer")), c.expected);
  }
}

TEST_F(SeededRoutesTest, CreatesAnswer201AndChangesAnswer200) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string role;
    int status;
    const char* id_field;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"room",
       "/api/rooms",
       {{"name", "Maple Room"},
        {"age_min_months", 24},
        {"age_max_months", 60},
        {"licensed_capacity", 16},
        {"max_ratio_children_per_staff", 8}},
       "director",
       201,
       "room_id",
       "ROOM-0004"},
      {"waitlist entry",
       "/api/waitlist",
       {{"child_id", "CHD-0001"},
        {"room_id", "ROOM-0004"},
        {"priority_tier", "returning"},
        {"desired_start_date", "2026-09-01"}},
       "lead_teacher",
       201,
       "waitlist_id",
       "WAIT-0004"},
      {"offer",
       "/api/waitlist/WAIT-0004/offer",
       {{"offer_expires_at", "2099-01-01T"}},
       "owner",
       200,
       "waitlist_id",
       "WAIT-0004"},
      {"response",
       "/api/waitlist/WAIT-0004/respond",
       {{"decision", "declined"}},
       "director",
       200,
       "waitlist_id",
       "WAIT-0004"},
      {"enrollment",
       "/api/enrollments",
       {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0004"}},
       "owner",
       201,
       "enrollment_id",
       "ENR-0004"},
      {"receipt", "/api/requirements/REQ-0016/receive", Value::object(), "lead_teacher", 200,
       "requirement_id", "REQ-0016"},
      {"waiver",
       "/api/requirements/REQ-0017/waive",
       {{"reason", "deferred"}},
       "nurse",
       200,
       "requirement_id",
       "REQ-0017"},
      {"transition",
       "/api/enrollments/ENR-0001/transition",
       {{"to_status", "on_leave"}},
       "owner",
       200,
       "enrollment_id",
       "ENR-0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply reply = post(c.target, c.body, c.role);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()[c.id_field], c.id);
  }
  EXPECT_EQ(keys_of(get("/api/rooms/ROOM-0004").json()), names(rowshape::kRoomFields));
  EXPECT_EQ(get("/api/waitlist?room_id=ROOM-0004").json()[0]["offer_expires_at"],
            "2099-01-01T00:00:00.000000Z");
}

TEST_F(SeededRoutesTest, RoomAndEnrollmentListsAndReads) {
  struct Case {
    const char* target;
    const char* field;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/api/rooms", "room_id", "ROOM-0001,ROOM-0002,ROOM-0003"},
      {"/api/rooms?allow_infant_mixing=TRUE", "room_id", "ROOM-0002,ROOM-0003"},
      {"/api/rooms?allow_infant_mixing=false", "room_id", "ROOM-0001"},
      {"/api/rooms?allow_infant_mixing=maybe", "room_id", "400 invalid_request"},
      {"/api/rooms?as_of=2026-01-11T08:00:00Z", "room_id", "ROOM-0002,ROOM-0003"},
      {"/api/rooms?limit=1&offset=2", "room_id", "ROOM-0003"},
      {"/api/enrollments", "enrollment_id", "ENR-0001,ENR-0002,ENR-0003"},
      {"/api/enrollments?status=active", "enrollment_id", "ENR-0001,ENR-0003"},
      {"/api/enrollments?room_id=ROOM-0002", "enrollment_id", "ENR-0002"},
      {"/api/enrollments?room_id=%20", "enrollment_id", ""},
      {"/api/enrollments?as_known_at=2026-01-11T08:00:00Z", "enrollment_id", "ENR-0002,ENR-0003"},
      {"/api/enrollments/ENR-0001/requirements?req_kind=media_consent", "requirement_id",
       "REQ-0005"},
      {"/api/enrollments/ENR-0999/requirements", "requirement_id", "404 enrollment_not_found"},
      {"/api/enrollments/ENR-0001/requirements?as_of=2026-01-11T00:00:00Z", "requirement_id",
       "404 enrollment_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(listed(c.target, c.field), c.expected);
  }
  struct Read {
    const char* target;
    std::string expected;
  };
  for (const Read& r :
       {Read{"/api/rooms/ROOM-0001", "200"},
        Read{"/api/rooms/ROOM-0001?as_of=2026-01-12T07:59:59Z", "404 room_not_found"},
        Read{"/api/rooms/ROOM-0999", "404 room_not_found"},
        Read{"/api/enrollments/ENR-0003", "200"},
        Read{"/api/enrollments/ENR-0003?as_known_at=2026-01-09T00:00:00Z",
             "404 enrollment_not_found"},
        Read{"/api/enrollments/ENR-0999", "404 enrollment_not_found"}}) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(status_of(get(r.target, "viewer")), r.expected);
  }
  EXPECT_EQ(keys_of(get("/api/rooms/ROOM-0002").json()), names(rowshape::kRoomFields));
  EXPECT_EQ(keys_of(get("/api/enrollments/ENR-0002").json()), names(rowshape::kEnrollmentFields));
}

}  // namespace
}  // namespace tby::enrollment
