// The daily care digest against nimbrel, on fixture rows at the edges of a day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/comms/comms.h"
#include "app/comms/comms_test_support.h"

namespace tby::comms {
namespace {

using tby::testing::outcome;

using testing_support::kCorp;
// Earlier than the stamps most cases read at, so fixture rows are visible unless a case sets a
// stamp before it or gives a row a later one.
constexpr const char* kEarly = "2026-03-01T08:00:00.000000Z";

// Seeds two children whose links differ in media_publish, the field that decides whether their
// documents may be shown. The helpers put rows straight into the tables, so a test can choose
// created_at values at the edge of a day.
class DigestTest : public testing_support::CommsStoreTest {
 protected:
  void SetUp() override {
    CommsStoreTest::SetUp();
    put("children", "CHD-0001", {{"child_id", "CHD-0001"}, {"created_at", kEarly}});
    put("children", "CHD-0002", {{"child_id", "CHD-0002"}, {"created_at", kEarly}});
    // CHD-0001 may appear in media, CHD-0002 may not.
    put("custody_links", "CUST-0001",
        {{"custody_id", "CUST-0001"}, {"child_id", "CHD-0001"}, {"guardian_id", "GUARD-0001"},
         {"household_id", "HH-0001"}, {"media_publish", true}, {"restriction_kind", "none"},
         {"created_at", kEarly}});
    put("custody_links", "CUST-0002",
        {{"custody_id", "CUST-0002"}, {"child_id", "CHD-0002"}, {"guardian_id", "GUARD-0002"},
         {"household_id", "HH-0002"}, {"media_publish", false}, {"restriction_kind", "none"},
         {"created_at", kEarly}});
  }
  void care(const std::string& id, const std::string& child, const std::string& at) {
    put("care_events", id, {{"care_id", id}, {"child_id", child}, {"created_at", at}});
  }
  // An empty tagged list makes the digest judge the document by its child argument. The default
  // stamp keeps the document visible; pass a later one to hide it.
  void document(const std::string& id, const std::string& child, const Value& tagged,
                const std::string& at = kEarly) {
    put("documents", id,
        {{"document_id", id}, {"child_id", child}, {"tagged_child_ids", tagged}, {"created_at", at}});
  }
  // The stamp is fixed at 10:00 on 2026-03-02 and the child is CHD-0001, so a test has to ask for
  // that child and day to see these rows.
  void observation(const std::string& id, const Value& media, const std::string& visibility = "guardian") {
    put("observations", id,
        {{"observation_id", id}, {"child_id", "CHD-0001"}, {"media_doc_ids", media},
         {"visibility", visibility}, {"created_at", "2026-03-02T10:00:00.000000Z"}});
  }
  // Joins the first member of each entry with commas, "" for an empty list. This relies on the
  // declared field order putting the record's id first.
  static std::string ids(const Value& list) {
    std::string out;
    for (const Value& row : list) out += (out.empty() ? "" : ",") + row.begin()->get<std::string>();
    return out;
  }
};

TEST_F(DigestTest, WhatFallsOnTheDay) {
  // This row and the next are one microsecond apart across midnight, so each must land on a
  // different day.
  care("CARE-0001", "CHD-0001", "2026-03-01T23:59:59.999999Z");
  care("CARE-0002", "CHD-0001", "2026-03-02T00:00:00.000000Z");
  care("CARE-0003", "CHD-0002", "2026-03-02T09:00:00.000000Z");  // another child
  put("attendance", "ATT-0001", {{"attendance_id", "ATT-0001"}, {"child_id", "CHD-0001"},
                                 {"created_at", "2026-03-02T08:00:00.000000Z"}});  // no check-in stamp
  // Carries sealed credentials so that the loop at the end of the test has something to find if
  // the digest stopped erasing them.
  put("attendance", "ATT-0002", {{"attendance_id", "ATT-0002"}, {"child_id", "CHD-0001"},
                                 {"pickup_pin", "enc:v2:sealed"}, {"pass_code_hash", "ab12"},
                                 {"checked_in_at", "2026-03-02T07:30:00.000000Z"},
                                 {"created_at", "2026-03-02T07:30:00.000000Z"}});
  // Served on 2 March but created on 5 March: it counts for the 2nd, yet is hidden from any read
  // as of an earlier stamp.
  put("meals_served", "CHD-0001#2026-03-02#lunch",
      {{"meal_id", "MEAL-0001"}, {"child_id", "CHD-0001"}, {"service_date", "2026-03-02"},
       {"created_at", "2026-03-05T12:00:00.000000Z"}});
  // The reverse: created on 2 March for a meal of the 1st. Matching by created_at would wrongly
  // list it on the 2nd.
  put("meals_served", "CHD-0001#2026-03-01#lunch",
      {{"meal_id", "MEAL-0002"}, {"child_id", "CHD-0001"}, {"service_date", "2026-03-01"},
       {"created_at", "2026-03-02T12:00:00.000000Z"}});
  // Falls on 2 March but is for staff, so the observations stay empty in every case below.
  observation("OBS-0001", Value::array(), "staff");

  struct Case {
    const char* name;
    DigestOptions opts;
    std::string care, attendance, meals;
  };
  // The last case gives no service date, so the day comes from as_of, 2026-03-02. Its meals are
  // empty because MEAL-0001 was created after that stamp and MEAL-0002 was served the day before.
  const std::vector<Case> cases = {
      {"the day", {.service_date = "2026-03-02"}, "CARE-0002", "ATT-0002", "MEAL-0001"},
      {"the day before", {.service_date = "2026-03-01"}, "CARE-0001", "", "MEAL-0002"},
      {"the stamp's day", {.as_of = "2026-03-02T23:59:59Z"}, "CARE-0002", "ATT-0002", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value digest = daily_care_digest(kCorp, "CHD-0001", c.opts);
    EXPECT_EQ(ids(digest["care_events"]), c.care);
    EXPECT_EQ(ids(digest["attendance"]), c.attendance);
    EXPECT_EQ(ids(digest["meals"]), c.meals);
    EXPECT_TRUE(digest["observations"].empty());
    // Does nothing for the case without attendance; the other two check ATT-0002.
    for (const Value& entry : digest["attendance"]) {
      EXPECT_FALSE(entry.contains("pickup_pin"));
      EXPECT_FALSE(entry.contains("pass_code_hash"));
    }
  }
}

TEST_F(DigestTest, MediaIsKeptOnlyWithEveryTaggedChildsConsent) {
  document("DOC-0001", "CHD-0001", Value::array({"CHD-0001"}));
  document("DOC-0002", "CHD-0001", Value::array({"CHD-0001", "CHD-0002"}));  // one without consent
  document("DOC-0003", "CHD-0001", Value::array());                          // judged by its child
  document("DOC-0004", "CHD-0002", Value::array());
  document("DOC-0005", "CHD-0001", Value::array(), "2026-03-03T00:00:00.000000Z");  // later
  // The kept list is expected in both media_doc_ids and visible_media_doc_ids.
  struct Case {
    const char* id;
    Value media;
    Value kept;
    bool redacted;
  };
  // Kept documents stay in listed order. OBS-0003 loses DOC-0002 because CHD-0002 is tagged on it,
  // leaving one of two, so it is redacted. OBS-0005 names DOC-0009, which is never stored and is
  // dropped like a refused one. OBS-0001 lists nothing, so nothing was dropped and the flag stays
  // false.
  const std::vector<Case> cases = {
      {"OBS-0001", Value::array(), Value::array(), false},
      {"OBS-0002", Value::array({"DOC-0001", "DOC-0003"}), Value::array({"DOC-0001", "DOC-0003"}), false},
      {"OBS-0003", Value::array({"DOC-0002", "DOC-0001"}), Value::array({"DOC-0001"}), true},
      {"OBS-0004", Value::array({"DOC-0004"}), Value::array(), true},
      {"OBS-0005", Value::array({"DOC-0009", "DOC-0003"}), Value::array({"DOC-0003"}), true},
      {"OBS-0006", Value::array({"DOC-0005"}), Value::array(), true},
  };
  for (const Case& c : cases) observation(c.id, c.media);
  // The stamp lies between the observations, at 10:00 that day, and DOC-0005, created at the next
  // midnight. The observations are therefore visible while that document is not.
  const Value entries = daily_care_digest(kCorp, "CHD-0001", {.service_date = "2026-03-02",
                                                              .as_of = "2026-03-02T18:00:00Z"})["observations"];
  // Must stop the test on a mismatch, since the loop indexes entries by case position. The ids
  // ascend in the case list to match the order the entries come back in.
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(entries[i]["observation_id"], cases[i].id);
    EXPECT_EQ(entries[i]["media_doc_ids"], cases[i].kept);
    EXPECT_EQ(entries[i]["visible_media_doc_ids"], cases[i].kept);
    EXPECT_EQ(entries[i]["media_redacted"], cases[i].redacted);
  }
}

TEST_F(DigestTest, Refusals) {
  struct Case {
    const char* name;
    std::string child;
    DigestOptions opts;
    std::string expected;
  };
  // The number is refused for its type before any parsing. 2026-02-29 has the right form but 2026
  // is no leap year. CHD-0001 was created on 1 March, so a read as of 28 February does not find
  // it, just like CHD-0003, which is never stored.
  const std::vector<Case> cases = {
      {"a number as the date", "CHD-0001", {.service_date = 20260302}, "value:invalid_message"},
      {"no such day", "CHD-0001", {.service_date = "2026-02-29"}, "value:invalid_message"},
      {"a one-digit month", "CHD-0001", {.service_date = "2026-3-02"}, "value:invalid_message"},
      {"a child not yet created", "CHD-0001", {.as_of = "2026-02-28T00:00:00Z"}, "not_found:child_not_found"},
      {"no such child", "CHD-0003", {}, "not_found:child_not_found"},
      {"a bad known-at stamp", "CHD-0001", {.as_known_at = "soon"}, "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text joins the kind of error and its code, so a right code thrown as the wrong
    // type fails as well.
    EXPECT_EQ(outcome([&] { daily_care_digest(kCorp, c.child, c.opts); }), c.expected);
  }
}

}  // namespace
}  // namespace tby::comms
