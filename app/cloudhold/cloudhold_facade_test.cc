/*
 * Exercises the `store` object against the shared nimbrel and checks its answers with reads that
 * go past it, so that a result held only in a transaction or a cache is not taken for a stored
 * one. The fixture empties nimbrel and clears the store's ready mark before each test, which is
 * why literal ids such as ROOM-0001 and AUD-0001 can be expected. Two tests then follow the
 * provisioning state through a cache reset, one with a client put in by hand and one without.
 * Another follows staged writes through a flush and the end of the atomic block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::cloudhold {
namespace {

using tby::testing::outcome;
using testing_support::StoreTest;

// Thread-safe: the real client to nimbrel, counting the operations that pass
// through it.
class CountingDynamoDb : public platform::aws::DynamoDb {
 public:
  explicit CountingDynamoDb(std::shared_ptr<platform::aws::DynamoDb> inner)
      : inner_(std::move(inner)) {}
  // Counts before forwarding, so an operation that throws is counted too. The lock ends with the
  // inner block: holding it across the service call would make concurrent callers wait for each
  // other.
  Value call(std::string_view operation, const Value& request) override {
    {
      std::lock_guard hold(mu_);
      ++counts_[std::string(operation)];
    }
    return inner_->call(operation, request);
  }
  // An operation that never came through reads as 0, since the map lookup adds a zero entry for
  // it.
  int count(const std::string& operation) {
    std::lock_guard hold(mu_);
    return counts_[operation];
  }

 private:
  std::shared_ptr<platform::aws::DynamoDb> inner_;
  std::mutex mu_;
  std::map<std::string, int> counts_;  // guarded by mu_
};

class FacadeTest : public StoreTest {
 protected:
  // The store outlives the test, so an injected client left in place would serve the next one.
  // This also runs after a failed ASSERT has ended the test body early.
  void TearDown() override {
    store.ddb(nullptr);
    unsetenv("NIMBREL_DYNAMODB_URL");
    StoreTest::TearDown();
  }
};

TEST_F(FacadeTest, InsertPicksTheSortKeyByTheKeyRule) {
  struct Case {
    const char* name;
    const char* entity;
    Value row;
    const char* sk;
  };
  // The order matters: all cases write to one corp, and the two ROW cases draw on its audit
  // counter in turn. The fourth takes 1 (ROW-0001) and the fifth 2 (ROW-0002), which leaves 3 for
  // the audit entry below.
  const Case cases[] = {
      {"sk wins over the key column", "children",
       Value{{"child_id", "CHD-0009"}, {"sk", "CHD-0042"}}, "CHD-0042"},
      {"key column", "children", Value{{"child_id", "CHD-0003"}}, "CHD-0003"},
      {"numeric key column as text", "children", Value{{"child_id", 42}}, "42"},
      {"empty key column falls through", "children", Value{{"child_id", ""}}, "ROW-0001"},
      {"entity without key column", "child_dedupe", Value{{"token", "ab"}}, "ROW-0002"},
  };
  for (const Case& c : cases) {
    const Value stored = store.insert("alpha-corp", c.entity, c.row);
    EXPECT_EQ(stored["sk"], c.sk) << c.name;
    EXPECT_EQ(stored["corp_id"], "alpha-corp") << c.name;
    EXPECT_TRUE(raw_row(c.entity, "alpha-corp", c.sk).is_object()) << c.name;
  }
  // The ROW keys used audit numbers.
  EXPECT_EQ(append_audit("alpha-corp", "child", "CHD-0003", "owner", "create")["audit_id"],
            "AUD-0003");
  EXPECT_EQ(outcome([] { store.insert("alpha-corp", "children", Value::array()); }),
            "type:invalid_record");
}

TEST_F(FacadeTest, ForwardsRecordOperationsCorpFirst) {
  EXPECT_TRUE(store.find("alpha-corp", "rooms", "ROOM-0001").is_null());
  EXPECT_EQ(store.next_id("alpha-corp", "ROOM"), "ROOM-0001");
  EXPECT_EQ(store.next_id("alpha-corp", "ROOM"), "ROOM-0002");
  store.insert("alpha-corp", "rooms", Value{{"room_id", "ROOM-0001"}, {"name", "Robins"}});
  store.insert("alpha-corp", "rooms", Value{{"room_id", "ROOM-0002"}, {"name", "Wrens"}});
  // Same table and sk as the first alpha-corp room, so the removal below shows that the corp is
  // part of the key.
  store.insert("beta-corp", "rooms", Value{{"room_id", "ROOM-0001"}, {"name", "Owls"}});
  EXPECT_EQ(store.find("alpha-corp", "rooms", "ROOM-0002")["name"], "Wrens");
  EXPECT_EQ(store.find_all("alpha-corp", "rooms").size(), 2u);
  store.insert("alpha-corp", "enrollments",
               Value{{"enrollment_id", "ENR-0001"}, {"child_id", "CHD-0001"}});
  const auto by_child = store.query_gsi("alpha-corp", "enrollments", "child_id", "CHD-0001");
  ASSERT_EQ(by_child.size(), 1u);
  EXPECT_EQ(by_child[0]["enrollment_id"], "ENR-0001");
  store.remove("alpha-corp", "rooms", "ROOM-0001");
  EXPECT_TRUE(store.find("alpha-corp", "rooms", "ROOM-0001").is_null());
  EXPECT_EQ(store.find("beta-corp", "rooms", "ROOM-0001")["name"], "Owls");

  store.set_active_db("/tmp/x.db");
  EXPECT_EQ(store.active_db(), "/tmp/x.db");
  store.set_active_db("");
  EXPECT_EQ(store.active_db(), "");
}

TEST_F(FacadeTest, InjectedClientIsUsedWhateverTheEndpointAndSkipsProvisioning) {
  // Provisions first, because the injected client will skip that step and the put below needs its
  // table. The reset then clears only the store's ready mark; the tables stay in nimbrel.
  ensure_ready();
  store.reset_cache();
  auto counting =
      std::make_shared<CountingDynamoDb>(platform::aws::make_dynamodb(nimbrel.dynamodb_config()));
  store.ddb(counting);
  std::optional<tby::testing::ScopedEnv> nowhere;
  // A client built from the settings would now fail to connect, so the put can succeed only
  // through the injected one.
  nowhere.emplace("NIMBREL_DYNAMODB_URL", "http://127.0.0.1:1");  // nothing listens there

  EXPECT_EQ(store.ddb(), counting);
  put_item("rooms", "alpha-corp", "ROOM-0001", Value{{"name", "Robins"}});
  EXPECT_EQ(counting->count("PutItem"), 1);
  EXPECT_EQ(counting->count("ListTables"), 0);
  EXPECT_FALSE(is_ready());
  EXPECT_TRUE(raw_row("rooms", "alpha-corp", "ROOM-0001").is_object());

  // Without the injected client the settings decide again, and the next data
  // operation provisions.
  store.ddb(nullptr);
  // Must come before the next `ddb()` call, which would otherwise find the dead endpoint in the
  // settings.
  nowhere.reset();
  EXPECT_NE(store.ddb(), counting);
  EXPECT_EQ(store.find("alpha-corp", "rooms", "ROOM-0001")["name"], "Robins");
  EXPECT_TRUE(is_ready());
}

// A flush stores the staged rows but holds their events back: `published` is still 0 after it and
// 2 once the block has ended, one for each audit entry.
TEST_F(FacadeTest, FlushWritesAtOnceAndTheBlockEndSendsOnlyWhatCameAfter) {
  store.flush();  // no transaction: nothing happens
  int published = 0;
  detail::set_event_publisher([&](const QueuedEvent&) { ++published; });
  store.atomic("alpha-corp", [&] {
    EXPECT_TRUE(put_if_absent("rooms", "alpha-corp", "ROOM-0001", Value{{"name", "Robins"}}));
    append_audit("alpha-corp", "room", "ROOM-0001", "owner", "create");
    store.flush();
    EXPECT_TRUE(raw_row("rooms", "alpha-corp", "ROOM-0001").is_object());
    EXPECT_TRUE(raw_row("audit_logs", "alpha-corp", "AUD-0001").is_object());
    EXPECT_EQ(published, 0);
    append_audit("alpha-corp", "room", "ROOM-0001", "owner", "update");
    // Staged only: the number is taken, but the row reaches the table when the block ends.
    EXPECT_TRUE(raw_row("audit_logs", "alpha-corp", "AUD-0002").is_null());
  });
  // The flushed put-if-absent was not sent again (it would conflict now).
  const Value second = raw_row("audit_logs", "alpha-corp", "AUD-0002");
  ASSERT_TRUE(second.is_object());
  // The entry made after the flush must link to the flushed one, and the stored head must move on
  // to it; a chain restarted by the flush would break here.
  EXPECT_EQ(second["prev_hash"], raw_row("audit_logs", "alpha-corp", "AUD-0001")["entry_hash"]);
  EXPECT_EQ(raw_row("audit_logs", "alpha-corp", "_audit_head")["head"], second["entry_hash"]);
  EXPECT_EQ(published, 2);
}

TEST_F(FacadeTest, ResetCacheMakesTheNextDataOperationProvisionAgain) {
  ensure_ready();
  // Without a handle set beforehand, the empty handles after the reset would prove nothing.
  ASSERT_TRUE(sqs_queue_url().has_value());
  // The count runs for the whole process, earlier tests included, so only the difference can be
  // checked.
  const auto before = detail::bootstrap_count();
  store.reset_cache();
  EXPECT_FALSE(is_ready());
  EXPECT_FALSE(sqs_queue_url().has_value());
  EXPECT_FALSE(sqs_dlq_url().has_value());
  EXPECT_FALSE(sns_topic_arn().has_value());
  // Called for its side effect; the row does not exist and the answer is ignored.
  store.find("alpha-corp", "rooms", "ROOM-0001");
  EXPECT_TRUE(is_ready());
  EXPECT_EQ(detail::bootstrap_count(), before + 1);
}

}  // namespace
}  // namespace tby::cloudhold
