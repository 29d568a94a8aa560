#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using tby::testing::outcome;
using testing_support::served_calls;
using testing_support::server_fault;
using testing_support::StoreTest;

// Hashes computed outside this code: printf '%s' '<chain text>' | sha256sum
constexpr const char* kFirstHash = "3bd3f5e2ff3dcf91cc10b9ac9569ca51a3363363cdf2371306cec8119d9192f4";
constexpr const char* kSecondHash = "15b1c5ec16473a3794dbff6a458f64c71c1e97a8e7aa2b90ebbce00ae6bfcdcb";
constexpr const char* kEmptyDetailsHash =
    "6ac21864ff28b7606f00d2bc1529dacc95189ce3c53b48dcbcdeeb5707cc7930";
constexpr const char* kMaskedPinHash =
    "ec08b6047c382e80e9e9fdd15c95929b060e72cde36dd0e0e05460bf657baa7a";

const std::vector<std::string> kEntryFields = {"audit_id",  "entity_type", "entity_id",
                                               "actor_role", "action",     "details",
                                               "prev_hash", "entry_hash", "created_at"};

TEST(AuditChainText, JoinsTheEightValuesUnescaped) {
  const std::string text =
      audit_chain_text(GENESIS_HASH, "AUD-0001", "child", "CHD-0001", "owner", "create",
                       R"({"child_id": "CHD-0001"})", "2026-01-11T09:00:00.000000Z");
  EXPECT_EQ(text, std::string(64, '0') +
                      R"(|AUD-0001|child|CHD-0001|owner|create|{"child_id": "CHD-0001"}|)"
                      "2026-01-11T09:00:00.000000Z");
  EXPECT_EQ(audit_entry_hash(GENESIS_HASH, "AUD-0001", "child", "CHD-0001", "owner", "create",
                             R"({"child_id": "CHD-0001"})", "2026-01-11T09:00:00.000000Z"),
            kFirstHash);
  // A "|" inside a value is hashed as it is, empty values still separated.
  EXPECT_EQ(audit_chain_text("a|b", "c", "", "", "", "", "", ""), "a|b|c||||||");
}

class AuditTest : public StoreTest {};

TEST_F(AuditTest, FirstAndSecondEntriesChainAndMoveTheHead) {
  const Value first = append_audit("alpha-corp", "child", "CHD-0001", "owner", "create",
                                   Value{{"child_id", "CHD-0001"}}, "2026-01-11T09:00:00Z");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected_keys = {"corp_id"};
  expected_keys.insert(expected_keys.end(), kEntryFields.begin(), kEntryFields.end());
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(first["corp_id"], "alpha-corp");
  EXPECT_EQ(first["audit_id"], "AUD-0001");
  EXPECT_EQ(first["details"], R"({"child_id": "CHD-0001"})");
  EXPECT_EQ(first["prev_hash"], std::string(GENESIS_HASH));
  EXPECT_EQ(first["created_at"], "2026-01-11T09:00:00.000000Z");
  EXPECT_EQ(first["entry_hash"], kFirstHash);

  // What is stored is the returned entry with its key.
  const Value stored = raw_row("audit_logs", "alpha-corp", "AUD-0001");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["sk"], "AUD-0001");
  for (const std::string& field : kEntryFields) EXPECT_EQ(stored[field], first[field]) << field;
  EXPECT_EQ(raw_row("audit_logs", "alpha-corp", "_audit_head")["head"], kFirstHash);

  const Value second =
      append_audit("alpha-corp", "child", "CHD-0001", "director", "update",
                   Value{{"b", 1}, {"a", "\xc3\xa9"}}, "2026-01-11T09:05:00.000000Z");
  EXPECT_EQ(second["audit_id"], "AUD-0002");
  EXPECT_EQ(second["details"], R"({"a": "\u00e9", "b": 1})");
  EXPECT_EQ(second["prev_hash"], kFirstHash);
  EXPECT_EQ(second["entry_hash"], kSecondHash);
  EXPECT_EQ(raw_row("audit_logs", "alpha-corp", "_audit_head")["head"], kSecondHash);
  EXPECT_EQ(raw_row(rowshape::SEQUENCES_TABLE, "alpha-corp", "AUD")["n"], 2);
  // The head row is not one of the corp's entries.
  EXPECT_EQ(query_corp("audit_logs", "alpha-corp").size(), 2u);
}

TEST_F(AuditTest, NullAndEmptyDetailsBothHashAsEmptyObject) {
  const Value none[] = {Value(nullptr), Value::object()};
  int n = 0;
  for (const Value& details : none) {
    const std::string corp = "empty-details-" + std::to_string(n++);
    const Value entry = append_audit(corp, "child", "CHD-0002", "owner", "create", details,
                                     "2026-01-11T10:00:00Z");
    EXPECT_EQ(entry["details"], "{}") << details.dump();
    EXPECT_EQ(entry["entry_hash"], kEmptyDetailsHash) << details.dump();
  }
}

TEST_F(AuditTest, SecretsAreMaskedBeforeTheyAreHashedOrStored) {
  const Value entry =
      append_audit("alpha-corp", "pickup_pass", "PASS-0001", "teacher", "use",
                   Value{{"pin", "1234"}, {"note", "a|b"}}, "2026-02-01T00:00:00Z");
  EXPECT_EQ(entry["details"], R"({"note": "a|b", "pin": "***"})");
  EXPECT_EQ(entry["entry_hash"], kMaskedPinHash);
  EXPECT_EQ(raw_row("audit_logs", "alpha-corp", "AUD-0001")["details"],
            R"({"note": "a|b", "pin": "***"})");
}

TEST_F(AuditTest, EmptyAsOfStampsNowInCanonicalForm) {
  const std::string before = rowshape::utc_now();
  const Value entry = append_audit("alpha-corp", "room", "ROOM-0001", "owner", "create");
  const std::string at = entry["created_at"];
  EXPECT_GT(at, before);
  EXPECT_EQ(rowshape::clamp_as_of(at), at);
}

TEST_F(AuditTest, EntriesOfOneTransactionAreStagedAndCommittedTogether) {
  TBY_NIMBREL_ONLY();
  ensure_ready();
  const auto before = served_calls(nimbrel, "dynamodb", "TransactWriteItems");
  std::vector<QueuedEvent> published;
  detail::set_event_publisher([&](const QueuedEvent& ev) {
    // Publication comes after the commit: the entry is already stored.
    EXPECT_TRUE(raw_row("audit_logs", "beta-corp", ev.payload["audit_id"]).is_object());
    published.push_back(ev);
  });

  Value first, second;
  atomic("beta-corp", [&] {
    first = append_audit("beta-corp", "child", "CHD-0001", "owner", "create",
                         Value{{"child_id", "CHD-0001"}}, "2026-01-11T09:00:00Z");
    second = append_audit("beta-corp", "child", "CHD-0001", "director", "update",
                          Value{{"b", 1}, {"a", "\xc3\xa9"}}, "2026-01-11T09:05:00Z");
    EXPECT_TRUE(raw_row("audit_logs", "beta-corp", "AUD-0001").is_null());
    EXPECT_EQ(current_tx()->audit_heads["beta-corp"], kSecondHash);
    EXPECT_TRUE(published.empty());
  });

  EXPECT_EQ(second["prev_hash"], first["entry_hash"]);
  EXPECT_EQ(second["entry_hash"], kSecondHash);
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "TransactWriteItems") - before, 1);
  EXPECT_EQ(raw_row("audit_logs", "beta-corp", "_audit_head")["head"], kSecondHash);
  EXPECT_EQ(raw_row("audit_logs", "beta-corp", "AUD-0002")["entry_hash"], kSecondHash);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].event_type, "child.create");
  EXPECT_EQ(published[0].entity_id, "CHD-0001");
  EXPECT_EQ(published[0].payload, (Value{{"audit_id", "AUD-0001"}}));
  EXPECT_EQ(published[1].event_type, "child.update");
}

TEST_F(AuditTest, EntryOfAnotherCorpJoinsTheTransactionUnderThatCorpsLock) {
  atomic("alpha-corp", [&] {
    append_audit("alpha-corp", "child", "CHD-0001", "owner", "create");
    append_audit("beta-corp", "child", "CHD-0001", "owner", "create");
    std::vector<std::string> held;
    for (const HeldCorpLock& lock : current_tx()->locked_corps) held.push_back(lock.corp_id);
    EXPECT_EQ(held, (std::vector<std::string>{"alpha-corp", "beta-corp"}));
  });
  for (const char* corp : {"alpha-corp", "beta-corp"}) {
    const Value entry = raw_row("audit_logs", corp, "AUD-0001");
    ASSERT_TRUE(entry.is_object()) << corp;
    EXPECT_EQ(entry["prev_hash"], std::string(GENESIS_HASH)) << corp;
    EXPECT_EQ(raw_row("audit_logs", corp, "_audit_head")["head"], entry["entry_hash"]) << corp;
  }
}

TEST_F(AuditTest, BadInputFailsBeforeAnyNumberIsDrawn) {
  struct Case {
    const char* name;
    Value details;
    Value as_of;
    const char* code;
  };
  const Case cases[] = {
      {"details a list", Value::array({1}), nullptr, "type:not_a_map"},
      {"details a text", "x", nullptr, "type:not_a_map"},
      {"as_of not a stamp", Value::object(), "yesterday", "value:invalid_as_of"},
      {"as_of blanks", Value::object(), "   ", "value:invalid_as_of"},
      {"as_of a number", Value::object(), 5, "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                append_audit("alpha-corp", "child", "CHD-0001", "owner", "create", c.details,
                             rowshape::TextArg(c.as_of));
              }),
              c.code)
        << c.name;
  }
  EXPECT_EQ(append_audit("alpha-corp", "child", "CHD-0001", "owner", "create")["audit_id"],
            "AUD-0001");
}

TEST_F(AuditTest, FailedCommitStoresNeitherEntryNorHead) {
  TBY_NIMBREL_ONLY();
  ensure_ready();
  nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] {
              append_audit("alpha-corp", "child", "CHD-0001", "owner", "create",
                           Value{{"child_id", "CHD-0001"}}, "2026-01-11T09:00:00Z");
            }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_TRUE(raw_row("audit_logs", "alpha-corp", "AUD-0001").is_null());
  EXPECT_TRUE(raw_row("audit_logs", "alpha-corp", "_audit_head").is_null());
  // The number drawn by the failed transaction is issued again.
  const Value entry = append_audit("alpha-corp", "child", "CHD-0001", "owner", "create",
                                   Value{{"child_id", "CHD-0001"}}, "2026-01-11T09:00:00Z");
  EXPECT_EQ(entry["entry_hash"], kFirstHash);
}

// The head comes with the audit counter in one read, or alone once the
// transaction has the counter.
TEST_F(AuditTest, UnreadableHeadFailsTheAppend) {
  TBY_NIMBREL_ONLY();
  ensure_ready();
  struct Case {
    const char* operation;
    bool counter_first;
  } cases[] = {{"BatchGetItem", false}, {"GetItem", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(outcome([&] {
                atomic("alpha-corp", [&] {
                  if (c.counter_first) next_seq("alpha-corp", "AUD");
                  nimbrel.add_fault(server_fault("dynamodb", c.operation));
                  append_audit("alpha-corp", "child", "CHD-0001", "owner", "create");
                });
              }),
              "unavailable:sim_unavailable");
    nimbrel.clear_faults();
    EXPECT_TRUE(query_corp("audit_logs", "alpha-corp").empty());
  }
}

}  // namespace
}  // namespace tby::cloudhold
