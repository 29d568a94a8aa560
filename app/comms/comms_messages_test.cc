// Sending and listing messages against nimbrel, on fixture links.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/comms/comms.h"
#include "app/rowshape/rowshape.h"
#include "app/comms/comms_test_support.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::comms {
namespace {

using tby::testing::outcome;

using testing_support::kCorp;
// The tests seed rows directly, call the send and list operations, and compare the results with
// the stored rows, the number counter and the audit entries. Most start with family(), which must
// run before send(), since send() always writes for CHD-0001 in HH-0001 and needs that pair
// linked. Refusals are compared as "category:code" texts from outcome(). The tests that inject a
// fault or stale reads change the simulator's state and put it back before their final checks.
constexpr const char* kDay = "2026-03-02T09:00:00.000000Z";

class MessagesTest : public testing_support::CommsStoreTest {
 protected:
  // The id is also the storage key, so a second call with the same id replaces the link, which the
  // stale-read test relies on.
  void put_link(const std::string& id, const std::string& guardian, const std::string& household,
                const std::string& restriction, bool education_view) {
    put("custody_links", id,
        {{"custody_id", id}, {"child_id", "CHD-0001"}, {"guardian_id", guardian},
         {"household_id", household}, {"education_view", education_view},
         {"restriction_kind", restriction}, {"created_at", kDay}});
  }
  // CHD-0001 in HH-0001 and HH-0002, with guardians of every kind of link.
  void family() {
    put("children", "CHD-0001", {{"child_id", "CHD-0001"}, {"created_at", kDay}});
    put("households", "HH-0001", {{"household_id", "HH-0001"}, {"created_at", kDay}});
    put("households", "HH-0002", {{"household_id", "HH-0002"}, {"created_at", kDay}});
    put_link("CUST-0001", "GUARD-0001", "HH-0001", "none", true);
    put_link("CUST-0002", "GUARD-0002", "HH-0001", "none", false);
    put_link("CUST-0003", "GUARD-0003", "HH-0001", "parent_requested", true);
    // The education view is true here, so only the court order can cause the refusal.
    put_link("CUST-0004", "GUARD-0004", "HH-0001", "court_order", true);
    put_link("CUST-0005", "GUARD-0005", "HH-0001", "none", true);
    // GUARD-0005 is clear in HH-0001 and under a court order in HH-0002, which shows that only the
    // links of the message's own household count.
    put_link("CUST-0006", "GUARD-0005", "HH-0002", "court_order", true);
  }
  Value send(const std::string& kind, const std::string& sender, const std::string& guardian = "",
             std::string_view as_of = {}) {
    return send_message(kCorp, "CHD-0001", "HH-0001", kind, sender, "Nap went well.",
                        {.guardian_id = guardian, .as_of = as_of, .actor_role = "teacher"});
  }
};

TEST_F(MessagesTest, GuardianRules) {
  family();
  struct Case {
    const char* name;
    std::string kind, sender, guardian;
    std::string expected;  // the stored guardian_id, or the refusal
  };
  const std::vector<Case> cases = {
      {"guardian with a full link", "guardian", "GUARD-0001", "", "GUARD-0001"},
      {"guardian without education view", "guardian", "GUARD-0002", "", "permission:guardian_access_denied"},
      {"guardian restricted at a parent's request", "guardian", "GUARD-0003", "", "GUARD-0003"},
      {"guardian under a court order", "guardian", "GUARD-0004", "", "permission:guardian_access_denied"},
      {"guardian naming a qualifying guardian", "guardian", "GUARD-0001", "GUARD-0003", "GUARD-0003"},
      {"guardian naming one without education view", "guardian", "GUARD-0001", "GUARD-0002",
       "permission:guardian_access_denied"},
      {"guardian naming an unlinked guardian", "guardian", "GUARD-0001", "GUARD-0009",
       "permission:guardian_access_denied"},
      {"qualified guardian named by an unlinked sender", "guardian", "GUARD-0009", "GUARD-0001",
       "permission:guardian_access_denied"},
      {"staff naming a court-ordered guardian", "staff", "STF-0001", "GUARD-0004",
       "permission:guardian_access_denied"},
      {"staff naming an unlinked guardian", "staff", "STF-0001", "GUARD-0009", "GUARD-0009"},
      {"staff naming one court-ordered elsewhere", "staff", "STF-0001", "GUARD-0005", "GUARD-0005"},
      {"staff naming nobody", "staff", "STF-0001", "", ""},
  };
  // The cases share one store, so accepted sends add up: six of the twelve expect a stored
  // guardian_id, which gives the counter and audit totals checked after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value sent;
    const std::string got = outcome([&] { sent = send(c.kind, c.sender, c.guardian); });
    // The prefix tells a refusal from a stored guardian_id, and an empty expected text therefore
    // means a send accepted with no guardian.
    if (c.expected.rfind("permission:", 0) == 0) {
      EXPECT_EQ(got, c.expected);
    } else {
      ASSERT_EQ(got, "ok");
      EXPECT_EQ(sent["guardian_id"], c.expected);
      // The stored row is read as well, so the returned view cannot hide a different guardian_id
      // in the table.
      EXPECT_EQ(raw_row("messages", kCorp, sent["message_id"])["guardian_id"], c.expected);
    }
  }
  // Only the accepted sends took a number and an audit entry.
  EXPECT_EQ(stored_seq(kCorp, "MSG"), 6);
  EXPECT_EQ(audit_entries(kCorp).size(), 6u);
}

// Ids take four or more digits, so a corp past 9,999 children still sends.
TEST_F(MessagesTest, IdsOfFiveDigitsAreWellFormed) {
  put("children", "CHD-10001", {{"child_id", "CHD-10001"}, {"created_at", kDay}});
  put("households", "HH-10001", {{"household_id", "HH-10001"}, {"created_at", kDay}});
  // The send is refused without a link between the two, so the pair needs one even for a staff
  // sender.
  put("custody_links", "CUST-0001",
      {{"custody_id", "CUST-0001"}, {"child_id", "CHD-10001"}, {"guardian_id", "GUARD-0001"},
       {"household_id", "HH-10001"}, {"education_view", true}, {"created_at", kDay}});
  EXPECT_EQ(send_message(kCorp, "CHD-10001", "HH-10001", "staff", "STF-0001", "Hi")["child_id"],
            "CHD-10001");
  // The household and sender are the ones accepted above, leaving the three-digit child id as the
  // bad argument.
  EXPECT_EQ(outcome([&] { send_message(kCorp, "CHD-001", "HH-10001", "staff", "STF-0001", "Hi"); }),
            "value:invalid_message");
}

TEST_F(MessagesTest, AFailedCommitWritesNothing) {
  TBY_NIMBREL_ONLY();
  family();
  // The fault hits the commit, so the reads and checks of the send have already passed when it
  // fails.
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { send("staff", "STF-0001"); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_TRUE(rows_of("messages", kCorp).empty());
  // The counter step belongs to the same transaction as the row; were it taken apart, it would
  // stand at 1 here and the next send would get MSG-0002.
  EXPECT_EQ(stored_seq(kCorp, "MSG"), 0);
  EXPECT_TRUE(audit_entries(kCorp).empty());
  EXPECT_TRUE(events.empty());
  // The next send takes the first number.
  EXPECT_EQ(send("staff", "STF-0001")["message_id"], "MSG-0001");
}

// The links gate the send, so a court order written a moment ago counts even
// when the service answers plain reads from an older state.
TEST_F(MessagesTest, AFreshCourtOrderIsSeenThroughStaleReads) {
  TBY_NIMBREL_ONLY();
  family();
  // Switched on after family(), so the older state still holds the qualifying link of GUARD-0001.
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  // Replaces CUST-0001 in place. A plain read could still answer with restriction "none" and let
  // the send through.
  put_link("CUST-0001", "GUARD-0001", "HH-0001", "court_order", true);
  // outcome() turns the refusal into text, so the switch is reset before anything is asserted.
  const std::string got = outcome([&] { send("guardian", "GUARD-0001"); });
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", false}});
  EXPECT_EQ(got, "permission:guardian_access_denied");
  EXPECT_TRUE(rows_of("messages", kCorp).empty());
}

TEST_F(MessagesTest, TwoSendsAtOnceTakeTwoNumbersOnOneChain) {
  family();
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> ids(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { ids[i] = send("staff", "STF-000" + std::to_string(i + 1))["message_id"]; });
  }
  for (std::thread& t : threads) t.join();
  // Either thread may take the first number, so the ids are compared sorted.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"MSG-0001", "MSG-0002"}));
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 2u);
  // Had both sends read the same head, the two entries would carry the same prev_hash and the
  // chain would fork.
  EXPECT_EQ(audit[1]["prev_hash"], audit[0]["entry_hash"]);
  EXPECT_EQ(raw_row("audit_logs", kCorp, std::string(rowshape::AUDIT_HEAD_SK))["head"],
            audit[1]["entry_hash"]);
}

TEST_F(MessagesTest, ListingOrdersNewestFirstWithTiesByIdText) {
  family();
  send("staff", "STF-0001", "", "2026-03-02T10:00:00Z");   // MSG-0001
  send("guardian", "GUARD-0001", "", "2026-03-02T11:00:00Z");  // MSG-0002
  send("staff", "STF-0002", "", "2026-03-02T10:00:00Z");   // MSG-0003, same stamp as MSG-0001
  // Stored directly because send() writes only to HH-0001. The stamp is given in the full
  // microsecond form, as no operation normalises it on this path.
  put("messages", "MSG-0004",
      rowshape::make_row(rowshape::kMessageFields,
                         {"MSG-0004", "CHD-0001", "HH-0002", "", "staff", "STF-0001", "x",
                          "2026-03-02T12:00:00.000000Z"}));
  // Joining the ids into one text lets a single comparison check both which rows come back and
  // their order.
  const auto ids = [](const std::vector<Value>& rows) {
    std::string out;
    for (const Value& row : rows) out += (out.empty() ? "" : ",") + row["message_id"].get<std::string>();
    return out;
  };
  struct Case {
    const char* name;
    ListOptions opts;
    std::string expected;
  };
  // Offset 1 skips MSG-0004, the newest at 12:00, and a limit of 2 then leaves MSG-0002 and
  // MSG-0003. At 10:30 only the two messages of 10:00 are visible, the higher id first.
  const std::vector<Case> cases = {
      {"all", {}, "MSG-0004,MSG-0002,MSG-0003,MSG-0001"},
      {"household", {.household_id = "HH-0001"}, "MSG-0002,MSG-0003,MSG-0001"},
      {"kind between blanks", {.sender_kind = " staff "}, "MSG-0004,MSG-0003,MSG-0001"},
      {"blank child", {.child_id = "  "}, ""},
      {"no limit from an offset", {.limit = nullptr, .offset = 1}, "MSG-0002,MSG-0003,MSG-0001"},
      {"page", {.limit = 2, .offset = 1}, "MSG-0002,MSG-0003"},
      {"at a stamp", {.as_of = "2026-03-02T10:30:00Z"}, "MSG-0003,MSG-0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(list_messages(kCorp, c.opts)), c.expected);
  }
  // A blank kind is an error, unlike the blank child above, which gives an empty list.
  EXPECT_EQ(outcome([&] { list_messages(kCorp, {.sender_kind = "  "}); }), "value:invalid_message");
  EXPECT_EQ(outcome([&] { list_messages(kCorp, {.sender_kind = "parent"}); }),
            "value:invalid_message");
  // Zero is refused and does not mean unlimited; a null limit does that.
  EXPECT_EQ(outcome([&] { list_messages(kCorp, {.limit = 0}); }), "value:invalid_limit");
}

}  // namespace
}  // namespace tby::comms
