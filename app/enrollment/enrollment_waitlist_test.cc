#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"
#include "app/sealcraft/sealcraft.h"

namespace tby::enrollment {
namespace {

using testing_support::at_once;
using testing_support::EnrollmentStoreTest;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

// Stamps after any clock these tests meet, so that the stamp is the later
// of the stamp and the clock.
constexpr const char* kT0 = "2030-01-01T00:00:00.000000Z";
constexpr const char* kExpiry = "2030-01-10T00:00:00.000000Z";
constexpr const char* kExpiryPlus = "2030-01-10T00:00:00.000001Z";

class WaitlistTest : public EnrollmentStoreTest {
 protected:
  void SetUp() override {
    EnrollmentStoreTest::SetUp();
    child = make_child("Wanda", "2024-05-01");
    room = make_room();
  }
  std::string add(const std::string& tier = "standard", const std::string& as_of = kT0,
                  const std::string& who = "") {
    return add_waitlist_entry(
        kCorp, who.empty() ? child : who, room,
        {.priority_tier = tier, .desired_start_date = "2030-03-01", .as_of = as_of})["waitlist_id"];
  }
  std::string offered(const std::string& expiry = kExpiry) {
    const std::string id = add();
    offer_waitlist_spot(kCorp, id, expiry, {.as_of = kT0});
    return id;
  }
  std::string child, room;
};

TEST_F(WaitlistTest, AddStoresWaitingEntry) {
  const Value entry = add_waitlist_entry(kCorp, child, room,
                                         {.priority_tier = "subsidized",
                                          .desired_start_date = "2030-03-01",
                                          .as_of = kT0,
                                          .actor_role = "teacher"});
  std::vector<std::string> reply_keys = names(rowshape::kWaitlistEntryFields);
  reply_keys.push_back("is_offer_expired");
  EXPECT_EQ(keys_of(entry), reply_keys);
  EXPECT_EQ(entry, (Value{{"waitlist_id", "WAIT-0001"},
                          {"child_id", child},
                          {"room_id", room},
                          {"priority_tier", "subsidized"},
                          {"priority_rank", 3},
                          {"desired_start_date", "2030-03-01"},
                          {"status", "waiting"},
                          {"offer_expires_at", ""},
                          {"offered_at", ""},
                          {"accepted_at", ""},
                          {"resolved_at", ""},
                          {"created_at", kT0},
                          {"updated_at", kT0},
                          {"is_offer_expired", false}}));
  Value stored = raw_row("waitlist", kCorp, "WAIT-0001");
  for (const auto& [key, value] : entry.items()) {
    if (key != "is_offer_expired") EXPECT_EQ(stored[key], value) << key;
  }
  const std::vector<Value> audit = audit_entries();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back()["entity_type"], "waitlist");
  EXPECT_EQ(audit.back()["action"], "create");
  EXPECT_EQ(audit.back()["actor_role"], "teacher");
  EXPECT_EQ(audit.back()["details"], "{\"child_id\": \"" + child + "\"}");
  EXPECT_EQ(events.back().event_type, "waitlist.create");

  // No duplicate rule: the same child may wait twice for the same room.
  EXPECT_EQ(add(), "WAIT-0002");
}

TEST_F(WaitlistTest, RefusedEntriesWriteNothing) {
  const std::string shredded = make_child("Gone", "2024-01-01");
  change_row("children", shredded, {{"erasure_status", "crypto_shredded"}});
  const testing_support::Picture before = picture();

  struct Case {
    const char* name;
    Value child_id, room_id;
    AddWaitlistOptions opts;
    std::string expected;
  };
  const AddWaitlistOptions ok{.desired_start_date = "2030-03-01"};
  const std::vector<Case> cases = {
      {"role missing",
       child,
       room,
       {.desired_start_date = "2030-03-01", .actor_role = ""},
       "permission:missing_role"},
      {"as_known_at malformed",
       child,
       room,
       {.desired_start_date = "2030-03-01", .as_known_at = "x"},
       "value:invalid_as_of"},
      {"child id of three digits", "CHD-001", room, ok, "value:invalid_child"},
      {"child id with a line feed", child + "\n", room, ok, "value:invalid_child"},
      {"child id a number", 1, room, ok, "value:invalid_child"},
      {"child id empty", "", room, ok, "value:invalid_child"},
      {"child before room", "CHD-1", "ROOM-1", ok, "value:invalid_child"},
      {"room id of another kind", child, "RM-0001", ok, "value:invalid_room"},
      {"no such child", "CHD-0999", room, ok, "value:invalid_child"},
      {"child crypto-shredded", shredded, room, ok, "value:child_erased"},
      {"no such room", child, "ROOM-0999", ok, "value:invalid_room"},
      {"tier in capitals",
       child,
       room,
       {.priority_tier = "Standard", .desired_start_date = "2030-03-01"},
       "value:invalid_waitlist"},
      {"tier null",
       child,
       room,
       {.priority_tier = nullptr, .desired_start_date = "2030-03-01"},
       "value:invalid_waitlist"},
      {"date empty", child, room, {}, "value:invalid_waitlist"},
      {"date without zeros",
       child,
       room,
       {.desired_start_date = "2026-2-3"},
       "value:invalid_waitlist"},
      {"thirtieth of February",
       child,
       room,
       {.desired_start_date = "2026-02-30"},
       "value:invalid_waitlist"},
      {"date with a space",
       child,
       room,
       {.desired_start_date = "2026-02-03 "},
       "value:invalid_waitlist"},
      {"date of 21 characters",
       child,
       room,
       {.desired_start_date = "2026-02-03T00:00:00.0Z"},
       "value:invalid_waitlist"},
      {"date a timestamp",
       child,
       room,
       {.desired_start_date = "2026-02-03T00:00:00Z"},
       "value:invalid_waitlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { add_waitlist_entry(kCorp, c.child_id, c.room_id, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(picture(), before);
}

TEST_F(WaitlistTest, IdsPastNineThousandNineHundredNinetyNine) {
  change_row("children", child, {{"sk", "CHD-10000"}, {"child_id", "CHD-10000"}});
  change_row("rooms", room, {{"sk", "ROOM-10000"}, {"room_id", "ROOM-10000"}});
  const Value entry =
      add_waitlist_entry(kCorp, "CHD-10000", "ROOM-10000", {.desired_start_date = "2030-03-01"});
  EXPECT_EQ(entry["child_id"], "CHD-10000");
  EXPECT_EQ(entry["room_id"], "ROOM-10000");
  // A restricted child may still wait.
  change_row("children", child, {{"erasure_status", "restricted"}});
  EXPECT_EQ(outcome([&] { add(); }), "ok");
}

TEST_F(WaitlistTest, OfferExpiryMustLieAfterStampAndClock) {
  struct Case {
    const char* name;
    Value expiry;
    std::string as_of;
    std::string expected;  // the stored expiry, or an outcome
  };
  const std::vector<Case> cases = {
      {"a microsecond after the stamp", "2030-01-01T00:00:00.000001Z", kT0,
       "2030-01-01T00:00:00.000001Z"},
      {"a date and T", "2030-02-01T", kT0, "2030-02-01T00:00:00.000000Z"},
      {"an offset", "2030-02-01T01:30:00+02:00", kT0, "2030-01-31T23:30:00.000000Z"},
      {"at the stamp", kT0, kT0, "value:invalid_waitlist"},
      {"before the stamp", "2029-12-31T23:59:59Z", kT0, "value:invalid_waitlist"},
      {"after a back-dated stamp, before the clock", "2020-01-02T00:00:00Z", "2020-01-01T00:00:00Z",
       "value:invalid_waitlist"},
      {"empty", "", kT0, "value:invalid_waitlist"},
      {"null", nullptr, kT0, "value:invalid_waitlist"},
      {"a number", 20300201, kT0, "value:invalid_waitlist"},
      {"unreadable", "next week", kT0, "value:invalid_waitlist"},
      {"a date and T that is no date", "2030-02-30T", kT0, "value:invalid_waitlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add();
    const testing_support::Picture before = picture();
    Value reply;
    const std::string result =
        outcome([&] { reply = offer_waitlist_spot(kCorp, id, c.expiry, {.as_of = c.as_of}); });
    if (result != "ok") {
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(picture(), before);
      continue;
    }
    EXPECT_EQ(reply["status"], "offered");
    EXPECT_EQ(reply["offer_expires_at"], c.expected);
    EXPECT_EQ(reply["offered_at"], rowshape::clamp_as_of(c.as_of));
    EXPECT_EQ(reply["updated_at"], reply["offered_at"]);
    EXPECT_EQ(raw_row("waitlist", kCorp, id)["offer_expires_at"], c.expected);
    EXPECT_EQ(audit_entries().back()["details"], "{\"expires_at\": \"" + c.expected + "\"}");
    EXPECT_EQ(events.back().event_type, "waitlist.offer");
  }
}

TEST_F(WaitlistTest, OfferAndResponseRefusals) {
  const std::string waiting = add();
  const std::string offer = offered();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"offer of an offered entry",
       [&] { offer_waitlist_spot(kCorp, offer, kExpiry, {.as_of = kT0}); },
       "value:invalid_waitlist"},
      {"offer of a missing entry",
       [&] { offer_waitlist_spot(kCorp, "WAIT-0999", kExpiry, {.as_of = kT0}); },
       "not_found:waitlist_not_found"},
      {"bad expiry before the entry is read",
       [&] { offer_waitlist_spot(kCorp, "WAIT-0999", "", {.as_of = kT0}); },
       "value:invalid_waitlist"},
      {"acceptance of a waiting entry",
       [&] { respond_waitlist_offer(kCorp, waiting, "accepted", {.as_of = kT0}); },
       "value:invalid_waitlist"},
      {"decision in capitals",
       [&] { respond_waitlist_offer(kCorp, offer, "Accepted", {.as_of = kT0}); },
       "value:invalid_waitlist"},
      {"decision null", [&] { respond_waitlist_offer(kCorp, offer, nullptr, {.as_of = kT0}); },
       "value:invalid_waitlist"},
      {"decision before the entry is read",
       [&] { respond_waitlist_offer(kCorp, "WAIT-0999", "maybe", {.as_of = kT0}); },
       "value:invalid_waitlist"},
      {"response to a missing entry",
       [&] { respond_waitlist_offer(kCorp, "WAIT-0999", "declined", {.as_of = kT0}); },
       "not_found:waitlist_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::Picture before = picture();
    EXPECT_EQ(outcome(c.call), c.expected);
    EXPECT_EQ(picture(), before);
  }
  for (const char* role : {"teacher", "nurse", "viewer"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(
        outcome([&] { offer_waitlist_spot(kCorp, "WAIT-0999", kExpiry, {.actor_role = role}); }),
        "permission:insufficient_role");
    EXPECT_EQ(outcome([&] {
                respond_waitlist_offer(kCorp, "WAIT-0999", "declined", {.actor_role = role});
              }),
              "permission:insufficient_role");
  }
  for (const char* role : {"owner", "director", "lead_teacher"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(outcome([&] {
                offer_waitlist_spot(kCorp, add(), kExpiry, {.as_of = kT0, .actor_role = role});
              }),
              "ok");
  }
}

TEST_F(WaitlistTest, ResponsesAtAndAfterTheExpiry) {
  struct Case {
    const char* name;
    std::string decision, as_of, expected;
  };
  const std::vector<Case> cases = {
      {"accepted at the expiry", "accepted", kExpiry, "ok"},
      {"accepted a microsecond later", "accepted", kExpiryPlus, "value:waitlist_offer_expired"},
      {"declined late", "declined", "2031-01-01T00:00:00Z", "ok"},
      {"declined early", "declined", kT0, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = offered();
    const testing_support::Picture before = picture();
    Value reply;
    const std::string result =
        outcome([&] { reply = respond_waitlist_offer(kCorp, id, c.decision, {.as_of = c.as_of}); });
    EXPECT_EQ(result, c.expected);
    const std::string stamp = rowshape::clamp_as_of(c.as_of);
    if (result != "ok") {
      EXPECT_EQ(picture(), before);
      EXPECT_EQ(raw_row("waitlist", kCorp, id)["status"], "offered");
      continue;
    }
    EXPECT_EQ(reply["status"], c.decision);
    EXPECT_EQ(reply["resolved_at"], stamp);
    EXPECT_EQ(reply["accepted_at"], c.decision == "accepted" ? stamp : "");
    EXPECT_EQ(reply["is_offer_expired"], false);
    EXPECT_EQ(audit_entries().back()["action"], "offer_" + c.decision);
    EXPECT_EQ(audit_entries().back()["details"], "{}");
    EXPECT_EQ(events.back().event_type, "waitlist.offer_" + c.decision);
    // Accepted and declined are final.
    EXPECT_EQ(outcome([&] { respond_waitlist_offer(kCorp, id, "declined", {.as_of = c.as_of}); }),
              "value:invalid_waitlist");
  }
}

TEST_F(WaitlistTest, BackDatedStampCannotReviveAnExpiredOffer) {
  // An offer that expired yesterday, as the seed or an older offer leaves it.
  const std::string id = add("standard", "2020-01-01T00:00:00Z");
  Value row = raw_row("waitlist", kCorp, id);
  const std::string yesterday = rowshape::add_days(rowshape::utc_now().substr(0, 10), -1);
  row["status"] = "offered";
  row["offer_expires_at"] = yesterday + "T00:00:00.000000Z";
  raw_put("waitlist", row);
  const std::string before_expiry = rowshape::add_days(yesterday, -1) + "T00:00:00Z";
  EXPECT_EQ(
      outcome([&] { respond_waitlist_offer(kCorp, id, "accepted", {.as_of = before_expiry}); }),
      "value:waitlist_offer_expired");
  // The list at that stamp shows the offer as it was then.
  const std::vector<Value> then = list_waitlist(kCorp, {.as_of = before_expiry});
  ASSERT_EQ(then.size(), 1u);
  EXPECT_EQ(then[0]["is_offer_expired"], false);
  EXPECT_EQ(list_waitlist(kCorp)[0]["is_offer_expired"], true);
  const Value declined = respond_waitlist_offer(kCorp, id, "declined", {.as_of = before_expiry});
  EXPECT_EQ(declined["resolved_at"], rowshape::clamp_as_of(before_expiry))
      << "stored times keep the stamp";
}

TEST_F(WaitlistTest, ExpiryFlagFollowsThePointInTime) {
  const std::string offer = offered();
  const std::string waiting = add();
  // Stored expiries on entries that are not offered do not count.
  for (const char* status : {"waiting", "accepted", "declined"}) {
    const std::string id = add();
    change_row("waitlist", id,
               {{"status", status}, {"offer_expires_at", "2030-01-02T00:00:00.000000Z"}});
  }
  struct Case {
    const char* as_of;
    bool expired;
  };
  for (const Case& c :
       {Case{"2030-01-09T00:00:00Z", false}, Case{kExpiry, false}, Case{kExpiryPlus, true}}) {
    SCOPED_TRACE(c.as_of);
    for (const Value& entry : list_waitlist(kCorp, {.as_of = c.as_of})) {
      EXPECT_EQ(entry["is_offer_expired"], entry["waitlist_id"] == offer && c.expired)
          << entry["waitlist_id"];
    }
  }
  // A stored expiry that is no timestamp is compared as text.
  change_row("waitlist", waiting, {{"status", "offered"}, {"offer_expires_at", "2030-06"}});
  const auto flag_at = [&](const char* as_of) {
    for (const Value& e : list_waitlist(kCorp, {.as_of = as_of})) {
      if (e["waitlist_id"] == waiting) return e["is_offer_expired"].get<bool>();
    }
    return false;
  };
  EXPECT_FALSE(flag_at("2030-05-31T00:00:00Z"));
  EXPECT_TRUE(flag_at("2030-06-01T00:00:00Z"));
}

TEST_F(WaitlistTest, ListOrderFiltersAndPage) {
  const std::string other_room = make_room();
  add("standard", "2030-01-01T00:00:00Z");      // WAIT-0001
  add("sibling", "2030-01-02T00:00:00Z");       // WAIT-0002
  add("returning", "2030-01-03T00:00:00Z");     // WAIT-0003
  add("sibling", "2030-01-01T12:00:00Z");       // WAIT-0004
  add_waitlist_entry(kCorp, child, other_room,  // WAIT-0005
                     {.priority_tier = "sibling",
                      .desired_start_date = "2030-03-01",
                      .as_of = "2030-01-02T00:00:00Z"});
  add("staff_child", "2030-01-05T00:00:00Z");  // WAIT-0006
  offer_waitlist_spot(kCorp, "WAIT-0006", kExpiry, {.as_of = "2030-01-05T00:00:00Z"});

  const auto listed = [&](ListWaitlistOptions opts) {
    return ids_of(list_waitlist(kCorp, opts), "waitlist_id");
  };
  EXPECT_EQ(listed({}), "WAIT-0004,WAIT-0002,WAIT-0005,WAIT-0006,WAIT-0003,WAIT-0001");
  EXPECT_EQ(listed({.room_id = other_room}), "WAIT-0005");
  EXPECT_EQ(listed({.priority_tier = "sibling"}), "WAIT-0004,WAIT-0002,WAIT-0005");
  EXPECT_EQ(listed({.status = "offered"}), "WAIT-0006");
  EXPECT_EQ(listed({.room_id = room, .priority_tier = "sibling"}), "WAIT-0004,WAIT-0002");
  EXPECT_EQ(listed({.priority_tier = "Sibling"}), "");
  EXPECT_EQ(listed({.status = " "}), "");
  EXPECT_EQ(listed({.as_of = "2030-01-02T00:00:00Z"}), "WAIT-0004,WAIT-0002,WAIT-0005,WAIT-0001");
  EXPECT_EQ(listed({.limit = 2, .offset = 1}), "WAIT-0002,WAIT-0005");
  EXPECT_EQ(listed({.limit = nullptr, .offset = 5}), "WAIT-0001");
  EXPECT_EQ(outcome([&] { list_waitlist(kCorp, {.limit = 501}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_waitlist(kCorp, {.offset = "x"}); }), "value:invalid_offset");
  EXPECT_EQ(outcome([&] { list_waitlist(kCorp, {.as_of = "x"}); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([&] { list_waitlist("gamma-corp"); }), "permission:missing_corp");
}

TEST_F(WaitlistTest, EachStatusAgainstEachChange) {
  // What an entry in each status answers to an offer, an acceptance, a
  // decline and an enrolment naming it ("untouched": the enrolment goes ahead
  // without it).
  struct Case {
    const char* status;
    std::string offer, accept, decline, enrolment;
  };
  const std::vector<Case> cases = {
      {"waiting", "ok", "value:invalid_waitlist", "value:invalid_waitlist", "accepted"},
      {"offered", "value:invalid_waitlist", "ok", "ok", "accepted"},
      {"accepted", "value:invalid_waitlist", "value:invalid_waitlist", "value:invalid_waitlist",
       "untouched"},
      {"declined", "value:invalid_waitlist", "value:invalid_waitlist", "value:invalid_waitlist",
       "untouched"},
  };
  const auto entry_in = [&](const char* status) {
    const std::string id = add();
    Value row = raw_row("waitlist", kCorp, id);
    row["status"] = status;
    if (std::string(status) != "waiting") row["offer_expires_at"] = kExpiry;
    raw_put("waitlist", row);
    return id;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
        {c.offer,
         [&](const std::string& id) { offer_waitlist_spot(kCorp, id, kExpiry, {.as_of = kT0}); }},
        {c.accept,
         [&](const std::string& id) {
           respond_waitlist_offer(kCorp, id, "accepted", {.as_of = kT0});
         }},
        {c.decline,
         [&](const std::string& id) {
           respond_waitlist_offer(kCorp, id, "declined", {.as_of = kT0});
         }},
    };
    for (const auto& [expected, change] : changes) {
      const std::string id = entry_in(c.status);
      const testing_support::Picture before = picture();
      EXPECT_EQ(outcome([&] { change(id); }), expected);
      if (expected != "ok") EXPECT_EQ(picture(), before);
    }
    const std::string id = entry_in(c.status);
    const Value stored = raw_row("waitlist", kCorp, id);
    const Value enrolled = enroll_child(kCorp, child, room, {.waitlist_id = id, .as_of = kT0});
    const Value after = raw_row("waitlist", kCorp, id);
    if (c.enrolment == "accepted") {
      EXPECT_EQ(after["status"], "accepted");
    } else {
      EXPECT_EQ(after, stored);
    }
    change_row("enrollments", enrolled["enrollment_id"].get<std::string>(),
               {{"status", "withdrawn"}});
  }
}

TEST_F(WaitlistTest, MissingMembersKeepTheirPlace) {
  // An entry stored without its desired date answers "" in that place.
  Value row = Value::object();
  for (std::string_view field : rowshape::kWaitlistEntryFields) {
    if (field != "desired_start_date") row[std::string(field)] = "";
  }
  row["corp_id"] = kCorp;
  row["sk"] = row["waitlist_id"] = "WAIT-0042";
  row["priority_rank"] = 5;
  row["status"] = "waiting";
  raw_put("waitlist", row);
  const std::vector<Value> listed = list_waitlist(kCorp);
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> keys = names(rowshape::kWaitlistEntryFields);
  keys.push_back("is_offer_expired");
  EXPECT_EQ(keys_of(listed[0]), keys);
  EXPECT_EQ(listed[0]["desired_start_date"], "");
}

TEST_F(WaitlistTest, TwoResponsesToOneOffer) {
  const std::string id = offered();
  EXPECT_EQ(at_once([&] { respond_waitlist_offer(kCorp, id, "accepted", {.as_of = kT0}); },
                    [&] { respond_waitlist_offer(kCorp, id, "declined", {.as_of = kT0}); }),
            (std::vector<std::string>{"ok", "value:invalid_waitlist"}));
  const std::string status = raw_row("waitlist", kCorp, id)["status"];
  std::vector<std::string> responses;
  for (const Value& entry : audit_entries()) {
    const std::string action = entry["action"];
    if (action == "offer_accepted" || action == "offer_declined") responses.push_back(action);
  }
  EXPECT_EQ(responses, std::vector<std::string>{"offer_" + status});
}

}  // namespace
}  // namespace tby::enrollment
