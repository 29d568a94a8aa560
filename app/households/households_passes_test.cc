#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/households/households.h"
#include "app/households/households_test_support.h"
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

// About three years after the clock, and that instant moved by `by`.
std::string far_from_clock(std::chrono::microseconds by = {}) {
  static const rowshape::Instant far =
      rowshape::parse_iso(rowshape::utc_now()) + std::chrono::hours(24 * 365 * 3);
  return rowshape::format_canonical(far + by);
}
const std::string kFar = far_from_clock();
const std::string kFarDay = kFar.substr(0, 10);

// Guardians with every kind of link to the children the tests make: Ann and
// Dan may collect, Ben is under a court order, Cal under a parent's request,
// Eve has no link, Fay a link without the pickup right.
class PassesTest : public HouseholdsStoreTest {
 protected:
  void SetUp() override {
    HouseholdsStoreTest::SetUp();
    home = household("Oak");
    ann = guardian_id("Ann", "1111", home);
    ben = guardian_id("Ben", "2222", home);
    cal = guardian_id("Cal", "3333", home);
    dan = guardian_id("Dan", "4444", home);
    eve = guardian_id("Eve", "5555", home);
    fay = guardian_id("Fay", "6666", home);
    kid = linked_child("Kit");
    events.clear();
  }
  // A new child with the links described above.
  std::string linked_child(const std::string& first) {
    const std::string id = child(first);
    link(id, ann, home);
    link(id, ben, home, {.restriction_kind = "court_order"});
    link(id, cal, home, {.restriction_kind = "parent_requested"});
    link(id, dan, home);
    link(id, fay, home, {.pickup_right = false});
    return id;
  }
  Value issue(const std::string& child_id, const std::string& issuer, const std::string& code,
              IssuePassOptions opts = {}, const Value& expires_at = kFar) {
    return issue_pickup_pass(kCorp, child_id, issuer, "Aunt Sofia", code, expires_at, opts);
  }
  // A pass stored as attendance or an older issue left i
  void put_pass(const std::string& id, const std::string& child_id, const std::string& issuer,
                const std::string& code, const std::string& expires_at, const std::string& status,
                const std::string& created_at = "2026-01-01T00:00:00.000000Z") {
    raw_put("pickup_passes",
            Value{{"corp_id", kCorp}, {"sk", id}, {"pass_id", id}, {"child_id", child_id},
                  {"issued_by_guardian_id", issuer}, {"delegate_name", "Old Delegate"},
                  {"pass_code_hash", cloudhold::hmac_token(kCorp, "pass_code", code)},
                  {"expires_at", expires_at}, {"status", status}, {"used_at", ""},
                  {"cancelled_at", ""}, {"cancel_reason", ""}, {"created_at", created_at},
                  {"updated_at", created_at}});
  }

  std::string home, ann, ben, cal, dan, eve, fay, kid;
};

TEST_F(PassesTest, IssueStoresOnlyTheCodesToken) {
  const Value view =
      issue_pickup_pass(kCorp, kid, ann, "Aunt Sofia", "04718", kFarDay + "T",
                        {.as_of = "2026-05-05T05:05:05Z", .actor_role = "lead_teacher"});
  EXPECT_EQ(keys_of(view), names(kPassViewFields));
  const Value expected = {{"pass_id", "PASS-0001"},
                          {"child_id", kid},
                          {"issued_by_guardian_id", ann},
                          {"delegate_name", "Aunt Sofia"},
                          {"expires_at", kFarDay + "T00:00:00.000000Z"},
                          {"status", "active"},
                          {"used_at", ""},
                          {"cancelled_at", ""},
                          {"cancel_reason", ""},
                          {"created_at", "2026-05-05T05:05:05.000000Z"},
                          {"updated_at", "2026-05-05T05:05:05.000000Z"},
                          {"is_expired", false}};
  EXPECT_EQ(view, expected);
  const Value row = raw_row("pickup_passes", kCorp, "PASS-0001");
  EXPECT_EQ(names_of(row), stored_names(rowshape::kPickupPassFields));
  EXPECT_EQ(row["pass_code_hash"], cloudhold::hmac_token(kCorp, "pass_code", "04718"));
  EXPECT_EQ(row.dump().find("04718"), std::string::npos);

  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "pickup_pass");
  EXPECT_EQ(entry["entity_id"], "PASS-0001");
  EXPECT_EQ(entry["action"], "create");
  EXPECT_EQ(entry["actor_role"], "lead_teacher");
  EXPECT_EQ(entry["details"], "{\"child_id\": \"" + kid + "\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "pickup_pass.create");
}

TEST_F(PassesTest, WhoMayIssueWhichCode) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    std::string issuer;
    std::string code;
    std::string expected;
  };
  const auto nothing = [](const std::string&) {};
  const std::string expired = "2026-01-02T00:00:00.000000Z";
  const std::vector<Case> cases = {
      {"issuer under a court order", nothing, ben, "7001",
       "value:pickup_not_authorized"},
      {"issuer under a parent's request", nothing, cal, "7002",
       "value:pickup_not_authorized"},
      {"a court order under another household",
       [this](const std::string& c) {
         link(c, ann, household("Elm"), {.restriction_kind = "court_order"});
       },
       ann, "7003", "value:pickup_not_authorized"},
      {"issuer without a link", nothing, eve, "7004", "value:pickup_not_authorized"},
      {"issuer without the pickup right", nothing, fay, "7005",
       "value:pickup_not_authorized"},
      {"code equal to a court-ordered guardian's PIN", nothing, ann, "2222",
       "value:invalid_pickup_pass"},
      {"code of another guardian's active pass",
       [this](const std::string& c) { issue(c, dan, "7006"); }, ann,
       "7006", "value:invalid_pickup_pass"},
      {"code of another guardian's expired active pass",
       [&, this](const std::string& c) {
         put_pass("PASS-0900", c, dan, "7007", expired, "active");
       },
       ann, "7007", "value:invalid_pickup_pass"},
      {"code of the issuer's own active pass",
       [this](const std::string& c) { issue(c, ann, "7008"); }, ann,
       "7008", "conflict:duplicate_pickup_pass"},
      {"code of the issuer's own expired active pass",
       [&, this](const std::string& c) {
         put_pass("PASS-0901", c, ann, "7009", expired, "active");
       },
       ann, "7009", "conflict:duplicate_pickup_pass"},
      {"otherwise issued", nothing, ann, "7010", "ok"},
      {"again after revocation",
       [this](const std::string& c) {
         revoke_pickup_pass(kCorp, issue(c, ann, "7011")["pass_id"].get<std::string>());
       },
       ann, "7011", "ok"},
      {"again after use",
       [this](const std::string& c) {
         put_pass("PASS-0902", c, dan, "7012", kFar, "used");
       },
       ann, "7012", "ok"},
      {"the same code for another child",
       [this](const std::string&) { issue(kid, dan, "7013"); }, ann,
       "7013", "ok"},
      {"code equal to a parent-requested guardian's PIN", nothing, ann, "3333", "ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string subject = linked_child("Case" + std::to_string(i));
    c.arrange(subject);
    const auto before = snapshot();
    const std::string got = outcome([&] { issue(subject, c.issuer, c.code); });
    EXPECT_EQ(got, c.expected);
    if (got != "ok") {
      expect_unchanged(before);
    }
  }
}

TEST_F(PassesTest, RefusedIssuesWriteNothing) {
  const std::string at = "2026-04-01T10:00:00.000000Z";
  const auto before = snapshot();
  struct Case {
    const char* name;
    Value child_id, issuer, delegate, code, expires;
    IssuePassOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role blank", kid, ann, "Sofia", "1234", kFar, {.actor_role = " "},
       "permission:missing_role"},
      {"as_known_at malformed", kid, ann, "Sofia", "1234", kFar, {.as_known_at = "x"},
       "value:invalid_as_of"},
      {"child id of three digits", "CHD-001", ann, "Sofia", "1234", kFar, {},
       "value:invalid_pickup_pass"},
      {"issuer id absent", kid, "", "Sofia", "1234", kFar, {}, "value:invalid_pickup_pass"},
      {"delegate of one character", kid, ann, "S", "1234", kFar, {}, "value:invalid_pickup_pass"},
      {"delegate of 101", kid, ann, std::string(101, 's'), "1234", kFar, {},
       "value:invalid_pickup_pass"},
      {"code of 3 digits", kid, ann, "Sofia", "123", kFar, {}, "value:invalid_pickup_pass"},
      {"code of 9 digits", kid, ann, "Sofia", "123456789", kFar, {}, "value:invalid_pickup_pass"},
      {"code with a letter", kid, ann, "Sofia", "12b4", kFar, {}, "value:invalid_pickup_pass"},
      {"code with a trailing LF", kid, ann, "Sofia", "1234\n", kFar, {},
       "value:invalid_pickup_pass"},
      {"code of fullwidth digits", kid, ann, "Sofia", "\uff11\uff12\uff13\uff14", kFar, {},
       "value:invalid_pickup_pass"},
      {"expiry empty", kid, ann, "Sofia", "1234", "", {}, "value:invalid_pickup_pass"},
      {"expiry false", kid, ann, "Sofia", "1234", false, {}, "value:invalid_pickup_pass"},
      {"expiry a number", kid, ann, "Sofia", "1234", 20300101, {}, "value:invalid_pickup_pass"},
      {"expiry a date alone", kid, ann, "Sofia", "1234", "2030-01-01", {},
       "value:invalid_pickup_pass"},
      {"expiry not a day", kid, ann, "Sofia", "1234", "2030-02-30T", {},
       "value:invalid_pickup_pass"},
      {"expiry equal to the stamped time", kid, ann, "Sofia", "1234", kFar, {.as_of = kFar},
       "value:invalid_pickup_pass"},
      {"expiry before a future stamp", kid, ann, "Sofia", "1234",
       far_from_clock(-std::chrono::seconds(1)), {.as_of = kFar}, "value:invalid_pickup_pass"},
      {"back-dated to issue an expired pass", kid, ann, "Sofia", "1234",
       "2026-04-01T10:00:00.000001Z", {.as_of = at}, "value:invalid_pickup_pass"},
      {"child not stored", "CHD-0404", ann, "Sofia", "1234", kFar, {}, "not_found:child_not_found"},
      {"a five-digit id is an id", "CHD-00001", ann, "Sofia", "1234", kFar, {},
       "not_found:child_not_found"},
      {"issuer not stored", kid, "GUARD-0404", "Sofia", "1234", kFar, {},
       "not_found:guardian_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                issue_pickup_pass(kCorp, c.child_id, c.issuer, c.delegate, c.code, c.expires,
                                  c.opts);
              }),
              c.expected);
  }
  expect_unchanged(before);
}

// Each pair breaks two checks; the earlier step's error wins. Issue: the
// stamps, the ids, the child, the issuer, the delegate, code and expiry, then
// the entitlement, the restricted codes and the duplicate. Revocation: the
// role gate, the reason, the stamps, then the pass.
TEST_F(PassesTest, ChecksRunInTheOrderOfTheSteps) {
  issue(kid, ann, "8080");
  issue(kid, dan, "9090");
  // An active pass of Ann's whose code is also Ben's PIN (Ben is under a
  // court order), as an older issue may have left it.
  put_pass("PASS-0950", kid, ann, "2222", kFar, "active");
  auto issue_with = [&](Value child_id, Value issuer, Value delegate, Value code, Value expires,
                        IssuePassOptions opts = {}) {
    return [=] { issue_pickup_pass(kCorp, child_id, issuer, delegate, code, expires, opts); };
  };
  auto revoke = [&](std::string pass_id, RevokePassOptions opts) {
    return [=] { revoke_pickup_pass(kCorp, pass_id, opts); };
  };
  expect_refusals({
      {"issue: the stamps before the ids",
       issue_with("CHD-001", ann, "Sofia", "1234", kFar, {.as_known_at = "x"}),
       "value:invalid_as_of"},
      {"issue: the issuer's form before the child", issue_with("CHD-0404", "", "Sofia", "1234", kFar),
       "value:invalid_pickup_pass"},
      {"issue: the child before the issuer",
       issue_with("CHD-0404", "GUARD-0404", "Sofia", "1234", kFar), "not_found:child_not_found"},
      {"issue: the child before the code", issue_with("CHD-0404", ann, "Sofia", "12", kFar),
       "not_found:child_not_found"},
      {"issue: the child before the expiry", issue_with("CHD-0404", ann, "Sofia", "1234", ""),
       "not_found:child_not_found"},
      {"issue: the issuer before the delegate", issue_with(kid, "GUARD-0404", "S", "1234", kFar),
       "not_found:guardian_not_found"},
      {"issue: the issuer before a past expiry",
       issue_with(kid, "GUARD-0404", "Sofia", "1234", "2020-01-01T"),
       "not_found:guardian_not_found"},
      {"issue: the code before the entitlement", issue_with(kid, eve, "Sofia", "12", kFar),
       "value:invalid_pickup_pass"},
      {"issue: the entitlement before a restricted code",
       issue_with(kid, ben, "Sofia", "9090", kFar), "value:pickup_not_authorized"},
      {"issue: a restricted code before the issuer's own duplicate",
       issue_with(kid, ann, "Sofia", "2222", kFar), "value:invalid_pickup_pass"},
      {"issue: the issuer's own duplicate", issue_with(kid, ann, "Sofia", "8080", kFar),
       "conflict:duplicate_pickup_pass"},
      {"revoke: the gate before the reason", revoke("PASS-0001", {.reason = "", .actor_role = "nurse"}),
       "permission:insufficient_role"},
      {"revoke: the reason before the stamps", revoke("PASS-0001", {.reason = "", .as_of = "x"}),
       "value:invalid_pickup_pass"},
      {"revoke: the stamps before the pass", revoke("PASS-0404", {.as_known_at = "x"}),
       "value:invalid_as_of"},
  });
}

TEST_F(PassesTest, AcceptedExpiriesAndCodes) {
  struct Case {
    const char* name;
    std::string code;
    Value expires;
    IssuePassOptions opts;
    std::string stored_expiry;
  };
  const std::vector<Case> cases = {
      {"a microsecond after a future stamp", "1357", far_from_clock(std::chrono::microseconds(1)),
       {.as_of = kFar}, far_from_clock(std::chrono::microseconds(1))},
      {"an offset", "24680", kFarDay + "T01:00:00+01:00", {}, kFarDay + "T00:00:00.000000Z"},
      {"code of 8 digits", "12345678", kFar, {}, kFar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value view = issue(kid, ann, c.code, c.opts, c.expires);
    EXPECT_EQ(view["expires_at"], c.stored_expiry);
    EXPECT_EQ(view["status"], "active");
  }
}

TEST_F(PassesTest, Revocation) {
  const std::string id = issue(kid, ann, "1234")["pass_id"];
  events.clear();
  const std::string when = "2027-07-07T07:07:07.000000Z";
  const Value view = revoke_pickup_pass(kCorp, id, {.as_of = when, .actor_role = "lead_teacher"});
  EXPECT_EQ(view["status"], "revoked");
  EXPECT_EQ(view["cancelled_at"], when);
  EXPECT_EQ(view["cancel_reason"], "revoked_by_guardian");
  EXPECT_EQ(view["updated_at"], when);
  EXPECT_EQ(view["is_expired"], false);
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["action"], "revoke");
  EXPECT_EQ(entry["entity_id"], id);
  EXPECT_EQ(entry["details"], "{\"reason\": \"revoked_by_guardian\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "pickup_pass.revoke");

  // An active pass past its expiry can still be revoked.
  put_pass("PASS-0900", kid, dan, "5678", "2026-01-02T00:00:00.000000Z", "active");
  EXPECT_EQ(list_pickup_passes(kCorp, {.child_id = kid, .status = "active"}).at(0)["is_expired"],
            true);
  const Value late = revoke_pickup_pass(kCorp, "PASS-0900", {.reason = "lost"});
  EXPECT_EQ(late["cancel_reason"], "lost");
  EXPECT_EQ(late["is_expired"], false);

  put_pass("PASS-0901", kid, dan, "9012", kFar, "used");
  const auto before = snapshot();
  struct Case {
    const char* name;
    std::string id;
    RevokePassOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"teacher", id, {.actor_role = "teacher"}, "permission:insufficient_role"},
      {"viewer on a missing pass", "PASS-0404", {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"as_of malformed", id, {.as_of = "x"}, "value:invalid_as_of"},
      {"reason empty", id, {.reason = ""}, "value:invalid_pickup_pass"},
      {"reason of 241", id, {.reason = std::string(241, 'r')}, "value:invalid_pickup_pass"},
      {"a bad reason on a missing pass", "PASS-0404", {.reason = nullptr},
       "value:invalid_pickup_pass"},
      {"missing", "PASS-0404", {}, "not_found:pickup_pass_not_found"},
      {"id as given", " " + id, {}, "not_found:pickup_pass_not_found"},
      {"revoked already", id, {}, "value:invalid_pickup_pass"},
      {"used", "PASS-0901", {}, "value:invalid_pickup_pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { revoke_pickup_pass(kCorp, c.id, c.opts); }), c.expected);
  }
  expect_unchanged(before);
}

TEST_F(PassesTest, TheListFiltersOrdersAndJudgesExpiryAtAsOf) {
  const std::string other = linked_child("Ola");
  put_pass("PASS-0001", kid, ann, "1001", "2026-03-01T00:00:00.000000Z", "active",
           "2026-02-01T00:00:00.000000Z");
  put_pass("PASS-0002", other, ann, "1002", kFar, "revoked", "2026-02-02T00:00:00.000000Z");
  put_pass("PASS-0003", kid, dan, "1003", kFar, "active", "2026-02-02T00:00:00.000000Z");

  auto ids = [&](PassListOptions opts) {
    std::vector<std::string> out;
    for (const Value& v : list_pickup_passes(kCorp, opts)) out.push_back(v["pass_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{"PASS-0003", "PASS-0002", "PASS-0001"}));
  EXPECT_EQ(ids({.child_id = kid}), (Ids{"PASS-0003", "PASS-0001"}));
  EXPECT_EQ(ids({.status = "revoked"}), (Ids{"PASS-0002"}));
  EXPECT_EQ(ids({.status = "expired"}), Ids{});
  EXPECT_EQ(ids({.child_id = "   "}), Ids{});
  EXPECT_EQ(ids({.limit = 1, .offset = 2}), (Ids{"PASS-0001"}));
  EXPECT_EQ(ids({.as_of = "2026-02-01T12:00:00Z"}), (Ids{"PASS-0001"}));
  EXPECT_EQ(ids({.as_of = "2026-01-31T00:00:00Z"}), Ids{});

  struct Expiry {
    const char* as_of;
    bool expired;
  };
  for (const Expiry& e : {Expiry{"", true}, Expiry{"2026-02-15T00:00:00Z", false},
                          Expiry{"2026-03-01T00:00:00Z", false},
                          Expiry{"2026-03-01T00:00:00.000001Z", true}}) {
    SCOPED_TRACE(e.as_of);
    const std::vector<Value> listed =
        list_pickup_passes(kCorp, {.child_id = kid, .as_of = e.as_of});
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back()["pass_id"], "PASS-0001");
    EXPECT_EQ(listed.back()["is_expired"], e.expired);
  }
  for (const Value& v : list_pickup_passes(kCorp)) {
    EXPECT_FALSE(v.contains("pass_code_hash"));
    if (v["status"] != "active") {
      EXPECT_EQ(v["is_expired"], false);
    }
  }
  EXPECT_EQ(outcome([&] { list_pickup_passes(kCorp, {.offset = "x"}); }), "value:invalid_offset");
  EXPECT_EQ(outcome([&] { list_pickup_passes(kCorp, {.as_of = "x"}); }), "value:invalid_as_of");

  raw_put("pickup_passes",
          Value{{"corp_id", kCorp}, {"sk", "PASS-0009"}, {"pass_id", "PASS-0009"}});
  EXPECT_EQ(outcome([&] { list_pickup_passes(kCorp); }), "type:invalid_record");
}

TEST_F(PassesTest, OneCodeTwiceForOneChildAndIssuer) {
  EXPECT_EQ(at_once([&](int) { return outcome([&] { issue(kid, ann, "8080"); }); }),
            (std::vector<std::string>{"conflict:duplicate_pickup_pass", "ok"}));
  EXPECT_EQ(stored_seq(kCorp, "PASS"), 1);
}

}  // namespace
}  // namespace tby::households
