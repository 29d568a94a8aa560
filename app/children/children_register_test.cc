#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/children/children_test_support.h"
#include "app/sealcraft/sealcraft.h"

namespace tby::children {
namespace {

using testing_support::ChildrenStoreTest;
using testing_support::date_from_today;
using testing_support::outcome;

using RegisterTest = ChildrenStoreTest;

std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST_F(RegisterTest, StoresSealedRecordIndexAuditAndEvent) {
  const Value view = register_one("alpha-corp", "Alpha", "Omega", "2024-03-05",
                                  {.gestational_weeks = 38, .primary_language = "fr",
                                   .medical_notes = "peanut allergy"});
  ASSERT_EQ(view["child_id"], "CHD-0001");

  const Value row = raw_row("children", "alpha-corp", "CHD-0001");
  ASSERT_TRUE(row.is_object());
  // The stored fields; DynamoDB keeps no order of them.
  std::vector<std::string> fields = keys_of(row);
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "child_id", "corp_id", "created_at", "dedupe_hash", "dob",
                        "erasure_status", "excluded_until", "first_name", "gestational_weeks",
                        "last_name", "legal_hold", "medical_notes", "party_ref",
                        "primary_language", "sk", "subject_ref", "updated_at"}));
  struct Sealed {
    const char* field;
    const char* plain;
  };
  for (const Sealed& s : {Sealed{"first_name", "Alpha"}, Sealed{"last_name", "Omega"},
                          Sealed{"dob", "2024-03-05"}}) {
    SCOPED_TRACE(s.field);
    const std::string stored = row[s.field];
    EXPECT_TRUE(stored.starts_with(sealcraft::kCipherPrefix)) << stored;
    EXPECT_EQ(stored.find(s.plain), std::string::npos);
    EXPECT_EQ(cloudhold::decrypt_pii(stored, std::string("alpha-corp|children|CHD-0001|") + s.field),
              s.plain);
    // Sealed for this field of this child only.
    EXPECT_EQ(outcome([&] { cloudhold::decrypt_pii(stored, "alpha-corp|children|CHD-0002|dob"); }),
              "value:decryption_failed");
  }
  EXPECT_EQ(row["dedupe_hash"],
            cloudhold::hmac_token("alpha-corp", "child_dedupe", "alpha|omega|2024-03-05"));
  EXPECT_EQ(row["gestational_weeks"], 38);
  EXPECT_EQ(row["medical_notes"], "peanut allergy");
  EXPECT_EQ(row["erasure_status"], "active");
  EXPECT_EQ(row["legal_hold"], false);
  EXPECT_EQ(row["excluded_until"], "");
  EXPECT_EQ(row["created_at"], row["updated_at"]);
  EXPECT_TRUE(row["party_ref"].get<std::string>().starts_with("pty-"));
  EXPECT_EQ(row["party_ref"].get<std::string>().size(), 28u);
  EXPECT_EQ(row["subject_ref"].get<std::string>().size(), 36u);

  const Value entry = raw_row("child_dedupe", "alpha-corp", row["dedupe_hash"]);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["child_id"], "CHD-0001");
  EXPECT_EQ(entry["created_at"], row["created_at"]);

  const std::vector<Value> audit = audit_entries("alpha-corp");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "child");
  EXPECT_EQ(audit[0]["entity_id"], "CHD-0001");
  EXPECT_EQ(audit[0]["action"], "create");
  EXPECT_EQ(audit[0]["actor_role"], "owner");
  EXPECT_EQ(audit[0]["details"], "{\"child_id\": \"CHD-0001\"}");
  EXPECT_EQ(audit[0]["created_at"], row["created_at"]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "child.create");
  EXPECT_EQ(events[0].entity_id, "CHD-0001");
}

TEST_F(RegisterTest, ViewHasSeventeenFieldsAtNow) {
  const std::string dob = date_from_today(-400);
  const Value view = register_one("alpha-corp", "Ada", "Byron", dob);
  EXPECT_EQ(keys_of(view),
            (std::vector<std::string>{"child_id", "first_name", "last_name", "dob", "subject_ref",
                                      "party_ref", "gestational_weeks", "age_months", "age_band",
                                      "primary_language", "medical_notes", "excluded_until",
                                      "is_medically_excluded", "erasure_status", "legal_hold",
                                      "created_at", "updated_at"}));
  const Value row = raw_row("children", "alpha-corp", "CHD-0001");
  EXPECT_EQ(view["first_name"], "Ada");
  EXPECT_EQ(view["last_name"], "Byron");
  EXPECT_EQ(view["dob"], dob);
  EXPECT_EQ(view["subject_ref"], row["subject_ref"]);
  EXPECT_EQ(view["party_ref"], row["party_ref"]);
  EXPECT_EQ(view["gestational_weeks"], 40);
  const std::int64_t months = view["age_months"];
  EXPECT_TRUE(months == 13 || months == 12) << months;
  EXPECT_EQ(view["age_band"], "toddler");
  EXPECT_EQ(view["primary_language"], "en");
  EXPECT_EQ(view["medical_notes"], "");
  EXPECT_EQ(view["excluded_until"], "");
  EXPECT_EQ(view["is_medically_excluded"], false);
  EXPECT_EQ(view["erasure_status"], "active");
  EXPECT_EQ(view["legal_hold"], false);
  EXPECT_EQ(view["created_at"], row["created_at"]);
}

TEST_F(RegisterTest, RefusedRequestsWriteNothing) {
  const std::string today = date_from_today(0);
  struct Case {
    const char* name;
    std::string corp;
    Value first, last, dob;
    RegisterOptions opts;
    std::string expected;
  };
  const std::string name81(81, 'a');
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", "A", "B", "2024-01-01", {}, "permission:missing_corp"},
      {"corp blank", " ", "A", "B", "2024-01-01", {}, "permission:missing_corp"},
      {"role blank", "alpha-corp", "A", "B", "2024-01-01", {.actor_role = ""},
       "permission:missing_role"},
      {"role in other case", "alpha-corp", "A", "B", "2024-01-01", {.actor_role = "Owner"},
       "permission:invalid_role"},
      {"corp before role", "gamma-corp", "A", "B", "2024-01-01", {.actor_role = ""},
       "permission:missing_corp"},
      {"role before stamps", "alpha-corp", "A", "B", "2024-01-01",
       {.as_of = "x", .actor_role = "boss"}, "permission:invalid_role"},
      {"as_of malformed", "alpha-corp", "A", "B", "2024-01-01", {.as_of = "2025-01-01"},
       "value:invalid_as_of"},
      {"as_known_at malformed", "alpha-corp", "A", "B", "2024-01-01", {.as_known_at = "soon"},
       "value:invalid_as_of"},
      {"stamp before names", "alpha-corp", 5, "B", "2024-01-01", {.as_of = "x"},
       "value:invalid_as_of"},
      {"first name absent", "alpha-corp", nullptr, "B", "2024-01-01", {}, "value:invalid_child"},
      {"first name empty", "alpha-corp", "", "B", "2024-01-01", {}, "value:invalid_child"},
      {"first name two words", "alpha-corp", "Mary Ann", "B", "2024-01-01", {},
       "value:invalid_child"},
      {"first name a number", "alpha-corp", 7, "B", "2024-01-01", {}, "value:invalid_child"},
      {"last name too long", "alpha-corp", "A", name81, "2024-01-01", {}, "value:invalid_child"},
      {"dob short month", "alpha-corp", "A", "B", "2024-3-05", {}, "value:invalid_child"},
      {"dob not a date", "alpha-corp", "A", "B", "2023-02-30", {}, "value:invalid_child"},
      {"dob trailing newline", "alpha-corp", "A", "B", "2024-03-05\n", {}, "value:invalid_child"},
      {"dob with time", "alpha-corp", "A", "B", "2024-03-05T00:00:00Z", {}, "value:invalid_child"},
      {"dob arabic-indic digits", "alpha-corp", "A", "B", "\u0662\u0660\u0662\u0664-03-05", {},
       "value:invalid_child"},
      {"dob tomorrow", "alpha-corp", "A", "B", date_from_today(1), {}, "value:invalid_child"},
      {"dob after a past as_of", "alpha-corp", "A", "B", "2025-01-02",
       {.as_of = "2025-01-01T00:00:00Z"}, "value:invalid_child"},
      {"weeks 21", "alpha-corp", "A", "B", "2024-01-01", {.gestational_weeks = 21},
       "value:invalid_child"},
      {"weeks 45", "alpha-corp", "A", "B", "2024-01-01", {.gestational_weeks = 45},
       "value:invalid_child"},
      {"weeks as digits text", "alpha-corp", "A", "B", "2024-01-01", {.gestational_weeks = "40"},
       "value:invalid_child"},
      {"weeks as float", "alpha-corp", "A", "B", "2024-01-01", {.gestational_weeks = 40.0},
       "value:invalid_child"},
      {"weeks boolean", "alpha-corp", "A", "B", "2024-01-01", {.gestational_weeks = true},
       "value:invalid_child"},
      {"weeks null", "alpha-corp", "A", "B", "2024-01-01", {.gestational_weeks = nullptr},
       "value:invalid_child"},
      {"language one letter", "alpha-corp", "A", "B", "2024-01-01", {.primary_language = "e"},
       "value:invalid_child"},
      {"language nine letters", "alpha-corp", "A", "B", "2024-01-01",
       {.primary_language = "abcdefghi"}, "value:invalid_child"},
      {"language empty", "alpha-corp", "A", "B", "2024-01-01", {.primary_language = ""},
       "value:invalid_child"},
      {"notes 401", "alpha-corp", "A", "B", "2024-01-01",
       {.medical_notes = std::string(401, 'n')}, "value:invalid_child"},
      {"notes a number", "alpha-corp", "A", "B", "2024-01-01", {.medical_notes = 3},
       "value:invalid_child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { register_child(c.corp, c.first, c.last, c.dob, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 0);
  EXPECT_TRUE(cloudhold::query_corp("children", "alpha-corp").empty());
  EXPECT_TRUE(cloudhold::query_corp("child_dedupe", "alpha-corp").empty());
  EXPECT_TRUE(audit_entries("alpha-corp").empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(RegisterTest, BoundaryValuesAreAccepted) {
  const std::string today = date_from_today(0);
  struct Case {
    const char* name;
    Value first;
    std::string dob;
    RegisterOptions opts;
  };
  const std::vector<Case> cases = {
      {"born today", "Today", today, {}},
      {"80-character name", std::string(80, 'x'), "2024-01-01", {}},
      {"weeks 22 and language of two", "Early", "2024-01-01",
       {.gestational_weeks = 22, .primary_language = "de"}},
      {"weeks 44 and language of eight", "Late", "2024-01-01",
       {.gestational_weeks = 44, .primary_language = "abcdefgh"}},
      {"notes 400", "Noted", "2024-01-01", {.medical_notes = std::string(400, 'n')}},
      {"notes absent", "Quiet", "2024-01-01", {.medical_notes = nullptr}},
      {"name with zero width space", "Zo\u200be", "2024-01-01", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value view;
    ASSERT_EQ(outcome([&] { view = register_child("alpha-corp", c.first, "Edge", c.dob, c.opts); }),
              "ok");
    EXPECT_EQ(view["first_name"], c.first);
    EXPECT_EQ(view["dob"], c.dob);
  }
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), static_cast<std::int64_t>(cases.size()));
}

TEST_F(RegisterTest, SameChildInAnyLetterCaseIsRegisteredOnce) {
  const Value first = register_one("alpha-corp", "Alpha", "Omega", "2024-03-05",
                                   {.medical_notes = "first notes"});
  const std::size_t audit_before = audit_entries("alpha-corp").size();
  struct Case {
    const char* name;
    std::string corp, first, last, dob;
    std::string expected_id;
  };
  const std::vector<Case> cases = {
      {"same letters", "alpha-corp", "Alpha", "Omega", "2024-03-05", "CHD-0001"},
      {"other letter case", "alpha-corp", "ALPHA", "omega", "2024-03-05", "CHD-0001"},
      {"other date of birth", "alpha-corp", "Alpha", "Omega", "2024-03-06", "CHD-0002"},
      {"other corp", "beta-corp", "Alpha", "Omega", "2024-03-05", "CHD-0001"},
      {"non-ASCII names", "alpha-corp", "\u00c9mile", "\u00d8rsted", "2023-07-01", "CHD-0003"},
      {"non-ASCII names in other case", "alpha-corp", "\u00c9MILE", "\u00f8RSTED", "2023-07-01",
       "CHD-0003"},
      // U+0130 lowers to "i" + U+0307 under the full mapping, not to a bare "i".
      {"dotted capital I", "alpha-corp", "\u0130lker", "Ay", "2023-07-01", "CHD-0004"},
      {"its full lower-case form", "alpha-corp", "i\u0307lker", "ay", "2023-07-01", "CHD-0004"},
      {"a bare i is another name", "alpha-corp", "ilker", "Ay", "2023-07-01", "CHD-0005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value view = register_one(c.corp, c.first, c.last, c.dob,
                                    {.gestational_weeks = 30, .medical_notes = "other"});
    EXPECT_EQ(view["child_id"], c.expected_id);
  }
  // The replays wrote nothing and kept the first child's values.
  const Value again = register_one("alpha-corp", "aLpHa", "OMEGA", "2024-03-05",
                                   {.gestational_weeks = 30, .primary_language = "es"});
  EXPECT_EQ(again, first);
  EXPECT_EQ(again["gestational_weeks"], 40);
  EXPECT_EQ(again["medical_notes"], "first notes");
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 5);
  EXPECT_EQ(audit_entries("alpha-corp").size(), audit_before + 4) << "only the new children";
  EXPECT_EQ(raw_row("children", "beta-corp", "CHD-0001")["dedupe_hash"] ==
                raw_row("children", "alpha-corp", "CHD-0001")["dedupe_hash"],
            false)
      << "the token depends on the corp";
}

TEST_F(RegisterTest, StaleIndexEntryIsPointedAtTheNewChild) {
  register_one("alpha-corp", "Alpha", "Omega", "2024-03-05");
  const std::string token = raw_row("children", "alpha-corp", "CHD-0001")["dedupe_hash"];
  raw_delete("children", "alpha-corp", "CHD-0001");

  const Value second = register_one("alpha-corp", "Alpha", "Omega", "2024-03-05");
  EXPECT_EQ(second["child_id"], "CHD-0002");
  const Value entry = raw_row("child_dedupe", "alpha-corp", token);
  EXPECT_EQ(entry["child_id"], "CHD-0002");
  EXPECT_EQ(entry["created_at"], second["created_at"]);

  const Value third = register_one("alpha-corp", "alpha", "omega", "2024-03-05");
  EXPECT_EQ(third["child_id"], "CHD-0002");
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 2);
}

TEST_F(RegisterTest, ReplayOfAChildThatDoesNotOpenWritesNothing) {
  register_one("alpha-corp", "Alpha", "Omega", "2024-03-05");
  register_one("alpha-corp", "Other", "Child", "2024-03-05");
  Value row = raw_row("children", "alpha-corp", "CHD-0001");
  // A sealed field of another child does not open under this id.
  row["first_name"] = raw_row("children", "alpha-corp", "CHD-0002")["first_name"];
  raw_put("children", row);
  events.clear();
  EXPECT_EQ(outcome([&] { register_one("alpha-corp", "ALPHA", "OMEGA", "2024-03-05"); }),
            "value:decryption_failed");
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 2);
  EXPECT_EQ(audit_entries("alpha-corp").size(), 2u);
  EXPECT_EQ(cloudhold::query_corp("children", "alpha-corp").size(), 2u);
  EXPECT_TRUE(events.empty());
}

TEST_F(RegisterTest, PastAsOfDatesTheChild) {
  const Value view = register_one("alpha-corp", "Past", "Child", "2024-12-31",
                                  {.as_of = "2025-01-01T02:00:00+02:00", .as_known_at = ""});
  EXPECT_EQ(view["created_at"], "2025-01-01T00:00:00.000000Z");
  EXPECT_EQ(view["updated_at"], "2025-01-01T00:00:00.000000Z");
  EXPECT_EQ(view["age_months"], 0);
  EXPECT_EQ(view["age_band"], "infant");
  const std::vector<Value> audit = audit_entries("alpha-corp");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["created_at"], "2025-01-01T00:00:00.000000Z");
}

TEST_F(RegisterTest, ViewIsMaskedForAViewer) {
  const Value view = register_one("alpha-corp", "Mask", "Me", "2024-01-01",
                                  {.medical_notes = "asthma", .actor_role = "viewer"});
  EXPECT_EQ(view["medical_notes"], "***");
  EXPECT_EQ(view["first_name"], "Mask");
  EXPECT_EQ(raw_row("children", "alpha-corp", "CHD-0001")["medical_notes"], "asthma");
  EXPECT_EQ(audit_entries("alpha-corp").at(0)["actor_role"], "viewer");
}

TEST_F(RegisterTest, RefusedCommitLeavesNothing) {
  TBY_NIMBREL_ONLY();
  register_one("alpha-corp", "Warm", "Up", "2024-01-01");
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { register_one("alpha-corp", "Lost", "Child", "2024-01-01"); }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_TRUE(raw_row("children", "alpha-corp", "CHD-0002").is_null());
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 1);
  EXPECT_EQ(audit_entries("alpha-corp").size(), 1u);
  EXPECT_EQ(cloudhold::query_corp("child_dedupe", "alpha-corp").size(), 1u);
  // The same registration goes through once the store answers again.
  EXPECT_EQ(register_one("alpha-corp", "Lost", "Child", "2024-01-01")["child_id"], "CHD-0002");
}

TEST_F(RegisterTest, IndexEntryTakenByAnotherWriterFailsTheCommit) {
  // Another process registers the same child between our lookup and commit.
  const std::string token = dedupe_token("alpha-corp", "Race", "Child", "2024-01-01");
  EXPECT_EQ(outcome([&] {
              cloudhold::atomic("alpha-corp", [&] {
                register_one("alpha-corp", "Race", "Child", "2024-01-01");
                raw_put("child_dedupe", Value{{"corp_id", "alpha-corp"},
                                              {"sk", token},
                                              {"child_id", "CHD-0900"},
                                              {"created_at", "2026-01-01T00:00:00.000000Z"}});
              });
            }),
            "conflict:conflict");
  EXPECT_TRUE(raw_row("children", "alpha-corp", "CHD-0001").is_null());
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 0);
  EXPECT_EQ(raw_row("child_dedupe", "alpha-corp", token)["child_id"], "CHD-0900");
}

}  // namespace
}  // namespace tby::children
