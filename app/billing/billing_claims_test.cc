/*
 * Checks how a subsidy claim is worked out, replayed, moved between statuses and listed, through
 * the public billing calls against a store prepared by the shared fixture. Most tests register a
 * subsidy, place check-ins, generate a claim for a month and compare the answer, then look at the
 * raw rows, audit entries or events it left. Refusals are compared as text such as
 * "value:invalid_claim", with "ok" for a call that went through. Ids are predictable because
 * numbering follows the order of the calls, so moving a generating call within a test changes the
 * ids expected after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"

namespace tby::billing {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

class ClaimsTest : public testing_support::BillingStoreTest {
 protected:
  // SUB-0001 for CHD-0001: 5000 a day, `cap`, at most 5 absences, valid
  // from the 15th of March to the 10th of June 2026.
  void SetUp() override {
    BillingStoreTest::SetUp();
    put_child("CHD-0001");
    put_child("CHD-0002");
  }
  std::string subsidy(std::int64_t cap = 50000) {
    return register_subsidy(kCorp, "CHD-0001", "County", "V-1", 5000, cap,
                            {.valid_from = "2026-03-15", .valid_to = "2026-06-10"})["subsidy_id"]
        .get<std::string>();
  }
  // The generated claim is dropped and just the outcome text comes back, so this suits cases that
  // test for a refusal.
  std::string claim_outcome(const Value& sub, const Value& period, const ClaimOptions& o = {}) {
    return outcome([&] { generate_subsidy_claim(kCorp, sub, period, o); });
  }
};

// Two distinct days attended plus 7 excused days cut to the subsidy's limit of 5 make 7 billable
// days, and 7 * 5000 = 35000 stays under the cap.
TEST_F(ClaimsTest, FiguresFromDistinctCheckInDates) {
  // Three check-ins on the 2nd (one with an offset that is still the 2nd
  // in UTC), one on the 3rd, one late on the 31st in local time that is
  // April in UTC, one in another month, one of another child.
  put_checkin("ATT-0001", "CHD-0001", "2026-03-02T08:00:00.000000Z");
  put_checkin("ATT-0002", "CHD-0001", "2026-03-02T13:00:00.000000Z");
  // 10:00 at +02:00 is 08:00 UTC, the same instant as ATT-0001, and still adds no day.
  put_checkin("ATT-0003", "CHD-0001", "2026-03-02T10:00:00+02:00");
  put_checkin("ATT-0004", "CHD-0001", "2026-03-03T08:00:00.000000Z");
  // 23:30 at -02:00 is 01:30 UTC on the 1st of April, so the March claim must leave it out and the
  // April claim must count it.
  put_checkin("ATT-0005", "CHD-0001", "2026-03-31T23:30:00-02:00");
  put_checkin("ATT-0006", "CHD-0001", "2026-04-01T08:00:00.000000Z");
  put_checkin("ATT-0007", "CHD-0002", "2026-03-04T08:00:00.000000Z");
  // The subsidy starts on the 15th of March, yet the check-ins of the 2nd and 3rd count: validity
  // is judged by whole months, not by days.
  const std::string sub = subsidy(70000);
  const Value claim = generate_subsidy_claim(
      kCorp, sub, "2026-03",
      {.excused_absence_days = 7, .as_of = "2026-04-02T00:00:00Z", .actor_role = "teacher"});
  EXPECT_EQ(keys_of(claim), names(rowshape::kSubsidyClaimFields));
  EXPECT_EQ(claim, (Value{{"claim_id", "CLM-0001"},
                          {"subsidy_id", sub},
                          {"child_id", "CHD-0001"},
                          {"period", "2026-03"},
                          {"attended_days", 2},
                          {"excused_absence_days", 7},
                          {"counted_absences", 5},
                          {"billable_days", 7},
                          {"claim_cents", 35000},
                          {"paid_cents", 0},
                          {"status", "draft"},
                          {"paid_at", ""},
                          {"created_at", "2026-04-02T00:00:00.000000Z"},
                          {"updated_at", "2026-04-02T00:00:00.000000Z"}}));
  // Generating the claim is the latest audited action here. Its details are stored as JSON text,
  // so they are parsed before the comparison.
  const std::vector<Value> audit = audit_entries(kCorp);
  EXPECT_EQ(audit.back()["entity_type"], "subsidy_claim");
  EXPECT_EQ(audit.back()["actor_role"], "teacher");
  EXPECT_EQ(Value::parse(audit.back()["details"].get<std::string>()), (Value{{"subsidy_id", sub}}));

  // An as_of before the 3rd leaves that check-in out.
  EXPECT_EQ(generate_subsidy_claim(kCorp, sub, "2026-04",
                                   {.as_of = "2026-04-01T07:00:00Z"})["attended_days"],
            1);  // ATT-0005 (April in UTC); ATT-0006 not yet
}

// With 10 check-ins and 2 excused days, May has 12 billable days worth 60000. That is cut to 50000
// under the first subsidy and paid in full under the second.
TEST_F(ClaimsTest, CapsAndValidityMonths) {
  for (int day = 1; day <= 10; ++day) {
    put_checkin(
        "ATT-" + std::to_string(1000 + day), "CHD-0001",
        "2026-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T08:00:00.000000Z");
  }
  const std::string capped = subsidy(50000);
  const std::string roomy = subsidy(70000);
  // A stored subsidy without an end date runs to 9999-12.
  const std::string open_ended = subsidy(70000);
  // The helper always sets an end date, so the stored row is edited directly to get one without.
  Value unbounded = raw_row(SUBSIDIES_TABLE, kCorp, open_ended);
  unbounded["valid_to"] = "";
  raw_put(SUBSIDIES_TABLE, unbounded);
  struct Case {
    const char* name;
    std::string sub, period;
    int excused;
    std::string expected;  // claim_cents, or the refusal
  };
  // March has no check-ins, so 3 excused days alone give 3 * 5000 = 15000. A month with nothing to
  // bill still yields a claim of 0 and is not refused. June is accepted although validity ends on
  // the 10th, while February and July lie outside the months covered.
  const std::vector<Case> cases = {
      {"12 days capped at 50000", capped, "2026-05", 2, "50000"},
      {"12 days under 70000", roomy, "2026-05", 2, "60000"},
      {"3 excused counted", roomy, "2026-03", 3, "15000"},
      {"empty month", roomy, "2026-04", 0, "0"},
      {"last month of validity", roomy, "2026-06", 0, "0"},
      {"before validity", roomy, "2026-02", 0, "value:invalid_claim"},
      {"after validity", roomy, "2026-07", 0, "value:invalid_claim"},
      {"no end: 9999-12", open_ended, "9999-12", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // When the call throws, the assignment is skipped and got stays empty; the comparison below
    // then uses the refusal text, so one column can hold either an amount or a refusal.
    const std::string result = outcome([&] {
      got =
          std::to_string(generate_subsidy_claim(kCorp, c.sub, c.period,
                                                {.excused_absence_days = c.excused})["claim_cents"]
                             .get<std::int64_t>());
    });
    EXPECT_EQ(result == "ok" ? got : result, c.expected);
  }
}

TEST_F(ClaimsTest, RefusalsAndReplaysWriteNothing) {
  const std::string sub = subsidy();
  const Value first = generate_subsidy_claim(kCorp, sub, "2026-04", {.excused_absence_days = 1});
  transition_subsidy_claim(kCorp, "CLM-0001", "submitted");
  // This check-in falls inside the claimed month. If the replay worked the figures out again,
  // attended_days would be 1 and not 0.
  put_checkin("ATT-0001", "CHD-0001", "2026-04-02T08:00:00.000000Z");
  // Taken after the check-in, so that any later difference can come only from the replay or the
  // refused calls.
  const Value before = footprint();
  // The replay returns the stored claim, whatever its status and later check-ins.
  const Value again = generate_subsidy_claim(kCorp, sub, "2026-04", {.excused_absence_days = 1});
  EXPECT_EQ(again["claim_id"], "CLM-0001");
  EXPECT_EQ(again["attended_days"], 0);
  EXPECT_EQ(again["status"], "submitted");
  struct Case {
    const char* name;
    Value sub, period;
    ClaimOptions opts;
    std::string expected;
  };
  // A replay must repeat the excused days it was first made with, or it is refused. The later
  // option cases use May, which has no claim yet, so they cannot be answered as replays. SUB-00009
  // is well formed with its five digits and therefore gets as far as the look-up, unlike SUB-001.
  const std::vector<Case> cases = {
      {"replay with other excused days",
       sub,
       "2026-04",
       {.excused_absence_days = 0},
       "value:invalid_claim"},
      {"sub three digits", "SUB-001", "2026-04", {}, "value:invalid_claim"},
      {"sub inner space", "SUB -0001", "2026-04", {}, "value:invalid_claim"},
      {"period 2026-00", sub, "2026-00", {}, "value:invalid_claim"},
      {"period 2026-13", sub, "2026-13", {}, "value:invalid_claim"},
      {"period 2026-1", sub, "2026-1", {}, "value:invalid_claim"},
      {"period a date", sub, "2026-04-01", {}, "value:invalid_claim"},
      {"excused 32", sub, "2026-05", {.excused_absence_days = 32}, "value:invalid_claim"},
      {"excused digit text", sub, "2026-05", {.excused_absence_days = "1"}, "value:invalid_claim"},
      {"bad as_of", sub, "2026-05", {.as_of = "x"}, "value:invalid_as_of"},
      {"missing subsidy, five digits", "SUB-00009", "2026-05", {}, "not_found:subsidy_not_found"},
      {"bad role", sub, "2026-05", {.actor_role = "admin"}, "permission:invalid_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim_outcome(c.sub, c.period, c.opts), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(first["claim_id"], "CLM-0001");
}

// The claim's look-up row commits with it and is all a replay reads.
TEST_F(ClaimsTest, TheLookUpRowCommitsWithTheClaim) {
  TBY_NIMBREL_ONLY();
  const std::string sub = subsidy();
  const Value before = footprint();
  // Failing the transactional write makes the whole commit fail, which would expose a claim or
  // look-up row written outside it.
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(claim_outcome(sub, "2026-04", {}), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(footprint(), before) << "no claim and no look-up row";

  // The failed attempt used up no number: this claim is still CLM-0001, as the look-up row shows.
  generate_subsidy_claim(kCorp, sub, "2026-04", {.as_of = "2026-04-30T00:00:00Z"});
  // The look-up key joins the subsidy id and the period, here "CLM#SUB-0001#2026-04", so each pair
  // has one row.
  const Value replay = raw_row(REPLAYS_TABLE, kCorp, "CLM#" + sub + "#2026-04");
  EXPECT_EQ(replay["record_ids"], Value::array({"CLM-0001"}));
  EXPECT_EQ(replay["created_at"], "2026-04-30T00:00:00.000000Z");
  EXPECT_EQ(generate_subsidy_claim(kCorp, sub, "2026-05")["claim_id"], "CLM-0002");

  // Read just before the replay, so the comparison covers that one call.
  const std::int64_t queries = tby::testing::served_calls(nimbrel, "dynamodb", "Query");
  EXPECT_EQ(generate_subsidy_claim(kCorp, sub, "2026-04")["claim_id"], "CLM-0001");
  EXPECT_EQ(tby::testing::served_calls(nimbrel, "dynamodb", "Query"), queries)
      << "a replay reads keys, not the claims or the check-ins";
  // Two claims were stored, so the counter stands at 2; neither the failed commit nor the replay
  // moved it.
  EXPECT_EQ(stored_seq(kCorp, "CLM"), 2);
}

TEST_F(ClaimsTest, TransitionTable) {
  const std::string sub = subsidy(70000);
  // Twelve attended days at 5000 make 60000, below the cap of 70000, so the paid steps have an
  // exact amount to match.
  for (int day = 1; day <= 12; ++day) {
    put_checkin("ATT-" + std::to_string(2000 + day), "CHD-0001",
                "2026-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T08:00:00Z");
  }
  generate_subsidy_claim(kCorp, sub, "2026-05");  // CLM-0001, 60000
  generate_subsidy_claim(kCorp, sub, "2026-04");  // CLM-0002, 0 cents
  // The target status and the paid amount are JSON values, so that a step can pass the wrong kind,
  // such as 5 or "60000".
  struct Step {
    std::string claim;
    Value to;
    Value paid;
    std::string role;
    std::string expected;
  };
  // The steps share state and must run in this order, since each "ok" changes what the next one
  // may do. The path is draft, submitted, approved, paid, or from submitted to denied; paid and
  // denied claims cannot be submitted again. A teacher is refused even for the absent CLM-0009, so
  // the role is checked before the claim is looked up. Payment must equal claim_cents: 0 and 60001
  // are both refused for 60000.
  const std::vector<Step> steps = {
      {"CLM-0001", "approved", 0, "owner", "value:invalid_claim"},
      {"CLM-0009", "submitted", 0, "teacher", "permission:insufficient_role"},
      {"CLM-0001", "", 0, "owner", "value:invalid_claim"},
      {"CLM-0001", 5, 0, "owner", "value:invalid_claim"},
      {"CLM-0001", "submitted", -1, "owner", "value:invalid_claim"},
      {"CLM-0009", "submitted", 0, "owner", "not_found:claim_not_found"},
      {"CLM-0001", "submitted", 0, "director", "ok"},
      {"CLM-0001", "submitted", 0, "owner", "value:invalid_claim"},
      {"CLM-0001", "archived", 0, "owner", "value:invalid_claim"},
      {"CLM-0001", "approved", 0, "owner", "ok"},
      {"CLM-0001", "paid", 0, "owner", "value:invalid_claim"},
      {"CLM-0001", "paid", 60001, "owner", "value:invalid_claim"},
      {"CLM-0001", "paid", "60000", "owner", "value:invalid_claim"},
      {"CLM-0001", "paid", 60000, "owner", "ok"},
      {"CLM-0001", "submitted", 0, "owner", "value:invalid_claim"},
      {"CLM-0002", "submitted", 0, "owner", "ok"},
      {"CLM-0002", "denied", 0, "owner", "ok"},
      {"CLM-0002", "submitted", 0, "owner", "value:invalid_claim"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.claim + " -> " + s.to.dump());
    EXPECT_EQ(outcome([&] {
                transition_subsidy_claim(
                    kCorp, s.claim, s.to,
                    {.paid_cents = s.paid, .as_of = "2026-06-05T00:00:00Z", .actor_role = s.role});
              }),
              s.expected);
  }
  const Value paid = raw_row(CLAIMS_TABLE, kCorp, "CLM-0001");
  EXPECT_EQ(paid["status"], "paid");
  EXPECT_EQ(paid["paid_cents"], 60000);
  EXPECT_EQ(paid["paid_at"], "2026-06-05T00:00:00.000000Z");
  EXPECT_EQ(paid["updated_at"], paid["paid_at"]);
  // A denied claim never gets a payment stamp.
  EXPECT_EQ(raw_row(CLAIMS_TABLE, kCorp, "CLM-0002")["paid_at"], "");
  // The table ends with a refused step, yet the newest audit entry and event are those of the
  // denial before it: a refusal records nothing.
  EXPECT_EQ(audit_entries(kCorp).back()["action"], "transition_denied");
  EXPECT_EQ(events.back().event_type, "subsidy_claim.transition_denied");

  // A 0-cent claim is paid with 0 only, and paid_at is set once.
  generate_subsidy_claim(kCorp, sub, "2026-06");  // CLM-0003
  transition_subsidy_claim(kCorp, "CLM-0003", "submitted");
  transition_subsidy_claim(kCorp, "CLM-0003", "approved");
  EXPECT_EQ(
      outcome([&] { transition_subsidy_claim(kCorp, "CLM-0003", "paid", {.paid_cents = 1}); }),
      "value:invalid_claim");
  // A payment stamp is planted before the claim is paid, so the payment on the 9th shows that an
  // existing paid_at is kept while updated_at moves on.
  Value row = raw_row(CLAIMS_TABLE, kCorp, "CLM-0003");
  row["paid_at"] = "2026-06-01T00:00:00.000000Z";
  raw_put(CLAIMS_TABLE, row);
  const Value done =
      transition_subsidy_claim(kCorp, "CLM-0003", "paid", {.as_of = "2026-06-09T00:00:00Z"});
  EXPECT_EQ(done["paid_at"], "2026-06-01T00:00:00.000000Z");
  EXPECT_EQ(done["updated_at"], "2026-06-09T00:00:00.000000Z");
}

// Of two transitions out of "submitted", one wins.
TEST_F(ClaimsTest, RacingTransitionsOneWins) {
  const std::string sub = subsidy();
  generate_subsidy_claim(kCorp, sub, "2026-04");
  transition_subsidy_claim(kCorp, "CLM-0001", "submitted");
  // Sized before the threads start, so each writes its own element and the vector itself is not
  // changed while they run.
  std::vector<std::string> results(2);
  // The refusal is turned into text inside the thread, because an exception leaving a thread's
  // function would end the process.
  std::thread a([&] {
    results[0] = outcome([&] { transition_subsidy_claim(kCorp, "CLM-0001", "approved"); });
  });
  std::thread b([&] {
    results[1] = outcome([&] { transition_subsidy_claim(kCorp, "CLM-0001", "denied"); });
  });
  a.join();
  b.join();
  // Either thread may win, so the results are sorted to make the comparison independent of the
  // order. Approved and denied do not lead to each other, so the loser is refused even if the two
  // calls never overlap.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "value:invalid_claim"}));
  const std::vector<Value> audit = audit_entries(kCorp);
  EXPECT_EQ(audit.size(), 4u);  // subsidy, claim, submitted, one of the two
}

TEST_F(ClaimsTest, ListFilters) {
  const std::string sub = subsidy();
  // Both claims get the same creation stamp, so the list order below rests on the tie-break by id,
  // highest first.
  generate_subsidy_claim(kCorp, sub, "2026-04", {.as_of = "2026-05-01T00:00:00Z"});
  generate_subsidy_claim(kCorp, sub, "2026-05", {.as_of = "2026-05-01T00:00:00Z"});
  transition_subsidy_claim(kCorp, "CLM-0002", "submitted");
  transition_subsidy_claim(kCorp, "CLM-0002", "approved");
  const auto ids = [](const std::vector<Value>& rows) { return ids_of(rows, "claim_id"); };
  EXPECT_EQ(ids(list_subsidy_claims(kCorp)), "CLM-0002,CLM-0001");
  EXPECT_EQ(ids(list_subsidy_claims(kCorp, "", "approved")), "CLM-0002");
  EXPECT_EQ(ids(list_subsidy_claims(kCorp, "2026-04")), "CLM-0001");
  // An empty period means no filter, but blanks are taken as a period that matches no claim.
  EXPECT_EQ(ids(list_subsidy_claims(kCorp, "  ")), "");
  // The stamp is one day before the claims were created, so neither is visible yet.
  EXPECT_EQ(ids(list_subsidy_claims(kCorp, "", "", {.as_of = "2026-04-30T00:00:00Z"})), "");
  EXPECT_EQ(outcome([&] { list_subsidy_claims(kCorp, "", "", {.limit = 501}); }),
            "value:invalid_limit");
}

}  // namespace
}  // namespace tby::billing
