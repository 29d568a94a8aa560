// The demo corp's families through the family routes of a real tallowby:
// replays, tokens and keys of the seeded guardians, the projections of the
// seeded households, the court-order lock, pass issue, media consent and
// deletion. Each case writes to the seeded corp on a tallowby of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/sealcraft/sealcraft.h"
#include "tests/api_households/households_api_support.h"

namespace tby::households {
namespace {

using api_testing::FamilyApiTest;
using api_testing::kSeededCodes;
using api_testing::kSeededKeys;
using api_testing::kSeededPins;

using SeededFamiliesTest = FamilyApiTest;
using Ids = std::vector<std::string>;
constexpr std::string_view kCorp = testing::kSeedCorp;

// An expiry a month after the clock.
std::string next_month() { return rowshape::add_days(rowshape::utc_now().substr(0, 10), 30) + "T"; }

TEST_F(SeededFamiliesTest, AKnownAddressReplaysItsGuardianAndAKnownPinIsRefused) {
  ASSERT_EQ(store.counter(kCorp, "GUARD"), 3);
  const auto replay = post("/api/guardians", {{"first_name", "Someone"},
                                              {"last_name", "Else"},
                                              {"email", "Maya.Rivera@Example.com"},
                                              {"pickup_pin", "1357"}});
  ASSERT_EQ(replay.status, 200) << replay.body;
  const Value maya = replay.json();
  EXPECT_EQ(maya["guardian_id"], "GUARD-0001");
  EXPECT_EQ(maya["first_name"], "Maya");
  EXPECT_FALSE(maya.contains("access_key"));
  EXPECT_EQ(store.counter(kCorp, "GUARD"), 3);

  const auto taken = post("/api/guardians", {{"first_name", "New"},
                                             {"last_name", "Guardian"},
                                             {"email", "new.guardian@example.com"},
                                             {"pickup_pin", kSeededPins[0]}});
  EXPECT_EQ(status_of(taken), "400 duplicate_pickup_pin");
  EXPECT_EQ(store.counter(kCorp, "GUARD"), 3);
  EXPECT_TRUE(events_of().empty());
}

TEST_F(SeededFamiliesTest, EverySeededKeyLeadsToItsGuardian) {
  for (std::size_t i = 0; i < kSeededKeys.size(); ++i) {
    const std::string guardian_id = rowshape::new_id("GUARD", static_cast<std::int64_t>(i) + 1);
    SCOPED_TRACE(guardian_id);
    const std::string token = cloudhold::hmac_token(kCorp, ACCESS_KEY_PURPOSE, kSeededKeys[i]);
    EXPECT_EQ(store.row("guardian_key_index", kCorp, token)["guardian_id"], guardian_id);
    const Value row = store.row("guardians", kCorp, guardian_id);
    EXPECT_EQ(row["access_key_lookup"], token);
    EXPECT_TRUE(
        sealcraft::verify_secret(kSeededKeys[i], row["access_key_hash"].get<std::string>()));
    EXPECT_EQ(row["pickup_pin_hash"], cloudhold::hmac_token(kCorp, PIN_PURPOSE, kSeededPins[i]));
  }
}

TEST_F(SeededFamiliesTest, SeededHouseholdsProjectTheirMembersAndBalances) {
  struct Case {
    const char* id;
    Ids guardian_ids, child_ids;
    int member_count;
    int balance;
  };
  for (const Case& c : {Case{"HH-0001", {"GUARD-0001"}, {"CHD-0001", "CHD-0004"}, 3, 125000},
                        Case{"HH-0002", {"GUARD-0002", "GUARD-0003"}, {"CHD-0001", "CHD-0002"}, 4,
                             90000}}) {
    SCOPED_TRACE(c.id);
    const auto reply = get(std::string("/api/households/") + c.id, "viewer");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Value home = reply.json();
    EXPECT_EQ(home["guardian_ids"], Value(c.guardian_ids));
    EXPECT_EQ(home["child_ids"], Value(c.child_ids));
    EXPECT_EQ(home["member_count"], c.member_count);
    EXPECT_EQ(home["open_balance_cents"], c.balance);
    EXPECT_NE(home["street_address"], "***") << "households are not masked";
  }
}

TEST_F(SeededFamiliesTest, TheSeededCourtOrderIsLockedAndReplays) {
  const Value stored = {{"guardian_id", "GUARD-0003"},
                        {"household_id", "HH-0002"},
                        {"relationship", "emergency_contact"},
                        {"legal_custody", false},
                        {"pickup_right", false},
                        {"medical_consent", false},
                        {"education_view", false},
                        {"media_publish", false},
                        {"financial_payer", false},
                        {"restriction_kind", "court_order"},
                        {"restriction_expires_at", "2028-12-31T23:59:59.000000Z"},
                        {"court_document_id", "DOC-0001"}};
  const Value before = store.row("custody_links", kCorp, "CUST-0003");
  Value lift = stored;
  lift["restriction_kind"] = "none";
  // DOC-0001 is CHD-0001's immunization record, not a court order of CHD-0002.
  EXPECT_EQ(status_of(post("/api/children/CHD-0002/guardians", lift, "director")),
            "400 court_order_locked");
  const auto replay = post("/api/children/CHD-0002/guardians", stored, "director");
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.json()["custody_id"], "CUST-0003");
  EXPECT_EQ(replay.json()["effective_pickup_right"], false);
  EXPECT_EQ(store.row("custody_links", kCorp, "CUST-0003"), before);
  EXPECT_TRUE(events_of().empty());
}

TEST_F(SeededFamiliesTest, SeededPassesAndCustodyDecideNewPasses) {
  auto issue = [&](const char* child, const char* issuer, const char* code) {
    return post("/api/pickup-passes", {{"child_id", child},
                                       {"issued_by_guardian_id", issuer},
                                       {"delegate_name", "Aunt Sofia Rivera"},
                                       {"pass_code", code},
                                       {"expires_at", next_month()}},
                "lead_teacher");
  };
  EXPECT_EQ(status_of(issue("CHD-0002", "GUARD-0003", "5555")), "400 pickup_not_authorized");
  EXPECT_EQ(status_of(issue("CHD-0001", "GUARD-0001", kSeededCodes[0])),
            "409 duplicate_pickup_pass");
  EXPECT_EQ(status_of(issue("CHD-0001", "GUARD-0002", kSeededCodes[0])), "400 invalid_pickup_pass");
  EXPECT_EQ(status_of(issue("CHD-0002", "GUARD-0002", kSeededPins[2])), "400 invalid_pickup_pass")
      << "GUARD-0003's PIN: a court order on CHD-0002";
  EXPECT_EQ(store.counter(kCorp, "PASS"), 2);
  const auto again = issue("CHD-0002", "GUARD-0002", kSeededCodes[1]);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.json()["pass_id"], "PASS-0003");
  EXPECT_EQ(store.counter(kCorp, "PASS"), 3);
}

TEST_F(SeededFamiliesTest, OneGuardiansRevocationEndsTheChildsConsent) {
  const auto done = post("/api/children/CHD-0001/media-consent/revoke",
                         {{"guardian_id", "GUARD-0002"}}, "lead_teacher");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(),
            (Value{{"revoked", true}, {"child_id", "CHD-0001"}, {"reason", "guardian_opt_out"}}));
  for (const char* id : {"CUST-0001", "CUST-0002"}) {
    EXPECT_EQ(store.row("custody_links", kCorp, id)["media_publish"], false) << id;
  }
  EXPECT_EQ(store.row("custody_links", kCorp, "CUST-0004")["media_publish"], true) << "another child";
  EXPECT_FALSE(has_active_media_consent(kCorp, "CHD-0001"));
  EXPECT_EQ(status_of(post("/api/children/CHD-0004/media-consent/revoke",
                           {{"guardian_id", "GUARD-0001"}})),
            "400 invalid_custody_link");
}

TEST_F(SeededFamiliesTest, DeletingAHouseholdDetachesItsGuardiansOnly) {
  EXPECT_EQ(status_of(del("/api/households/HH-0002", "lead_teacher")), "403 insufficient_role");
  const auto done = del("/api/households/HH-0002", "director");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(), (Value{{"deleted", true}, {"household_id", "HH-0002"}}));
  for (const char* id : {"GUARD-0002", "GUARD-0003"}) {
    EXPECT_EQ(store.row("guardians", kCorp, id)["household_id"], "") << id;
  }
  EXPECT_EQ(store.row("guardians", kCorp, "GUARD-0001")["household_id"], "HH-0001");
  for (const char* id : {"CUST-0002", "CUST-0003", "CUST-0004"}) {
    EXPECT_EQ(store.row("custody_links", kCorp, id)["household_id"], "HH-0002") << id;
  }
  EXPECT_EQ(status_of(get("/api/households/HH-0002")), "404 household_not_found");
  EXPECT_EQ(status_of(del("/api/households/HH-0002")), "404 household_not_found");
}

}  // namespace
}  // namespace tby::households
