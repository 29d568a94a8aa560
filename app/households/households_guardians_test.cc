#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/households/households.h"
#include "app/households/households_test_support.h"
#include "app/sealcraft/sealcraft.h"
#include "tests/support/stored_names.h"

namespace tby::households {
namespace {

using testing_support::at_once;
using testing_support::HouseholdsStoreTest;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::names_of;
using tby::testing::stored_names;

using GuardiansTest = HouseholdsStoreTest;

bool is_lower_hex(const std::string& s, std::size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST_F(GuardiansTest, RegistrationSealsTokenisesAndIssuesOneKey) {
  const std::string hh = household("Oak");
  events.clear();
  const Value view = register_guardian(kCorp, "Maya", "Rivera", "Maya.Rivera@Example.com", "00423",
                                       {.phone = "+1-555-0101",
                                        .household_id = hh,
                                        .as_of = "2026-02-02T08:00:00Z",
                                        .actor_role = "nurse"});
  EXPECT_EQ(keys_of(view), names(kGuardianViewFields));
  EXPECT_EQ(view["guardian_id"], "GUARD-0001");
  EXPECT_EQ(view["household_id"], hh);
  EXPECT_EQ(view["first_name"], "Maya");
  EXPECT_EQ(view["last_name"], "Rivera");
  EXPECT_EQ(view["email"], "Maya.Rivera@Example.com");
  EXPECT_EQ(view["phone"], "+1-555-0101");
  EXPECT_EQ(view["created_at"], "2026-02-02T08:00:00.000000Z");
  const std::string key = view["access_key"];
  EXPECT_TRUE(key.starts_with("key-") && is_lower_hex(key.substr(4), 24)) << key;

  const Value row = raw_row("guardians", kCorp, "GUARD-0001");
  EXPECT_EQ(names_of(row), stored_names(rowshape::kGuardianFields));
  struct Sealed {
    const char* field;
    const char* plain;
  };
  for (const Sealed& s :
       {Sealed{"first_name", "Maya"}, Sealed{"last_name", "Rivera"},
        Sealed{"email", "Maya.Rivera@Example.com"}, Sealed{"pickup_pin", "00423"}}) {
    SCOPED_TRACE(s.field);
    const std::string sealed = row[s.field];
    EXPECT_TRUE(sealed.starts_with("enc:v2:")) << sealed;
    EXPECT_EQ(
        cloudhold::decrypt_pii(sealed, std::string("alpha-corp|guardians|GUARD-0001|") + s.field),
        s.plain);
    EXPECT_EQ(outcome([&] {
                cloudhold::decrypt_pii(sealed, "alpha-corp|guardians|GUARD-0002|email");
              }),
              "value:decryption_failed");
  }
  EXPECT_EQ(row["email_hash"],
            cloudhold::hmac_token(kCorp, "guardian_email", "maya.rivera@example.com"));
  EXPECT_EQ(row["pickup_pin_hash"], cloudhold::hmac_token(kCorp, "guardian_pin", "00423"))
      << "leading zeros kept";
  EXPECT_EQ(row["access_key_lookup"], cloudhold::hmac_token(kCorp, "access_key", key));
  const std::string hash = row["access_key_hash"];
  EXPECT_TRUE(hash.starts_with("scrypt$"));
  EXPECT_EQ(hash.size(), 168u);
  EXPECT_TRUE(sealcraft::verify_secret(key, hash));
  EXPECT_FALSE(sealcraft::verify_secret("key-000000000000000000000000", hash));
  EXPECT_EQ(row.dump().find(key), std::string::npos) << "the key itself is not stored";

  const Value by_email = raw_row("guardian_dedupe", kCorp, row["email_hash"]);
  EXPECT_EQ(names_of(by_email),
            stored_names(rowshape::kGuardianDedupeFields));
  EXPECT_EQ(by_email["guardian_id"], "GUARD-0001");
  EXPECT_EQ(by_email["created_at"], row["created_at"]);
  EXPECT_EQ(raw_row("guardian_key_index", kCorp, row["access_key_lookup"])["guardian_id"],
            "GUARD-0001");

  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["entity_type"], "guardian");
  EXPECT_EQ(audit[1]["action"], "create");
  EXPECT_EQ(audit[1]["actor_role"], "nurse");
  EXPECT_EQ(audit[1]["details"], "{\"guardian_id\": \"GUARD-0001\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "guardian.create");

  // The key is shown once: later reads never carry it.
  EXPECT_FALSE(get_guardian(kCorp, "GUARD-0001").contains("access_key"));
  const Value other = guardian("Noor", "5555");
  EXPECT_NE(other["access_key"], key);
  const std::string other_token =
      cloudhold::hmac_token(kCorp, "access_key", other["access_key"].get<std::string>());
  EXPECT_EQ(raw_row("guardian_key_index", kCorp, other_token)["guardian_id"],
            other["guardian_id"]);
}

TEST_F(GuardiansTest, AKnownEmailReplaysTheGuardianAndWritesNothing) {
  const std::string hh = household("Oak");
  const Value first = register_guardian(kCorp, "Maya", "Rivera", "maya@example.org", "1234",
                                        {.phone = "555", .household_id = hh});
  const auto before = snapshot();
  for (const char* role : {"owner", "viewer"}) {
    SCOPED_TRACE(role);
    const Value again = register_guardian(kCorp, "Other", "Name", "MAYA@Example.ORG", "1234",
                                          {.phone = "999", .actor_role = role});
    EXPECT_FALSE(again.contains("access_key"));
    EXPECT_EQ(again["guardian_id"], first["guardian_id"]);
    EXPECT_EQ(again["first_name"], "Maya");
    EXPECT_EQ(again["household_id"], hh);
    EXPECT_EQ(again["phone"], std::string(role) == "viewer" ? "***" : "555");
  }
  expect_unchanged(before);
  // The field checks come first.
  EXPECT_EQ(outcome([&] { register_guardian(kCorp, "M", "R", "maya@example.org", "12a4"); }),
            "value:invalid_guardian");
  EXPECT_EQ(outcome([&] {
              register_guardian(kCorp, "M", "R", "maya@example.org", "1234",
                                {.household_id = "HH-0404"});
            }),
            "value:invalid_household");
}

TEST_F(GuardiansTest, RefusedRegistrationsWriteNothing) {
  const std::string hh = household("Oak");
  guardian("Taken", "7777", hh);
  const auto before = snapshot();
  struct Case {
    const char* name;
    std::string corp;
    Value first, last, email, pin;
    RegisterGuardianOptions opts;
    std::string expected;
  };
  const std::string e = "new@example.org";
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", "A", "B", e, "1234", {}, "permission:missing_corp"},
      {"role in other case", kCorp, "A", "B", e, "1234", {.actor_role = "Owner"},
       "permission:invalid_role"},
      {"as_of malformed", kCorp, "A", "B", e, "1234", {.as_of = "2026-01-01"},
       "value:invalid_as_of"},
      {"first name absent", kCorp, nullptr, "B", e, "1234", {}, "value:invalid_guardian"},
      {"first name two words", kCorp, "Mary Ann", "B", e, "1234", {}, "value:invalid_guardian"},
      {"last name of 81", kCorp, "A", std::string(81, 'b'), e, "1234", {},
       "value:invalid_guardian"},
      {"e-mail without @", kCorp, "A", "B", "new.example.org", "1234", {},
       "value:invalid_guardian"},
      {"e-mail without dot after @", kCorp, "A", "B", "new@example", "1234", {},
       "value:invalid_guardian"},
      {"e-mail with two @", kCorp, "A", "B", "a@b@example.org", "1234", {},
       "value:invalid_guardian"},
      {"e-mail ending in a dot", kCorp, "A", "B", "new@example.", "1234", {},
       "value:invalid_guardian"},
      {"e-mail dot right after @", kCorp, "A", "B", "new@.org", "1234", {},
       "value:invalid_guardian"},
      {"e-mail with a space", kCorp, "A", "B", "new @example.org", "1234", {},
       "value:invalid_guardian"},
      {"e-mail with a trailing LF", kCorp, "A", "B", "new@example.org\n", "1234", {},
       "value:invalid_guardian"},
      {"e-mail with U+3000", kCorp, "A", "B", "new@exa\u3000mple.org", "1234", {},
       "value:invalid_guardian"},
      {"PIN of 3 digits", kCorp, "A", "B", e, "123", {}, "value:invalid_guardian"},
      {"PIN of 9 digits", kCorp, "A", "B", e, "123456789", {}, "value:invalid_guardian"},
      {"PIN with a letter", kCorp, "A", "B", e, "12a4", {}, "value:invalid_guardian"},
      {"PIN with a trailing LF", kCorp, "A", "B", e, "1234\n", {}, "value:invalid_guardian"},
      {"PIN of Arabic-Indic digits", kCorp, "A", "B", e, "\u0661\u0662\u0663\u0664", {},
       "value:invalid_guardian"},
      {"PIN as a number", kCorp, "A", "B", e, 1234, {}, "value:invalid_guardian"},
      {"phone with U+00A0", kCorp, "A", "B", e, "1234", {.phone = "555\u00a00101"},
       "value:invalid_guardian"},
      {"phone of 33", kCorp, "A", "B", e, "1234", {.phone = std::string(33, '5')},
       "value:invalid_guardian"},
      {"household of two digits", kCorp, "A", "B", e, "1234", {.household_id = "HH-12"},
       "value:invalid_household"},
      {"household in lower case", kCorp, "A", "B", e, "1234", {.household_id = "hh-0001"},
       "value:invalid_household"},
      {"household null", kCorp, "A", "B", e, "1234", {.household_id = nullptr},
       "value:invalid_household"},
      {"household not stored", kCorp, "A", "B", e, "1234", {.household_id = "HH-0404"},
       "value:invalid_household"},
      {"a PIN another guardian holds", kCorp, "A", "B", e, "7777", {},
       "value:duplicate_pickup_pin"},
      {"name before PIN", kCorp, "A B", "B", e, "7777", {}, "value:invalid_guardian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { register_guardian(c.corp, c.first, c.last, c.email, c.pin, c.opts); }),
              c.expected);
  }
  expect_unchanged(before);
}

// Each pair breaks two checks; the earlier step's error wins: the fields,
// then the stamps, then the household, then the replay and the PIN.
TEST_F(GuardiansTest, ChecksRunInTheOrderOfTheSteps) {
  const Value known = guardian("Known", "7777");
  const std::string e = "new@example.org";
  expect_refusals({
      {"role before the fields",
       [&] { register_guardian(kCorp, "", "B", e, "1234", {.actor_role = "Owner"}); },
       "permission:invalid_role"},
      {"a name before the stamps",
       [&] { register_guardian(kCorp, "", "B", e, "1234", {.as_known_at = "x"}); },
       "value:invalid_guardian"},
      {"the PIN before the stamps",
       [&] { register_guardian(kCorp, "A", "B", e, "12", {.as_of = "x"}); },
       "value:invalid_guardian"},
      {"the household's form before the stamps",
       [&] { register_guardian(kCorp, "A", "B", e, "1234", {.household_id = "HH-12", .as_of = "x"}); },
       "value:invalid_household"},
      {"the stamps before the household's existence",
       [&] {
         register_guardian(kCorp, "A", "B", e, "1234", {.household_id = "HH-0404", .as_of = "x"});
       },
       "value:invalid_as_of"},
      {"the household before the replay",
       [&] {
         register_guardian(kCorp, "A", "B", known["email"], "1234", {.household_id = "HH-0404"});
       },
       "value:invalid_household"},
      {"the household before the PIN",
       [&] { register_guardian(kCorp, "A", "B", e, "7777", {.household_id = "HH-0404"}); },
       "value:invalid_household"},
      {"get: a stored guardian reads the stamps",
       [&] { get_guardian(kCorp, known["guardian_id"].get<std::string>(), {.as_of = "soon"}); },
       "value:invalid_as_of"},
      {"get: the role before the guardian",
       [&] { get_guardian(kCorp, "GUARD-0404", {.actor_role = ""}); }, "permission:missing_role"},
      {"list: limit before a blank last name",
       [&] { list_guardians(kCorp, {.last_name = " ", .limit = 0}); }, "value:invalid_limit"},
  });
  // An absent guardian is absent whatever the stamps say.
  EXPECT_EQ(get_guardian(kCorp, "GUARD-0404", {.as_of = "soon"}), Value::object());
}

TEST_F(GuardiansTest, AcceptedBoundaries) {
  struct Case {
    const char* name;
    Value first, email, pin, phone;
  };
  const std::vector<Case> cases = {
      {"PIN of 4", "A", "a@b.co", "0000", ""},
      {"PIN of 8", "B", "b@b.co", "99999999", ""},
      {"80-character name", std::string(80, 'n'), "c@b.co", "1357", ""},
      {"phone of 32, e-mail of non-ASCII letters", "D", "d\u00e9@b\u00fc.example", "2468",
       std::string(32, '5')},
      {"phone absent", "E", "e@b.co", "3691", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value view =
        register_guardian(kCorp, c.first, "Last", c.email, c.pin, {.phone = c.phone});
    EXPECT_TRUE(view.contains("access_key"));
    EXPECT_EQ(view["phone"], c.phone.is_null() ? Value("") : c.phone);
    EXPECT_EQ(view["household_id"], "");
  }
}

TEST_F(GuardiansTest, AnIndexEntryOfAMissingGuardianIsRepointed) {
  const Value lost = guardian("Lost", "1111");
  raw_delete("guardians", kCorp, lost["guardian_id"]);
  const std::string token =
      cloudhold::hmac_token(kCorp, "guardian_email", "lost.guardian@example.org");
  const Value found = guardian("Lost", "2222");
  EXPECT_EQ(found["guardian_id"], "GUARD-0002");
  EXPECT_TRUE(found.contains("access_key"));
  EXPECT_EQ(raw_row("guardian_dedupe", kCorp, token)["guardian_id"], "GUARD-0002");
  // So the next registration of that address replays the new guardian.
  const Value again = guardian("Lost", "3333");
  EXPECT_EQ(again["guardian_id"], "GUARD-0002");
  EXPECT_FALSE(again.contains("access_key"));
}

TEST_F(GuardiansTest, ReadsAndTheListMaskForAViewer) {
  const Value a = register_guardian(kCorp, "Ann", "Okafor", "ann@example.org", "1111",
                                    {.phone = "555-1", .as_of = "2026-01-01T00:00:00Z"});
  const Value b = register_guardian(kCorp, "Bo", "Lindqvist", "bo@example.org", "2222",
                                    {.as_of = "2026-01-02T00:00:00Z"});
  const Value c = register_guardian(kCorp, "Cy", "Okafor-Lind", "cy@example.org", "3333",
                                    {.phone = "555-3", .as_of = "2026-01-02T00:00:00Z"});

  const std::string ga = a["guardian_id"], gb = b["guardian_id"], gc = c["guardian_id"];
  const Value masked = get_guardian(kCorp, ga, {.actor_role = "viewer"});
  EXPECT_EQ(keys_of(masked), (std::vector<std::string>{"guardian_id", "household_id", "first_name",
                                                       "last_name", "email", "phone", "created_at",
                                                       "updated_at"}));
  EXPECT_EQ(masked["email"], "***");
  EXPECT_EQ(masked["phone"], "***");
  EXPECT_EQ(masked["first_name"], "Ann");
  EXPECT_EQ(get_guardian(kCorp, gb, {.actor_role = "viewer"})["phone"], "")
      << "an empty phone stays empty";
  EXPECT_EQ(get_guardian(kCorp, ga, {.actor_role = "teacher"})["email"], "ann@example.org");
  EXPECT_EQ(get_guardian(kCorp, "GUARD-0404"), Value::object());
  EXPECT_EQ(get_guardian(kCorp, ga, {.as_of = "2025-12-31T00:00:00Z"}), Value::object());

  auto ids = [&](GuardianListOptions opts) {
    std::vector<std::string> out;
    for (const Value& v : list_guardians(kCorp, opts)) out.push_back(v["guardian_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{gc, gb, ga})) << "equal created_at: the higher id first";
  EXPECT_EQ(ids({.last_name = " oKaF "}), (Ids{gc, ga}));
  EXPECT_EQ(ids({.last_name = "LIND"}), (Ids{gc, gb}));
  EXPECT_EQ(ids({.last_name = "   "}), Ids{});
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (Ids{gb}));
  EXPECT_EQ(ids({.as_of = "2026-01-01T12:00:00Z"}), (Ids{ga}));
  EXPECT_EQ(ids({.as_known_at = "2025-01-01T00:00:00Z"}), Ids{});
  for (const Value& v : list_guardians(kCorp, {.actor_role = "viewer"})) {
    EXPECT_EQ(v["email"], "***");
  }
  EXPECT_EQ(outcome([&] { list_guardians(kCorp, {.limit = "ten"}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_guardians(kCorp, {.actor_role = "guest"}); }),
            "permission:invalid_role");
}

TEST_F(GuardiansTest, RefusedCommitLeavesNothing) {
  TBY_NIMBREL_ONLY();
  guardian("Warm", "1111");
  const auto before = footprint();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { guardian("Lost", "2222"); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(guardian("Lost", "2222")["guardian_id"], "GUARD-0002");
}

TEST_F(GuardiansTest, RacingRegistrations) {
  struct Race {
    const char* name;
    std::string email_a, email_b;
    std::vector<std::string> outcomes;  // sorted
    std::int64_t guardians;
  };
  const std::vector<Race> races = {
      {"one e-mail twice", "same@example.org", "SAME@example.org", {"ok", "ok"}, 1},
      {"one PIN under two e-mails", "a@example.org", "b@example.org",
       {"ok", "value:duplicate_pickup_pin"}, 1},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    nimbrel.reset();
    cloudhold::store.reset_cache();
    std::vector<Value> views(2);
    EXPECT_EQ(at_once([&](int i) {
                return outcome([&] {
                  views[i] = register_guardian(kCorp, "Race", "Guardian",
                                               i == 0 ? race.email_a : race.email_b, "4242");
                });
              }),
              race.outcomes);
    EXPECT_EQ(stored_seq(kCorp, "GUARD"), race.guardians);
    EXPECT_EQ(cloudhold::query_corp("guardians", kCorp).size(), 1u);
    if (race.outcomes[1] == "ok") {
      // One created (with its key), the other replayed it (without).
      EXPECT_EQ(views[0]["guardian_id"], views[1]["guardian_id"]);
      EXPECT_NE(views[0].contains("access_key"), views[1].contains("access_key"));
    }
  }
}

}  // namespace
}  // namespace tby::households
