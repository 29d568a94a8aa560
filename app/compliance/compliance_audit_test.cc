/*
 * Checks the audit chain verification and the audit list. Logs are built through
 * cloudhold::append_audit, which links the entries, and are then altered with raw writes and
 * deletes that leave the hashes as they were, so the check has something to find. One test runs
 * the check while eight threads append, where entries and head are read at different moments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"

namespace tby::compliance {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::outcome;

class AuditChainTest : public testing_support::ComplianceStoreTest {
 protected:
  // Appends entries dated one day apart from 2026-01-01.
  void append(int count, const char* entity_type = "child") {
    // The day is a single digit pasted after "2026-01-0", so count must not exceed 9. The dates
    // restart on 1 January with each call, while the ids go on.
    for (int i = 0; i < count; ++i) {
      cloudhold::append_audit(kCorp, entity_type, "CHD-0001", "owner", "update",
                              Value{{"n", i}}, "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z");
    }
  }
  // No bounds are passed, but valid covers the whole log in any case; bounds affect only
  // visible_count.
  bool valid() { return audit_chain_status(kCorp).valid; }
};

// With no entries to walk, the check returns valid before it compares the head, so even a head
// matching nothing passes.
TEST_F(AuditChainTest, AnEmptyLogIsValidWithOrWithoutAHead) {
  EXPECT_EQ(audit_chain_status(kCorp).visible_count, 0);
  EXPECT_TRUE(valid());
  raw_put("audit_logs", Value{{"corp_id", kCorp}, {"sk", "_audit_head"}, {"head", "ab"}});
  EXPECT_TRUE(valid());
}

TEST_F(AuditChainTest, ASoundChainVerifiesAndCountsByItsStamps) {
  append(4);
  EXPECT_TRUE(valid());
  EXPECT_EQ(audit_chain_status(kCorp).visible_count, 4);
  EXPECT_EQ(audit_chain_status(kCorp, "2026-01-02T00:00:00Z").visible_count, 2);
  // Both bounds apply: the as-of alone would let three entries through, the known-at leaves only
  // the first.
  EXPECT_EQ(audit_chain_status(kCorp, "2026-01-03T00:00:00Z", "2026-01-01T00:00:00Z")
                .visible_count,
            1);
  EXPECT_EQ(audit_chain_status(kCorp, "2025-01-01T00:00:00Z").visible_count, 0);
  // A back-dated entry still verifies: the walk follows the ids.
  cloudhold::append_audit(kCorp, "child", "CHD-0001", "owner", "update", nullptr,
                          "2020-01-01T00:00:00Z");
  EXPECT_TRUE(valid());
}

// Each case starts from a fresh log of three entries, shown to be valid, and makes one change.
TEST_F(AuditChainTest, AnyChangeBreaksTheChain) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Returns a closure instead of editing at once, because the log is rebuilt for each case. The
  // last character becomes '0', or '1' if it was '0', so the text always changes; the field must
  // not be empty, as back() needs a character.
  const auto edit = [this](const char* sk, const char* field) {
    return [this, sk, field] {
      Value entry = raw_row("audit_logs", kCorp, sk);
      std::string text = entry[field];
      text.back() = text.back() == '0' ? '1' : '0';
      entry[field] = text;
      raw_put("audit_logs", entry);
    };
  };
  const std::vector<Case> cases = {
      {"details", edit("AUD-0002", "details")},
      {"action", edit("AUD-0002", "action")},
      {"created_at", edit("AUD-0001", "created_at")},
      {"prev_hash", edit("AUD-0003", "prev_hash")},
      {"a middle entry deleted",
       [this] { raw_delete("audit_logs", kCorp, "AUD-0002"); }},
      {"no head", [this] { raw_delete("audit_logs", kCorp, "_audit_head"); }},
      {"head on an earlier entry",
       [this] {
         // The head now matches the second of three hashes. The check reads again, finds it at
         // index 1, and rejects it because 1 + 1 is less than the 3 entries of the first read.
         Value head = raw_row("audit_logs", kCorp, "_audit_head");
         head["head"] = raw_row("audit_logs", kCorp, "AUD-0002")["entry_hash"];
         raw_put("audit_logs", head);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel.reset();
    cloudhold::store.reset_cache();
    cloudhold::ensure_ready();
    append(3);
    // Stops the test if the untouched log fails, since the EXPECT_FALSE below would then prove
    // nothing.
    ASSERT_TRUE(valid());
    c.change();
    EXPECT_FALSE(valid());
  }
}

TEST_F(AuditChainTest, TheWalkFollowsTheNumberPastFourDigits) {
  // Starts the sequence just short of five digits. As text AUD-10000 sorts before AUD-9998, and a
  // walk in that order would fail at its first link.
  raw_put(rowshape::SEQUENCES_TABLE, Value{{"corp_id", kCorp}, {"sk", "AUD"}, {"n", 9997}});
  append(4);  // AUD-9998 .. AUD-10001
  EXPECT_EQ(audit_entries(kCorp).size(), 4u);
  EXPECT_FALSE(raw_row("audit_logs", kCorp, "AUD-10001").is_null());
  EXPECT_TRUE(valid());
}

TEST_F(AuditChainTest, ChecksBesideWritersStayValid) {
  append(2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // w is captured by copy because the loop changes it while the thread runs; the rest may be
    // references, as the threads are joined before the test ends.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        cloudhold::append_audit(kCorp, "room", "ROOM-" + std::to_string(w), "owner", "update");
      }
    });
  }
  // Plain variables are enough: only the checker thread writes them, and they are read after it
  // has been joined.
  int checks = 0;
  bool all_valid = true;
  std::thread checker([&] {
    while (!stop) {
      // Once a check fails the result stays false and valid() is no longer called.
      all_valid = all_valid && valid();
      ++checks;
    }
  });
  for (std::thread& t : writers) t.join();
  stop = true;
  checker.join();
  EXPECT_TRUE(all_valid) << checks << " checks";
  EXPECT_TRUE(valid());
  // 2 entries from the start plus 8 writers times 5.
  EXPECT_EQ(audit_chain_status(kCorp).visible_count, 42);
}

TEST_F(AuditChainTest, TheListShowsDetailsAsAMap) {
  append(2, "child");
  append(1, "Child");
  // Neither text becomes a map: the first opens like an object but does not parse, the second is
  // not an object. Both come back as stored. The edit also breaks the chain, which the list does
  // not check.
  for (const char* details : {"{not json", "[1, 2]"}) {
    Value entry = raw_row("audit_logs", kCorp, "AUD-0001");
    entry["details"] = details;
    raw_put("audit_logs", entry);
    EXPECT_EQ(list_audit_logs(kCorp, "child", {.limit = nullptr}).back()["details"], details);
  }
  const std::vector<Value> rows = list_audit_logs(kCorp, "child", {.actor_role = "nurse"});
  EXPECT_EQ(ids_of(rows, "audit_id"), "AUD-0002,AUD-0001");
  EXPECT_EQ(rows[0]["details"], (Value{{"n", 1}}));
  // AUD-0002 is dated 2 January and comes first, where the offset skips it. The other two share 1
  // January, so the higher id goes first.
  EXPECT_EQ(ids_of(list_audit_logs(kCorp, "", {.offset = 1}), "audit_id"), "AUD-0003,AUD-0001");
  EXPECT_TRUE(list_audit_logs(kCorp, "  ").empty());
  for (const char* role : {"teacher", "viewer", "lead_teacher"}) {
    // The limit of 0 is invalid too, so this shows the role is checked before the page.
    EXPECT_EQ(outcome([&] { list_audit_logs(kCorp, "", {.limit = 0, .actor_role = role}); }),
              "permission:insufficient_role");
  }
  EXPECT_EQ(outcome([&] { list_audit_logs(kCorp, "", {.limit = 0}); }), "value:invalid_limit");
}

}  // namespace
}  // namespace tby::compliance
