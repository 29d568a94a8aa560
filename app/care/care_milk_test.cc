#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "app/care/care.h"
#include "app/care/care_internal.h"
#include "app/care/care_test_support.h"
#include "tests/support/stored_names.h"

namespace tby::care {
namespace {

using testing_support::CareStoreTest;
using testing_support::from_now;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::kSecond;
using testing_support::names;
using testing_support::outcome;
using testing_support::shifted;
using tby::testing::names_of;
using tby::testing::stored_names;

constexpr const char* kPumped = "2026-01-10T08:15:00.000000Z";

class MilkTest : public CareStoreTest {
 protected:
  void SetUp() override {
    CareStoreTest::SetUp();
    put_child("CHD-0001", "2025-06-01");
    put_child("CHD-0002", "2025-06-01");
    put_staff("STF-0001");
  }
  // A bottle pumped an hour ago and kept frozen: far from expiry.
  Value fresh_bottle(const std::string& child = "CHD-0001", ReceiveOptions opts = {}) {
    return receive_breastmilk(kCorp, child, 120, "frozen", from_now(-3600), opts);
  }
  std::vector<Value> stored_bottles() { return rows_of("breastmilk", kCorp); }
};

TEST(MilkExpiry, TheWorkedValues) {
  struct Case {
    const char* mode;
    const char* pumped;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"fresh_room", kPumped, "2026-01-10T12:15:00.000000Z"},
           {"refrigerated", kPumped, "2026-01-14T08:15:00.000000Z"},
           {"thawed", kPumped, "2026-01-11T08:15:00.000000Z"},
           {"frozen", kPumped, "2026-07-09T08:15:00.000000Z"},
           // The clock text is spliced on: across a leap day, to the microsecond.
           {"frozen", "2024-01-31T23:59:59.999999Z", "2024-07-29T23:59:59.999999Z"},
           {"fresh_room", "2026-12-31T22:30:00.000001Z", "2027-01-01T02:30:00.000001Z"},
       }) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.pumped);
    EXPECT_EQ(expiry_of(c.pumped, c.mode), c.expected);
  }
  EXPECT_EQ(outcome([] { expiry_of(kPumped, "Frozen"); }), "value:invalid_breastmilk");
}

TEST(MilkExpiry, TheFlagAtAndAfterTheExpiryAndItsTextFallback) {
  const Value stored = {{"bottle_id", "MILK-0001"},
                        {"status", "stored"},
                        {"expires_at", "2026-01-14T08:15:00.000000Z"}};
  auto flag = [](Value row, const std::string& now) {
    return detail::bottle_view(row, now)["is_expired"].get<bool>();
  };
  EXPECT_FALSE(flag(stored, "2026-01-14T08:15:00.000000Z"));
  EXPECT_TRUE(flag(stored, "2026-01-14T08:15:00.000001Z"));
  EXPECT_FALSE(flag(stored, "2026-01-14T08:14:59.999999Z"));
  for (const char* status : {"served", "discarded"}) {
    Value done = stored;
    done["status"] = status;
    EXPECT_FALSE(flag(done, "2027-01-01T00:00:00.000000Z")) << status;
  }
  Value no_expiry = stored;
  no_expiry["expires_at"] = "";
  EXPECT_FALSE(flag(no_expiry, "2027-01-01T00:00:00.000000Z"));
  // An expiry that does not read is compared as text.
  Value unreadable = stored;
  unreadable["expires_at"] = "2026-01-14 08:15";
  EXPECT_TRUE(flag(unreadable, "2026-01-14T00:00:00.000000Z")) << "'T' sorts after ' '";
  unreadable["expires_at"] = "soon";
  EXPECT_FALSE(flag(unreadable, "2026-01-14T00:00:00.000000Z"));
  EXPECT_EQ(keys_of(detail::bottle_view(stored, kPumped)),
            (std::vector<std::string>{"bottle_id", "expires_at", "status", "is_expired"}))
      << "the declared order, whatever the order read";
}

TEST_F(MilkTest, ReceiveStoresTheBottleItsAuditEntryAndEvent) {
  const Value view = receive_breastmilk(kCorp, "CHD-0001", 90, "refrigerated", "2026-01-10T",
                                        {.received_by_staff_id = "STF-0001",
                                         .as_of = "2026-01-11T08:00:00Z",
                                         .actor_role = "nurse"});
  const Value row = raw_row("breastmilk", kCorp, "MILK-0001");
  EXPECT_EQ(names_of(row), stored_names(kBottleFields));
  EXPECT_EQ(row["barcode"], "BMK-0001");
  EXPECT_EQ(row["volume_ml"], 90);
  EXPECT_EQ(row["pumped_at"], "2026-01-10T00:00:00.000000Z") << "the short form is midnight";
  EXPECT_EQ(row["expires_at"], "2026-01-14T00:00:00.000000Z");
  EXPECT_EQ(row["status"], "stored");
  EXPECT_EQ(row["served_at"], "");
  EXPECT_EQ(row["discarded_at"], "");
  EXPECT_EQ(row["staff_id"], "STF-0001");
  EXPECT_EQ(row["created_at"], "2026-01-11T08:00:00.000000Z");
  EXPECT_EQ(row["updated_at"], row["created_at"]);

  EXPECT_EQ(keys_of(view), names(kBottleFields, {"is_expired"}));
  EXPECT_EQ(view["is_expired"], false) << "judged at the request's now";
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "breastmilk");
  EXPECT_EQ(audit[0]["action"], "receive");
  EXPECT_EQ(audit[0]["actor_role"], "nurse");
  EXPECT_EQ(audit[0]["details"], "{\"child_id\": \"CHD-0001\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "breastmilk.receive");

  // Milk pumped long ago is stored, already expired; an offset reads as UTC.
  const Value old = receive_breastmilk(kCorp, "CHD-0001", 1, "fresh_room",
                                       "2026-01-10T10:15:00+02:00");
  EXPECT_EQ(old["pumped_at"], kPumped);
  EXPECT_EQ(old["expires_at"], "2026-01-10T12:15:00.000000Z");
  EXPECT_EQ(old["is_expired"], true);
}

TEST_F(MilkTest, TheBarcodeIsTheNumberOfTheBottleId) {
  raw_put(rowshape::SEQUENCES_TABLE, {{"corp_id", kCorp}, {"sk", "MILK"}, {"n", 12344}});
  const Value view = fresh_bottle();
  EXPECT_EQ(view["bottle_id"], "MILK-12345");
  EXPECT_EQ(view["barcode"], "BMK-12345");
}

TEST_F(MilkTest, RefusedReceiptsWriteNothing) {
  put_child("CHD-0009", "2025-06-01", "crypto_shredded");
  const std::string as_of = "2026-02-01T08:00:00.000000Z";
  struct Case {
    const char* name;
    Value child_id, volume, mode, pumped;
    ReceiveOptions opts;
    std::string expected;
  };
  const Value ok_pumped = kPumped;
  const std::vector<Case> cases = {
      {"role", "CHD-0001", 90, "frozen", ok_pumped, {.actor_role = "guest"},
       "permission:invalid_role"},
      {"child id lower case", "chd-0001", 90, "frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"child id of three digits", "CHD-001", 90, "frozen", ok_pumped, {},
       "value:invalid_breastmilk"},
      {"child unknown", "CHD-0404", 90, "frozen", ok_pumped, {}, "not_found:child_not_found"},
      {"child shredded", "CHD-0009", 90, "frozen", ok_pumped, {}, "value:child_erased"},
      {"as_of", "CHD-0001", 90, "frozen", ok_pumped, {.as_of = "2026-02-01"}, "value:invalid_as_of"},
      {"volume 0", "CHD-0001", 0, "frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"volume 501", "CHD-0001", 501, "frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"volume a float", "CHD-0001", 40.0, "frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"volume as text", "CHD-0001", "40", "frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"volume absent", "CHD-0001", nullptr, "frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"mode in other case", "CHD-0001", 90, "Frozen", ok_pumped, {}, "value:invalid_breastmilk"},
      {"mode unknown", "CHD-0001", 90, "cooled", ok_pumped, {}, "value:invalid_breastmilk"},
      {"staff of 21 characters", "CHD-0001", 90, "frozen", ok_pumped,
       {.received_by_staff_id = std::string(21, 'S')}, "value:invalid_breastmilk"},
      {"staff spaced", "CHD-0001", 90, "frozen", ok_pumped, {.received_by_staff_id = "STF 0001"},
       "value:invalid_breastmilk"},
      {"staff naming no staff", "CHD-0001", 90, "frozen", ok_pumped,
       {.received_by_staff_id = "STF-0404"}, "not_found:staff_not_found"},
      {"pumped 1 us after now", "CHD-0001", 90, "frozen", shifted(as_of, 1), {.as_of = as_of},
       "value:invalid_breastmilk"},
      {"pumped after the server clock, however late the stamp", "CHD-0001", 90, "frozen",
       from_now(3600), {.as_of = "2099-01-01T00:00:00Z"}, "value:invalid_breastmilk"},
      {"pumped unreadable", "CHD-0001", 90, "frozen", "yesterday", {}, "value:invalid_breastmilk"},
      {"pumped a bare date", "CHD-0001", 90, "frozen", "2026-01-10", {}, "value:invalid_breastmilk"},
      {"pumped an impossible short form", "CHD-0001", 90, "frozen", "2026-02-30T", {},
       "value:invalid_breastmilk"},
      {"pumped absent", "CHD-0001", 90, "frozen", nullptr, {}, "value:invalid_breastmilk"},
      // Order: child, stamps, volume, mode, staff, pumped_at.
      {"unknown child before a bad volume", "CHD-0404", 0, "frozen", ok_pumped, {},
       "not_found:child_not_found"},
      {"stamp before volume", "CHD-0001", 0, "frozen", ok_pumped, {.as_of = "x"},
       "value:invalid_as_of"},
      {"unknown staff before a bad pumped_at", "CHD-0001", 90, "frozen", "x",
       {.received_by_staff_id = "STF-0404"}, "not_found:staff_not_found"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                receive_breastmilk(kCorp, c.child_id, c.volume, c.mode, c.pumped, c.opts);
              }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events.empty());

  // The edges that pass: pumped exactly at now, volume 1 and 500.
  EXPECT_EQ(outcome([&] { receive_breastmilk(kCorp, "CHD-0001", 1, "thawed", as_of, {.as_of = as_of}); }),
            "ok");
  EXPECT_EQ(outcome([&] { receive_breastmilk(kCorp, "CHD-0001", 500, "thawed", as_of, {.as_of = as_of}); }),
            "ok");
}

TEST_F(MilkTest, AServeWritesTheBottleFeedOnTheSharedCounter) {
  log_care_event(kCorp, "CHD-0001", "mood");
  const Value bottle = fresh_bottle("CHD-0001", {.received_by_staff_id = "STF-0001"});
  const Value served = serve_breastmilk(kCorp, "MILK-0001", "CHD-0001",
                                        {.action = "served", .actor_role = "teacher"});
  EXPECT_EQ(served["status"], "served");
  EXPECT_EQ(served["staff_id"], "") << "the receiver is replaced";
  EXPECT_EQ(served["is_expired"], false);
  EXPECT_EQ(keys_of(served), names(kBottleFields, {"is_expired"}));

  const Value row = raw_row("breastmilk", kCorp, "MILK-0001");
  EXPECT_EQ(names_of(row), stored_names(kBottleFields));
  EXPECT_EQ(row["served_at"], row["updated_at"]);
  EXPECT_EQ(row["discarded_at"], "");
  EXPECT_EQ(row["created_at"], bottle["created_at"]);

  const Value feed = raw_row("care_events", kCorp, "CARE-0002");
  ASSERT_TRUE(feed.is_object());
  EXPECT_EQ(names_of(feed), stored_names(rowshape::kCareEventFields));
  EXPECT_EQ(feed["child_id"], "CHD-0001");
  EXPECT_EQ(feed["room_id"], "");
  EXPECT_EQ(feed["care_kind"], "bottle");
  EXPECT_EQ(feed["details"], "barcode BMK-0001");
  EXPECT_EQ(feed["quantity_ml"], 120);
  EXPECT_EQ(feed["created_at"], row["served_at"]);
  EXPECT_EQ(stored_seq(kCorp, "CARE"), 2);

  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 3u) << "the feed has no audit entry of its own";
  EXPECT_EQ(audit[2]["entity_type"], "breastmilk");
  EXPECT_EQ(audit[2]["entity_id"], "MILK-0001");
  EXPECT_EQ(audit[2]["action"], "served");
  EXPECT_EQ(audit[2]["actor_role"], "teacher");
  EXPECT_EQ(events.back().event_type, "breastmilk.served");
}

TEST_F(MilkTest, ADiscardWritesNoFeedAndSetsDiscardedAtOnASeededRow) {
  // A row as the demo seed writes it, without discarded_at, long expired.
  Value seeded = rowshape::make_row(rowshape::kBreastmilkFields,
                                    {"MILK-0002", "BMK-0002", "CHD-0002", 90, "refrigerated",
                                     "2026-01-10T08:00:00.000000Z", "2026-01-14T08:00:00.000000Z",
                                     "stored", "", "STF-0001", "2026-01-11T08:00:00.000000Z",
                                     "2026-01-11T08:00:00.000000Z"});
  seeded["corp_id"] = kCorp;
  seeded["sk"] = "MILK-0002";
  raw_put("breastmilk", seeded);
  put_child("CHD-0002", "2025-06-01", "crypto_shredded");

  const Value view = serve_breastmilk(kCorp, "MILK-0002", "CHD-0002", {.action = "discarded"});
  EXPECT_EQ(view["status"], "discarded");
  EXPECT_EQ(view["is_expired"], false);
  const Value row = raw_row("breastmilk", kCorp, "MILK-0002");
  EXPECT_EQ(names_of(row), stored_names(kBottleFields))
      << "discarded_at added";
  EXPECT_NE(row["discarded_at"], "");
  EXPECT_EQ(row["served_at"], "");
  EXPECT_EQ(row["staff_id"], "");
  EXPECT_TRUE(rows_of("care_events", kCorp).empty());
  EXPECT_EQ(stored_seq(kCorp, "CARE"), 0);
  EXPECT_EQ(audit_entries(kCorp).back()["action"], "discarded");
}

TEST_F(MilkTest, ServingAtTheExpiryAndAfterIt) {
  const Value bottle = receive_breastmilk(kCorp, "CHD-0001", 60, "fresh_room", from_now(-3600));
  const std::string expires = bottle["expires_at"];
  EXPECT_EQ(outcome([&] {
              serve_breastmilk(kCorp, "MILK-0001", "CHD-0001", {.as_of = shifted(expires, 1)});
            }),
            "value:breastmilk_expired");
  EXPECT_EQ(serve_breastmilk(kCorp, "MILK-0001", "CHD-0001", {.as_of = expires})["served_at"],
            expires)
      << "the direct call's default action serves";

  // A stamp from the past does not make an old bottle servable; discarding it is fine.
  receive_breastmilk(kCorp, "CHD-0001", 60, "refrigerated", kPumped,
                     {.as_of = "2026-01-11T00:00:00Z"});
  EXPECT_EQ(outcome([&] {
              serve_breastmilk(kCorp, "MILK-0002", "CHD-0001", {.as_of = "2026-01-12T00:00:00Z"});
            }),
            "value:breastmilk_expired");
  const Value discarded = serve_breastmilk(
      kCorp, "MILK-0002", "CHD-0001", {.action = "discarded", .as_of = "2026-01-12T00:00:00Z"});
  EXPECT_EQ(discarded["discarded_at"], "2026-01-12T00:00:00.000000Z");
  EXPECT_EQ(discarded["served_at"], "");
}

TEST_F(MilkTest, RefusedServesChangeNothing) {
  fresh_bottle("CHD-0001");
  fresh_bottle("CHD-0002");
  serve_breastmilk(kCorp, "MILK-0002", "CHD-0002");
  events.clear();
  const std::string created = raw_row("breastmilk", kCorp, "MILK-0001")["created_at"];
  // The options hold views: the stamps live here.
  const std::string before_receipt = shifted(created, -1);
  const std::string a_year_on = from_now(366 * 86400);
  struct Case {
    const char* name;
    std::string bottle;
    Value child_id;
    ServeOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"child id malformed", "MILK-0001", "CHD-1", {}, "value:invalid_breastmilk"},
      {"child unknown", "MILK-0001", "CHD-0404", {}, "not_found:child_not_found"},
      {"as_known_at", "MILK-0001", "CHD-0001", {.as_known_at = "x"}, "value:invalid_as_of"},
      {"action serve", "MILK-0001", "CHD-0001", {.action = "serve"}, "value:invalid_breastmilk"},
      {"action empty", "MILK-0001", "CHD-0001", {.action = ""}, "value:invalid_breastmilk"},
      {"action absent", "MILK-0001", "CHD-0001", {.action = nullptr}, "value:invalid_breastmilk"},
      {"staff unknown", "MILK-0001", "CHD-0001", {.staff_id = "STF-0404"},
       "not_found:staff_not_found"},
      {"staff too long", "MILK-0001", "CHD-0001", {.staff_id = std::string(21, 's')},
       "value:invalid_breastmilk"},
      {"bottle unknown", "MILK-0404", "CHD-0001", {}, "not_found:breastmilk_not_found"},
      {"bottle id not checked for form", "milk-1", "CHD-0001", {}, "not_found:breastmilk_not_found"},
      {"served already", "MILK-0002", "CHD-0002", {}, "value:invalid_breastmilk"},
      {"a discard after a serve", "MILK-0002", "CHD-0002", {.action = "discarded"},
       "value:invalid_breastmilk"},
      {"another child's bottle", "MILK-0001", "CHD-0002", {}, "value:wrong_child_breastmilk"},
      {"another child's bottle, discarded", "MILK-0001", "CHD-0002", {.action = "discarded"},
       "value:wrong_child_breastmilk"},
      {"a now before the receipt", "MILK-0001", "CHD-0001", {.as_of = before_receipt},
       "value:invalid_breastmilk"},
      {"a discard before the receipt", "MILK-0001", "CHD-0001",
       {.action = "discarded", .as_of = before_receipt}, "value:invalid_breastmilk"},
      {"served a year on", "MILK-0001", "CHD-0001", {.as_of = a_year_on},
       "value:breastmilk_expired"},
      // The action is checked before the bottle is read.
      {"bad action before an unknown bottle", "MILK-0404", "CHD-0001", {.action = "x"},
       "value:invalid_breastmilk"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { serve_breastmilk(kCorp, c.bottle, c.child_id, c.opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events.empty());
}

TEST_F(MilkTest, TwoServesOfOneBottleServeItOnce) {
  fresh_bottle();
  const std::vector<std::string> outcomes =
      at_once({[&] { serve_breastmilk(kCorp, "MILK-0001", "CHD-0001"); },
               [&] { serve_breastmilk(kCorp, "MILK-0001", "CHD-0001"); }});
  std::vector<std::string> sorted = outcomes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"ok", "value:invalid_breastmilk"}));
  EXPECT_EQ(rows_of("care_events", kCorp).size(), 1u);
  EXPECT_EQ(audit_entries(kCorp).size(), 2u);
}

TEST_F(MilkTest, ListsWithFiltersAndTheFlagAtTheStamp) {
  receive_breastmilk(kCorp, "CHD-0001", 60, "refrigerated", kPumped,
                     {.as_of = "2026-01-11T00:00:00Z"});
  receive_breastmilk(kCorp, "CHD-0002", 60, "frozen", kPumped, {.as_of = "2026-01-11T00:00:00Z"});
  receive_breastmilk(kCorp, "CHD-0001", 60, "frozen", kPumped, {.as_of = "2026-01-12T00:00:00Z"});
  auto ids = [&](const MilkListOptions& opts) {
    std::vector<std::string> out;
    for (const Value& v : list_breastmilk(kCorp, opts)) out.push_back(v["bottle_id"]);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"MILK-0003", "MILK-0002", "MILK-0001"}));
  EXPECT_EQ(ids({.child_id = "CHD-0001"}), (std::vector<std::string>{"MILK-0003", "MILK-0001"}));
  EXPECT_EQ(ids({.storage_mode = "frozen"}), (std::vector<std::string>{"MILK-0003", "MILK-0002"}));
  EXPECT_EQ(ids({.child_id = "CHD-0001", .storage_mode = "frozen"}),
            (std::vector<std::string>{"MILK-0003"}));
  EXPECT_EQ(ids({.storage_mode = " "}), (std::vector<std::string>{}));
  EXPECT_EQ(ids({.as_of = "2026-01-11T12:00:00Z"}),
            (std::vector<std::string>{"MILK-0002", "MILK-0001"}));

  auto flag_at = [&](const std::string& as_of) {
    return list_breastmilk(kCorp, {.child_id = "CHD-0001", .storage_mode = "refrigerated",
                                   .as_of = as_of})
        .at(0)["is_expired"];
  };
  EXPECT_EQ(flag_at("2026-01-14T08:15:00Z"), false);
  EXPECT_EQ(flag_at("2026-01-14T08:15:00.000001Z"), true);
  EXPECT_EQ(list_breastmilk(kCorp, {.storage_mode = "refrigerated"}).at(0)["is_expired"], true)
      << "an empty as_of judges at the server clock";
  EXPECT_EQ(outcome([&] { list_breastmilk(kCorp, {.storage_mode = " ", .as_of = "x"}); }),
            "value:invalid_as_of");
  EXPECT_EQ(outcome([&] { list_breastmilk(kCorp, {.offset = "-1"}); }), "value:invalid_offset");
}

}  // namespace
}  // namespace tby::care
