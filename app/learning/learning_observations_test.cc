// Observations on the seeded demo corp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/learning/learning_internal.h"
#include "app/learning/learning_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::learning {
namespace {

using testing_support::Footprint;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::LearningStoreTest;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

class ObservationsTest : public LearningStoreTest {};

TEST_F(ObservationsTest, TheStoredObservationComesBackInFieldOrder) {
  const Value obs = record_observation(kCorp, "CHD-0002", "Creative Curriculum", "CC-SE1",
                                       "Shared the blocks unprompted",
                                       {.media_doc_ids = Value{"DOC-0001", "DOC-0002"},
                                        .staff_id = "STF-0002",
                                        .as_of = "2026-12-01T08:00:00Z",
                                        .actor_role = "lead_teacher"});
  EXPECT_EQ(keys_of(obs), names(detail::kObservationFields));
  EXPECT_EQ(obs["observation_id"], "OBS-0003");
  EXPECT_EQ(obs["staff_id"], "STF-0002");
  EXPECT_EQ(obs["framework"], "Creative Curriculum");
  EXPECT_EQ(obs["media_doc_ids"], (Value{"DOC-0001", "DOC-0002"}));
  EXPECT_EQ(obs["visibility"], "guardian");
  EXPECT_EQ(obs["created_at"], "2026-12-01T08:00:00.000000Z");
  EXPECT_EQ(StoreRows::by_name(stored("observations", "OBS-0003")), StoreRows::by_name(obs));
  EXPECT_EQ(audit_entries().back()["action"], "create");

  const Value plain = record_observation(kCorp, "CHD-0001", "ELOF", "ELOF-LC", "Named colours",
                                         {.visibility = "staff"});
  EXPECT_EQ(plain["media_doc_ids"], Value::array());
  EXPECT_EQ(plain["staff_id"], "");
  EXPECT_EQ(ids_of(list_observations(kCorp, {.child_id = "CHD-0001"}), "observation_id"),
            "OBS-0004,OBS-0001");
  EXPECT_EQ(ids_of(list_observations(kCorp, {.as_of = "2026-11-01T00:00:00Z"}), "observation_id"),
            "OBS-0001,OBS-0002");
}

TEST_F(ObservationsTest, RefusedObservationsWriteNothing) {
  const Footprint before = footprint();
  struct Case {
    const char* name;
    Value framework, domain, summary;
    ObservationOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no framework", "", "ELOF-LC", "x", {}, "value:invalid_observation"},
      {"a framework over 60 characters",
       std::string(61, 'f'),
       "ELOF-LC",
       "x",
       {},
       "value:invalid_observation"},
      {"a domain code of two words", "ELOF", "ELOF LC", "x", {}, "value:invalid_observation"},
      {"no summary", "ELOF", "ELOF-LC", "", {}, "value:invalid_observation"},
      {"a summary over 2000 characters",
       "ELOF",
       "ELOF-LC",
       std::string(2001, 's'),
       {},
       "value:invalid_observation"},
      {"media as text",
       "ELOF",
       "ELOF-LC",
       "x",
       {.media_doc_ids = "DOC-0001"},
       "value:invalid_observation"},
      {"a media id of another kind",
       "ELOF",
       "ELOF-LC",
       "x",
       {.media_doc_ids = Value::array({"CHD-0001"})},
       "value:invalid_observation"},
      {"a visibility outside the set",
       "ELOF",
       "ELOF-LC",
       "x",
       {.visibility = "public"},
       "value:invalid_observation"},
      {"a staff id of another kind",
       "ELOF",
       "ELOF-LC",
       "x",
       {.staff_id = "GUARD-0001"},
       "value:invalid_observation"},
      {"an unknown staff member",
       "ELOF",
       "ELOF-LC",
       "x",
       {.staff_id = "STF-0404"},
       "not_found:staff_not_found"},
      {"a media id naming no document",
       "ELOF",
       "ELOF-LC",
       "x",
       {.media_doc_ids = Value{"DOC-0001", "DOC-0404"}},
       "not_found:document_not_found"},
      {"a viewer",
       "ELOF",
       "ELOF-LC",
       "x",
       {.actor_role = "viewer"},
       "permission:insufficient_role"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                record_observation(kCorp, "CHD-0001", c.framework, c.domain, c.summary, c.opts);
              }),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(outcome([] { record_observation(kCorp, "CHD-0404", "ELOF", "ELOF-LC", "x"); }),
            "not_found:child_not_found");
  EXPECT_EQ(footprint(), before);
}

}  // namespace
}  // namespace tby::learning
