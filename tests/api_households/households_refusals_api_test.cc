// Refused family requests to a real tallowby write nothing; no reply, audit
// entry, event or stored row shows a PIN, code, key or token in the clear;
// racing requests give one record.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "tests/api_households/households_api_support.h"

namespace tby::households {
namespace {

using api_testing::FamilyApiTest;
using api_testing::kSeededCodes;
using api_testing::kSeededKeys;
using api_testing::kSeededPins;
using testing::ApiReply;
using testing_support::at_once;

using FamilyRefusalsTest = FamilyApiTest;
constexpr std::string_view kCorp = testing::kSeedCorp;

std::string days_from_now(int days) {
  return rowshape::add_days(rowshape::utc_now().substr(0, 10), days) + "T10:00:00.000000Z";
}

TEST_F(FamilyRefusalsTest, RefusedRequestsWriteNothing) {
  const std::string later = days_from_now(30);
  const Value person = {{"first_name", "Noor"}, {"last_name", "Haddad"},
                        {"email", "noor@example.org"}, {"pickup_pin", "5150"}};
  auto guardian_with = [&](Value extra) {
    Value body = person;
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return body;
  };
  const Value link = {{"guardian_id", "GUARD-0001"}, {"household_id", "HH-0001"}};
  auto link_with = [&](const char* key, Value v) {
    Value body = link;
    body[key] = std::move(v);
    return body;
  };
  const Value pass = {{"child_id", "CHD-0001"}, {"issued_by_guardian_id", "GUARD-0001"},
                      {"delegate_name", "Aunt Sofia"}, {"pass_code", "6161"},
                      {"expires_at", later}};
  auto pass_with = [&](Value extra) {
    Value body = pass;
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return body;
  };
  struct Case {
    const char* name;
    const char* target;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"right as the text true", "/api/children/CHD-0001/guardians",
       link_with("pickup_right", "true"), "400 invalid_custody_link"},
      {"right as 1", "/api/children/CHD-0001/guardians", link_with("media_publish", 1),
       "400 invalid_custody_link"},
      {"right null", "/api/children/CHD-0001/guardians", link_with("legal_custody", nullptr),
       "400 invalid_custody_link"},
      {"expiry of two words", "/api/children/CHD-0001/guardians",
       link_with("restriction_expires_at", "2027-01-01 10:00"), "400 invalid_custody_link"},
      {"PIN of 3 digits", "/api/guardians", guardian_with({{"pickup_pin", "515"}}),
       "400 invalid_guardian"},
      {"PIN of 9 digits", "/api/guardians", guardian_with({{"pickup_pin", "515051505"}}),
       "400 invalid_guardian"},
      {"PIN with a letter", "/api/guardians", guardian_with({{"pickup_pin", "51o0"}}),
       "400 invalid_guardian"},
      {"PIN with a trailing LF", "/api/guardians", guardian_with({{"pickup_pin", "5150\n"}}),
       "400 invalid_guardian"},
      {"PIN of Devanagari digits", "/api/guardians",
       guardian_with({{"pickup_pin", "\u0967\u0968\u0969\u096a"}}), "400 invalid_guardian"},
      {"e-mail without @", "/api/guardians", guardian_with({{"email", "noor.example.org"}}),
       "400 invalid_guardian"},
      {"e-mail without a dot", "/api/guardians", guardian_with({{"email", "noor@example"}}),
       "400 invalid_guardian"},
      {"e-mail with a space", "/api/guardians", guardian_with({{"email", "noor @example.org"}}),
       "400 invalid_guardian"},
      {"phone with U+00A0", "/api/guardians", guardian_with({{"phone", "555\u00a00101"}}),
       "400 invalid_guardian"},
      {"household HH-12", "/api/guardians", guardian_with({{"household_id", "HH-12"}}),
       "400 invalid_household"},
      {"household not stored", "/api/guardians", guardian_with({{"household_id", "HH-0404"}}),
       "400 invalid_household"},
      {"an unknown key", "/api/guardians", guardian_with({{"pin", "5150"}}), "400 unknown_field"},
      {"an unknown household key", "/api/households", {{"name", "Oak"}, {"colour", "red"}},
       "400 unknown_field"},
      {"expiry equal to now", "/api/pickup-passes", pass_with({{"as_of", later}}),
       "400 invalid_pickup_pass"},
      {"code of 9 digits", "/api/pickup-passes", pass_with({{"pass_code", "616161616"}}),
       "400 invalid_pickup_pass"},
      {"code of Arabic-Indic digits", "/api/pickup-passes",
       pass_with({{"pass_code", "\u0666\u0661\u0666\u0661"}}), "400 invalid_pickup_pass"},
      {"consent reason of 241", "/api/children/CHD-0001/media-consent/revoke",
       {{"guardian_id", "GUARD-0001"}, {"reason", std::string(241, 'r')}},
       "400 invalid_custody_link"},
  };
  const auto before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply reply = post(c.target, c.body);
    EXPECT_EQ(status_of(reply), c.expected);
    EXPECT_EQ(reply.json()["ok"], false);
  }
  // A whole body that arrives shorter than its Content-Length.
  const std::string whole = guardian_with({{"email", "cut@example.org"}}).dump();
  const ApiReply cut =
      api.send("POST", "/api/guardians", "owner", kCorp, whole,
               {{"Content-Type", "application/json"},
                {"Content-Length", std::to_string(whole.size() + 10)}});
  EXPECT_EQ(status_of(cut), "400 invalid_request");

  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events_of().empty());
}

// Every text of a value, keys included, at any depth.
void texts_of(const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      out.push_back(key);
      texts_of(item, out);
    }
  } else if (v.is_array()) {
    for (const Value& item : v) texts_of(item, out);
  }
}

// A PIN or code (a few digits, which sealed and hashed texts hold by chance)
// shows as a whole text; anything else anywhere inside one.
bool shows(const std::vector<std::string>& texts, const std::string& secret) {
  const bool digits =
      std::all_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return digits ? t == secret : t.find(secret) != std::string::npos;
  });
}

TEST_F(FamilyRefusalsTest, NoCredentialLeavesInTheClear) {
  const std::string pin = "86420";
  const std::string code = "97531";
  const auto made = post("/api/guardians", {{"first_name", "Zebulon"},
                                            {"last_name", "Quixley"},
                                            {"email", "Zeb.Quixley@Example.org"},
                                            {"pickup_pin", pin},
                                            {"phone", "+1-555-0199"},
                                            {"household_id", "HH-0001"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string key = made.json()["access_key"];
  std::vector<std::string> replied;
  auto keep = [&](const ApiReply& reply) { texts_of(reply.json(), replied); };
  keep(post("/api/children/CHD-0001/guardians",
            {{"guardian_id", "GUARD-0004"}, {"household_id", "HH-0001"}}));
  const auto pass = post("/api/pickup-passes", {{"child_id", "CHD-0001"},
                                                {"issued_by_guardian_id", "GUARD-0004"},
                                                {"delegate_name", "Una Delegate"},
                                                {"pass_code", code},
                                                {"expires_at", days_from_now(10)}});
  ASSERT_EQ(pass.status, 201) << pass.body;
  keep(pass);
  for (const char* target : {"/api/guardians", "/api/guardians/GUARD-0004", "/api/pickup-passes",
                             "/api/households/HH-0001", "/api/children/CHD-0001/guardians"}) {
    keep(get(target));
  }
  keep(post("/api/guardians", {{"first_name", "Z"}, {"last_name", "Q"},
                               {"email", "zeb.quixley@example.org"}, {"pickup_pin", "1212"}}));
  std::vector<std::string> registered;
  texts_of(made.json(), registered);

  const Value row = store.row("guardians", kCorp, "GUARD-0004");
  std::vector<std::string> secrets = {pin,
                                      code,
                                      row["pickup_pin_hash"],
                                      row["email_hash"],
                                      row["access_key_lookup"],
                                      row["access_key_hash"],
                                      cloudhold::hmac_token(kCorp, PASS_CODE_PURPOSE, code)};
  for (const char* seeded : kSeededPins) secrets.emplace_back(seeded);
  for (const char* seeded : kSeededCodes) secrets.emplace_back(seeded);
  for (const char* seeded : kSeededKeys) secrets.emplace_back(seeded);

  std::vector<std::string> published;
  const std::vector<Value> events = events_of();
  EXPECT_EQ(events.size(), 3u) << "guardian, link and pass";
  for (const Value& message : events) texts_of(message, published);
  std::vector<std::string> details;
  for (const Value& entry : store.audit_entries(kCorp)) {
    texts_of(Value::parse(entry["details"].get<std::string>()), details);
  }
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(shows(replied, secret));
    EXPECT_FALSE(shows(registered, secret));
    EXPECT_FALSE(shows(published, secret));
    EXPECT_FALSE(shows(details, secret));
  }
  EXPECT_FALSE(shows(replied, key)) << "the key shows in its registration's reply only";
  EXPECT_TRUE(shows(registered, key));

  // What the service stores holds no plain name, address, PIN, code or key.
  std::vector<std::string> stored;
  for (const char* table : {"tby_guardians", "tby_guardian_dedupe", "tby_guardian_key_index",
                            "tby_pickup_passes", "tby_audit_logs", "tby_custody_links"}) {
    texts_of(store.client().call("Scan", Value{{"TableName", table}})["Items"], stored);
  }
  for (const std::string& plain :
       {std::string("Zebulon"), std::string("Quixley"), std::string("Zeb.Quixley@Example.org"),
        std::string("zeb.quixley@example.org"), std::string("maya.rivera@example.com"), pin, code,
        key, std::string(kSeededKeys[0]), std::string(kSeededCodes[0]),
        std::string(kSeededPins[0])}) {
    EXPECT_FALSE(shows(stored, plain)) << plain;
  }
  for (const char* field : {"first_name", "last_name", "email", "pickup_pin"}) {
    EXPECT_TRUE(row[field].get<std::string>().starts_with("enc:v2:")) << field;
  }
}

// A replay that races its original may answer 201 as well: the front end
// tells 200 from 201 by the table's keys before and after the request, and
// both requests read them before either commits. What the store ends up
// with is exact: one record, one key, one number drawn.
TEST_F(FamilyRefusalsTest, RacingRequestsMakeOneRecord) {
  using Statuses = std::vector<std::string>;
  auto register_as = [&](const std::string& email, const std::string& pin) {
    return post("/api/guardians", {{"first_name", "Race"}, {"last_name", "Runner"},
                                   {"email", email}, {"pickup_pin", pin}});
  };
  std::vector<Value> same(2);
  at_once([&](int i) {
    const ApiReply reply = register_as("same@example.org", "4040");
    same[i] = reply.json();
    return std::to_string(reply.status);
  });
  EXPECT_EQ(same[0]["guardian_id"], "GUARD-0004");
  EXPECT_EQ(same[1]["guardian_id"], "GUARD-0004");
  EXPECT_NE(same[0].contains("access_key"), same[1].contains("access_key"))
      << "the key goes to the request that made the guardian";
  EXPECT_EQ(store.counter(kCorp, "GUARD"), 4);
  EXPECT_EQ(at_once([&](int i) {
              return status_of(register_as(fmt::format("pin{}@example.org", i), "5050"));
            }),
            (Statuses{"201", "400 duplicate_pickup_pin"}));
  EXPECT_EQ(store.counter(kCorp, "GUARD"), 5);

  std::vector<std::string> links(2);
  at_once([&](int i) {
    const ApiReply reply = post("/api/children/CHD-0004/guardians",
                            {{"guardian_id", "GUARD-0002"}, {"household_id", "HH-0002"}});
    links[i] = reply.json().value("custody_id", status_of(reply));
    return links[i];
  });
  EXPECT_EQ(links, (std::vector<std::string>{"CUST-0006", "CUST-0006"}));
  EXPECT_EQ(store.counter(kCorp, "CUST"), 6);

  const std::string expiry = days_from_now(5);
  EXPECT_EQ(at_once([&](int) {
              return status_of(post("/api/pickup-passes", {{"child_id", "CHD-0004"},
                                                           {"issued_by_guardian_id", "GUARD-0001"},
                                                           {"delegate_name", "Aunt Sofia"},
                                                           {"pass_code", "2020"},
                                                           {"expires_at", expiry}}));
            }),
            (Statuses{"201", "409 duplicate_pickup_pass"}));
  EXPECT_EQ(store.counter(kCorp, "PASS"), 3);

  EXPECT_EQ(at_once([&](int) { return status_of(del("/api/households/HH-0001")); }),
            (Statuses{"200", "404 household_not_found"}));
}

}  // namespace
}  // namespace tby::households
