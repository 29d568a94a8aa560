// The message and digest routes of a real tallowby on the seeded demo corp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/comms/comms.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/api_replies.h"
#include "tests/support/footprint.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::Footprint;
using testing::header_or;
using testing::kSeedCorp;
using testing::listed;
using testing::verdict;

Value send_body(std::string sender_id, std::string child, std::string household,
                std::string body = "Packed a spare hat.") {
  return Value{{"child_id", child},        {"household_id", household},
               {"sender_kind", "staff"},   {"sender_id", sender_id},
               {"body", body}};
}

class CommsApiTest : public testing::SeededApiTest {
 protected:
  Footprint footprint() {
    return testing::footprint(store, kSeedCorp, {"messages"}, {"MSG", "AUD"});
  }
  Value audit_head() { return store.row("audit_logs", kSeedCorp, rowshape::AUDIT_HEAD_SK); }
  testing::Nimbrel& nimbrel = testing::Nimbrel::shared();
};

// ---- sending ------------------------------------------------------------------

TEST_F(CommsApiTest, AStaffMessageIsStoredWithItsChainedAuditEntry) {
  const std::string head = audit_head()["head"];
  const ApiReply sent = post("/api/messages", send_body("STF-0002", "CHD-0001", "HH-0001"), "teacher");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const Value reply = sent.json();
  EXPECT_EQ(reply["message_id"], "MSG-0003");
  EXPECT_EQ(reply["guardian_id"], "");
  EXPECT_EQ(reply["sender_kind"], "staff");
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(comms::kMessageViewFields.begin(),
                                           comms::kMessageViewFields.end()));

  const std::vector<Value> audit = store.audit_entries(kSeedCorp);
  ASSERT_EQ(audit.size(), 3u);
  const Value& entry = audit.back();
  EXPECT_EQ(entry["audit_id"], "AUD-0003");
  EXPECT_EQ(entry["entity_type"], "message");
  EXPECT_EQ(entry["entity_id"], "MSG-0003");
  EXPECT_EQ(entry["actor_role"], "teacher");
  EXPECT_EQ(entry["action"], "send");
  EXPECT_EQ(Value::parse(entry["details"].get<std::string>()), Value({{"household_id", "HH-0001"}}));
  EXPECT_EQ(entry["prev_hash"], head);
  EXPECT_EQ(audit_head()["head"], entry["entry_hash"]);
  EXPECT_EQ(store.row("messages", kSeedCorp, "MSG-0003")["created_at"], reply["created_at"]);
}

TEST_F(CommsApiTest, TwoSendsAtOnceTakeTheNextTwoNumbersOnOneChain) {
  const std::string seeded_head = audit_head()["head"];
  ApiReply first, second;
  const auto send_as = [&](ApiReply& out, const char* staff_id) {
    out = post("/api/messages", send_body(staff_id, "CHD-0001", "HH-0001"), "teacher");
  };
  std::thread a(send_as, std::ref(first), "STF-0002");
  std::thread b(send_as, std::ref(second), "STF-0003");
  a.join();
  b.join();
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  std::vector<std::string> ids = {first.json()["message_id"], second.json()["message_id"]};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"MSG-0003", "MSG-0004"}));

  const std::vector<Value> audit = store.audit_entries(kSeedCorp);
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[2]["audit_id"], "AUD-0003");
  EXPECT_EQ(audit[2]["prev_hash"], seeded_head);
  EXPECT_EQ(audit[3]["audit_id"], "AUD-0004");
  EXPECT_EQ(audit[3]["prev_hash"], audit[2]["entry_hash"]);
  EXPECT_EQ(audit_head()["head"], audit[3]["entry_hash"]);
}

TEST_F(CommsApiTest, AStampedMessageCarriesItsCanonicalForm) {
  Value body = send_body("STF-0002", "CHD-0001", "HH-0001");
  body["as_of"] = "2026-02-01T09:30:00+01:00";
  const ApiReply sent = post("/api/messages", body);
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(sent.json()["created_at"], "2026-02-01T08:30:00.000000Z");
  EXPECT_EQ(store.audit_entries(kSeedCorp).back()["created_at"], "2026-02-01T08:30:00.000000Z");
}

TEST_F(CommsApiTest, AcceptedSends) {
  struct Case {
    const char* name;
    Value body;
    std::string guardian_id;
  };
  Value named = send_body("STF-0001", "CHD-0002", "HH-0002");
  named["guardian_id"] = "GUARD-0001";  // no link of CHD-0002 in HH-0002
  const std::vector<Case> cases = {
      {"unlinked guardian named", named, "GUARD-0001"},
      {"body of 1", send_body("STF-0001", "CHD-0001", "HH-0001", "k"), ""},
      {"body of 2000", send_body("STF-0001", "CHD-0001", "HH-0001", std::string(2000, 'b')), ""},
      {"sender of 2", send_body("S2", "CHD-0001", "HH-0001"), ""},
      {"sender of 24", send_body(std::string(24, 's'), "CHD-0001", "HH-0001"), ""},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply sent = post("/api/messages", c.body, "lead_teacher");
    ASSERT_EQ(sent.status, 201) << sent.body;
    EXPECT_EQ(sent.json()["message_id"], rowshape::new_id("MSG", ++n));
    EXPECT_EQ(sent.json()["guardian_id"], c.guardian_id);
    EXPECT_EQ(sent.json()["body"], c.body["body"]);
  }
}

TEST_F(CommsApiTest, RefusedSendsWriteNothing) {
  Value erased = {{"corp_id", kSeedCorp}, {"sk", "CHD-0090"}, {"child_id", "CHD-0090"},
                  {"erasure_status", "crypto_shredded"}, {"created_at", "2026-01-01T00:00:00.000000Z"}};
  store.put("children", erased);
  const auto with = [](Value body, const char* key, Value value) {
    body[key] = std::move(value);
    return body;
  };
  const Value base = send_body("STF-0002", "CHD-0001", "HH-0001");
  const Value court = with(send_body("STF-0002", "CHD-0002", "HH-0002"), "guardian_id", "GUARD-0003");
  struct Case {
    const char* name;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"court-ordered guardian named", court, "403 guardian_access_denied"},
      {"guardian sender", with(base, "sender_kind", "guardian"), "403 guardian_access_denied"},
      {"child linked elsewhere", send_body("STF-0002", "CHD-0002", "HH-0001"), "400 invalid_message"},
      {"child without links", send_body("STF-0002", "CHD-0003", "HH-0001"), "400 invalid_message"},
      {"missing household", send_body("STF-0002", "CHD-0001", "HH-0999"), "400 invalid_message"},
      {"erased child", send_body("STF-0002", "CHD-0090", "HH-0001"), "400 child_erased"},
      {"empty body", with(base, "body", ""), "400 invalid_message"},
      {"body of 2001", with(base, "body", std::string(2001, 'b')), "400 invalid_message"},
      {"sender of 1", with(base, "sender_id", "S"), "400 invalid_message"},
      {"sender of 25", with(base, "sender_id", std::string(25, 's')), "400 invalid_message"},
      {"guardian of 21", with(base, "guardian_id", std::string(21, 'g')), "400 invalid_message"},
      {"guardian not one word", with(base, "guardian_id", "GUARD 0001"), "400 invalid_message"},
      {"number as child", with(base, "child_id", 1), "400 invalid_message"},
      {"null body", with(base, "body", nullptr), "400 invalid_message"},
      {"unknown sender kind", with(base, "sender_kind", "parent"), "400 invalid_message"},
      {"unknown key", with(base, "urgent", true), "400 unknown_field"},
      {"bad stamp", with(base, "as_of", "yesterday"), "400 invalid_as_of"},
  };
  const Footprint before = footprint();
  const Value head = audit_head();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(post("/api/messages", c.body, "teacher")), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(testing::unordered(audit_head()), testing::unordered(head));
}

// ---- listing ------------------------------------------------------------------

TEST_F(CommsApiTest, ListingFiltersAndOrders) {
  struct Case {
    std::string target;
    std::string ids;
  };
  const std::vector<Case> cases = {
      {"/api/messages", "MSG-0001,MSG-0002"},
      {"/api/messages?sender_kind=guardian", "MSG-0001"},
      {"/api/messages?sender_kind=%20guardian%20", "MSG-0001"},
      {"/api/messages?sender_kind=", "MSG-0001,MSG-0002"},
      {"/api/messages?child_id=%20", ""},
      {"/api/messages?household_id=HH-0002&child_id=CHD-0002", "MSG-0002"},
      {"/api/messages?household_id=HH-0001&child_id=CHD-0002", ""},
      {"/api/messages?as_of=2026-01-11T08:00:00Z", "MSG-0002"},
      {"/api/messages?limit=1&offset=1", "MSG-0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ApiReply reply = get(c.target, "viewer");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(listed(reply, "message_id"), c.ids);
  }
  EXPECT_EQ(header_or(get("/api/messages", "viewer"), "X-Total-Count"), "2");
}

TEST_F(CommsApiTest, RefusedListingsReadNoMessage) {
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/api/messages?sender_kind=parent", "400 invalid_message"},
      {"/api/messages?sender_kind=%20%20", "400 invalid_message"},
      {"/api/messages?sender_kind=Staff", "400 invalid_message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::int64_t queries = testing::served_calls(nimbrel, "dynamodb", "Query");
    EXPECT_EQ(verdict(get(c.target, "viewer")), c.expected);
    EXPECT_EQ(testing::served_calls(nimbrel, "dynamodb", "Query"), queries);
  }
  EXPECT_EQ(verdict(get("/api/messages?limit=abc")), "400 invalid_limit");
  EXPECT_EQ(verdict(get("/api/messages?offset=-1")), "400 invalid_offset");
}

// ---- the digest ----------------------------------------------------------------

// "list:ID,ID" for each non-empty list of the digest, joined by " ".
std::string digest_rows(const Value& digest) {
  std::string out;
  for (const auto& [key, value] : digest.items()) {
    if (!value.is_array() || value.empty()) continue;
    std::string ids;
    for (const Value& row : value) ids += (ids.empty() ? "" : ",") + row.begin()->get<std::string>();
    out += (out.empty() ? "" : " ") + key + ":" + ids;
  }
  return out;
}

// Every text anywhere in the value, depth first.
void each_text(const Value& v, const std::function<void(const std::string&)>& f) {
  if (v.is_string()) f(v.get<std::string>());
  if (v.is_structured()) {
    for (const Value& member : v) each_text(member, f);
  }
}

TEST_F(CommsApiTest, TheSeededDays) {
  struct Case {
    std::string child;
    std::string date;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"CHD-0001", "2026-01-11", "attendance:ATT-0001 sleep_episodes:SLP-0002"},
      {"CHD-0001", "2026-01-12", "care_events:CARE-0001 breastmilk:MILK-0001 observations:OBS-0001"},
      {"CHD-0001", "2026-01-23", "meals:MEAL-0001"},
      {"CHD-0004", "2026-01-12", "attendance:ATT-0002"},
      {"CHD-0002", "2026-01-10", "attendance:ATT-0003"},
      {"CHD-0002", "2026-01-11", ""},  // OBS-0002 is for staff only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child + " " + c.date);
    const ApiReply reply =
        get("/api/children/" + c.child + "/digest?service_date=" + c.date, "viewer");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Value digest = reply.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : digest.items()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(comms::kDigestKeys.begin(), comms::kDigestKeys.end()));
    EXPECT_EQ(digest["child_id"], c.child);
    EXPECT_EQ(digest["service_date"], c.date);
    EXPECT_EQ(digest_rows(digest), c.rows);
  }
  const Value day =
      get("/api/children/CHD-0001/digest?service_date=2026-01-12").json()["observations"][0];
  EXPECT_EQ(day["media_doc_ids"], Value::array({"DOC-0001"}));
  EXPECT_EQ(day["visible_media_doc_ids"], Value::array({"DOC-0001"}));
  EXPECT_EQ(day["media_redacted"], false);
}

TEST_F(CommsApiTest, NoCredentialLeavesInTheDigest) {
  // A check-in row holding a sealed pass code, as an older writer stored it.
  Value row = store.row("attendance", kSeedCorp, "ATT-0002");
  row["sk"] = "ATT-0090";
  row["attendance_id"] = "ATT-0090";
  row["pass_code"] = cloudhold::encrypt_pii("482913", "attendance|pass_code");
  store.put("attendance", row);

  for (const std::string& target : {std::string("/api/children/CHD-0001/digest?service_date=2026-01-11"),
                                    std::string("/api/children/CHD-0004/digest?service_date=2026-01-12")}) {
    SCOPED_TRACE(target);
    const Value digest = get(target).json();
    ASSERT_FALSE(digest["attendance"].empty());
    for (const Value& entry : digest["attendance"]) {
      for (std::string_view secret : comms::kDigestDroppedAttendanceFields) {
        EXPECT_FALSE(entry.contains(secret)) << secret;
      }
    }
    each_text(digest, [](const std::string& text) { EXPECT_NE(text.rfind("enc:v2:", 0), 0u) << text; });
  }
  EXPECT_EQ(digest_rows(get("/api/children/CHD-0004/digest?service_date=2026-01-12").json()),
            "attendance:ATT-0002,ATT-0090");
}

TEST_F(CommsApiTest, RevokedMediaConsentRedactsTheObservation) {
  // One guardian's withdrawal clears the consent on the links of both.
  const ApiReply revoked = post("/api/children/CHD-0001/media-consent/revoke",
                                {{"guardian_id", "GUARD-0001"}}, "director");
  ASSERT_LT(revoked.status, 300) << revoked.body;
  for (const char* link : {"CUST-0001", "CUST-0002"}) {
    EXPECT_EQ(store.row("custody_links", kSeedCorp, link)["media_publish"], false) << link;
  }
  const Value obs =
      get("/api/children/CHD-0001/digest?service_date=2026-01-12").json()["observations"][0];
  EXPECT_EQ(obs["observation_id"], "OBS-0001");
  EXPECT_EQ(obs["media_doc_ids"], Value::array());
  EXPECT_EQ(obs["visible_media_doc_ids"], Value::array());
  EXPECT_EQ(obs["media_redacted"], true);
}

TEST_F(CommsApiTest, TheDayOfTheStampAndRefusals) {
  const ApiReply late = get("/api/children/CHD-0001/digest?as_of=2026-01-12T23:59:59.999999Z");
  ASSERT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(late.json()["service_date"], "2026-01-12");
  EXPECT_EQ(digest_rows(late.json()),
            "care_events:CARE-0001 breastmilk:MILK-0001 observations:OBS-0001");

  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/api/children/CHD-0001/digest?as_of=2024-11-30T00:00:00Z", "404 child_not_found"},
      {"/api/children/CHD-0999/digest", "404 child_not_found"},
      {"/api/children/CHD-0001/digest?service_date=2026-02-30", "400 invalid_message"},
      {"/api/children/CHD-0001/digest?service_date=2026-1-05", "400 invalid_message"},
      {"/api/children/CHD-0001/digest?as_of=yesterday", "400 invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(verdict(get(c.target, "viewer")), c.expected);
  }
}

}  // namespace
}  // namespace tby
