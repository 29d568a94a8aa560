/*
 * Exercises start-up and the default list limit against the Nimbrel service double, mostly by
 * counting the requests it served. Tests force a fresh start with forget_readiness, trigger the
 * lazy bootstrap through an ordinary data call, and compare counters with values taken beforehand,
 * since the double's totals keep growing. The limit tests replace the steady clock with a field
 * they advance by hand, so ageing needs no sleeping. The last test stands outside the fixtures
 * because it depends on which clients the process has already cached.
 */
#include "app/cloudhold/cloudhold_boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <latch>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/sealcraft/sealcraft.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::cloudhold {
namespace {

using namespace testing_support;
using tby::testing::outcome;

// Takes the boot lock as mark_not_ready expects. Only in-memory state is dropped; the tables,
// buckets and queues made earlier still exist, so the next bootstrap runs over them.
void forget_readiness() {
  std::lock_guard lock(boot_lock());
  mark_not_ready();
}

// Goes straight to the SSM client, which does not trigger the lazy bootstrap. A later start-up
// therefore overwrites the value written here, while a ready store reads it back.
void set_limit_param(const std::string& value) {
  ssm()->put_parameter(
      {{"Name", SSM_LIMIT_PARAM}, {"Value", value}, {"Type", "String"}, {"Overwrite", true}});
}

using BootTest = ReadyStoreTest;

// The kept default list limit ages on a clock the test moves by hand.
class LimitTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    // Installing the clock also drops a limit kept from before, so a test starts with nothing
    // cached. The base SetUp runs first.
    detail::set_limit_clock([this] { return now; });
  }
  void TearDown() override {
    // The installed lambda captures this fixture, so it must be gone before the fixture is
    // destroyed. An empty function brings back the steady clock.
    detail::set_limit_clock({});
    BootTest::TearDown();
  }
  std::int64_t reads() { return served_calls(nimbrel, "ssm", "GetParameter"); }

  std::chrono::steady_clock::time_point now{};
};

TEST_F(BootTest, ConcurrentFirstCallsBootstrapOnce) {
  TBY_NIMBREL_ONLY();
  forget_readiness();
  std::int64_t boots = detail::bootstrap_count();
  std::int64_t listings = served_calls(nimbrel, "dynamodb", "ListTables");
  std::string corp = fresh_corp("boot");
  constexpr int kThreads = 12;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads until all twelve have arrived, so that their first calls compete for the
      // boot lock instead of running one after another.
      start.arrive_and_wait();
      try {
        if (i % 3 == 0) {
          next_seq(corp, "CHD");
        } else if (i % 3 == 1) {
          get_item("children", corp, "CHD-0001");
        } else {
          query_corp("children", corp);
        }
      } catch (...) {
        // An exception leaving a thread function would end the process, so failures are counted
        // here and checked after the joins.
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(detail::bootstrap_count(), boots + 1);
  // One bootstrap accounts for one ListTables call, so this count shows from the service's side
  // that the eleven other threads provisioned nothing.
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "ListTables"), listings + 1);
  EXPECT_TRUE(is_ready());
  // Of the indexes 0 to 11, four (0, 3, 6 and 9) take the next_seq branch, so the sequence stands
  // at 4 if no increment was lost or repeated.
  EXPECT_EQ(stored_seq(corp, "CHD"), 4);
}

// A fault at one step fails the data operation with that step's error, runs
// no later step, leaves the store not ready; the next call starts again from
// the tables.
TEST_F(BootTest, FailedStepStopsTheBootstrapAndTheNextCallRetries) {
  TBY_NIMBREL_ONLY();
  struct Case {
    const char* name;
    Value fault;
    std::string code;
    const char* next_service;  // a call the next step would make
    const char* next_operation;
  };
  const std::vector<Case> cases = {
      {"tables", server_fault("dynamodb", "ListTables"), "sim_unavailable", "s3", "CreateBucket"},
      {"buckets", server_fault("s3", "CreateBucket"), "blob_unavailable", "secretsmanager", "*"},
      {"key ring", server_fault("secretsmanager", "*"), "sim_unavailable", "ssm", "PutParameter"},
      {"parameter", server_fault("ssm", "PutParameter"), "sim_unavailable", "sqs", "CreateQueue"},
      {"queues", server_fault("sqs", "CreateQueue"), "sim_unavailable", "sns", "CreateTopic"},
      {"topic", server_fault("sns", "CreateTopic"), "sim_unavailable", "events", "CreateEventBus"},
      {"bus", server_fault("events", "CreateEventBus"), "sim_unavailable", "events", "-"},
  };
  auto calls_of = [this](const char* service, const char* operation) {
    // "*" stands for the whole service, because the key-ring step is watched by its total traffic
    // rather than by one operation.
    if (std::string(operation) != "*") return served_calls(nimbrel, service, operation);
    return served_total(nimbrel, service);
  };
  for (const Case& c : cases) {
    forget_readiness();
    // Makes the key-ring step go back to Secrets Manager; with keys still cached, the fault for
    // that service might not be reached.
    sealcraft::reset_keyring_cache();
    // Taken before the failing call, so the later check for exactly one more also shows that a
    // failed bootstrap is not counted.
    std::int64_t boots = detail::bootstrap_count();
    std::int64_t next_calls = calls_of(c.next_service, c.next_operation);
    nimbrel.add_fault(c.fault);
    try {
      get_item("children", "corp", "CHD-0001");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const StoreUnavailable& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
    nimbrel.clear_faults();
    EXPECT_FALSE(is_ready()) << c.name;
    EXPECT_EQ(calls_of(c.next_service, c.next_operation), next_calls) << c.name;

    // Taken after the failed attempt, so the one extra listing belongs to the retry alone.
    std::int64_t listings = served_calls(nimbrel, "dynamodb", "ListTables");
    EXPECT_NO_THROW(get_item("children", "corp", "CHD-0001")) << c.name;
    EXPECT_TRUE(is_ready()) << c.name;
    EXPECT_EQ(detail::bootstrap_count(), boots + 1) << c.name;
    EXPECT_EQ(served_calls(nimbrel, "dynamodb", "ListTables"), listings + 1)
        << c.name << ": starts again from the tables";
  }
}

TEST_F(BootTest, ReadyStoreMakesNoProvisioningCall) {
  TBY_NIMBREL_ONLY();
  std::int64_t listings = served_calls(nimbrel, "dynamodb", "ListTables");
  std::int64_t boots = detail::bootstrap_count();
  for (int i = 0; i < 5; ++i) get_item("children", "corp", "CHD-0001");
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "ListTables"), listings);
  EXPECT_EQ(detail::bootstrap_count(), boots);
}

TEST_F(BootTest, BootstrapStoreRunsEveryStepEachTimeAndAcceptsAnExistingBus) {
  std::int64_t params = served_calls(nimbrel, "ssm", "PutParameter");
  std::int64_t buses = served_calls(nimbrel, "events", "CreateEventBus");
  set_limit_param("75");
  bootstrap_store();
  bootstrap_store();
  // Three writes: one by set_limit_param above and one by each of the two bootstraps.
  EXPECT_EQ(served_calls(nimbrel, "ssm", "PutParameter") - params, 3);
  // The second call finds the bus already there. It still counts as served, and bootstrap_store
  // must swallow the refusal.
  EXPECT_EQ(served_calls(nimbrel, "events", "CreateEventBus") - buses, 2);
  EXPECT_TRUE(is_ready());
  EXPECT_EQ(get_default_list_limit(), 200) << "the bootstrap wrote the parameter again";
  ASSERT_TRUE(sqs_queue_url().has_value());
  EXPECT_NE(sqs_queue_url()->find(std::string(SQS_EXPIRY_QUEUE)), std::string::npos);
  ASSERT_TRUE(sqs_dlq_url().has_value());
  EXPECT_NE(sqs_dlq_url()->find(std::string(SQS_DLQ_QUEUE)), std::string::npos);
  ASSERT_TRUE(sns_topic_arn().has_value());
  EXPECT_NE(sns_topic_arn()->find(std::string(SNS_TOPIC_NAME)), std::string::npos);

  std::lock_guard lock(boot_lock());
  mark_not_ready();
  EXPECT_FALSE(sqs_queue_url().has_value());
  EXPECT_FALSE(sns_topic_arn().has_value());
  EXPECT_FALSE(is_ready());
}

TEST_F(BootTest, InjectedClientSkipsProvisioningUntilNullIsInjected) {
  forget_readiness();
  std::int64_t boots = detail::bootstrap_count();
  std::string corp = fresh_corp("inject");
  auto injected = tby::testing::dynamodb_client();
  // Injection sets the flag that ensure_ready checks, so the calls below reach the tables while
  // the store stays not ready.
  inject_ddb_client(injected);
  put_item("rooms", corp, "R-1", {{"v", 1}});
  EXPECT_EQ(get_item("rooms", corp, "R-1")["v"], 1);
  EXPECT_EQ(detail::bootstrap_count(), boots);
  EXPECT_FALSE(is_ready());
  // Null clears the flag and leaves an empty cache entry, so the next ddb() builds a client of its
  // own and the next data call bootstraps.
  inject_ddb_client(nullptr);
  EXPECT_FALSE(detail::ddb_injected());
  get_item("rooms", corp, "R-1");
  EXPECT_EQ(detail::bootstrap_count(), boots + 1);
  EXPECT_NE(ddb(), injected);
}

TEST_F(LimitTest, DefaultListLimitReadsTheStoredParameter) {
  struct Case {
    std::string stored;
    std::int64_t expected;  // 0: an error
    std::string code;
  };
  const std::vector<Case> cases = {
      {" 75 ", 75, ""},
      {"\u00a0\t42\n", 42, ""},
      {"+7", 7, ""},
      {"1_5", 15, ""},
      {"\u0667\u0665", 75, ""},  // Arabic-Indic digits
      {"500", 500, ""},
      {"0", 0, "invalid_limit"},
      {"501", 0, "invalid_limit"},
      {"-3", 0, "invalid_limit"},
      {"1_000", 0, "invalid_limit"},
      {"99999999999999999999999", 0, "invalid_limit"},
      {"abc", 0, "invalid_list_limit_param"},
      {"7.5", 0, "invalid_list_limit_param"},
      {"1__5", 0, "invalid_list_limit_param"},
      {"_15", 0, "invalid_list_limit_param"},
      {"15_", 0, "invalid_list_limit_param"},
      {"+", 0, "invalid_list_limit_param"},
      {"1 5", 0, "invalid_list_limit_param"},
  };
  for (const Case& c : cases) {
    set_limit_param(c.stored);
    // Ages the limit kept by the previous case to the full bound, so each case reads its own
    // parameter.
    now += kListLimitFreshFor;
    if (c.code.empty()) {
      EXPECT_EQ(get_default_list_limit(), c.expected) << c.stored;
    } else {
      try {
        get_default_list_limit();
        ADD_FAILURE() << c.stored << ": no error";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(e.code(), c.code) << c.stored;
      }
    }
  }
  // The clock need not move here: the last accepted value, 500, is long stale and the refused ones
  // after it were not kept, so this call does reach SSM.
  nimbrel.add_fault(server_fault("ssm", "GetParameter"));
  try {
    get_default_list_limit();
    ADD_FAILURE() << "no error";
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.code(), "sim_unavailable");
  }
  nimbrel.clear_faults();
  // A missing parameter is an answer, not a failure, and yields the default.
  nimbrel.add_fault(refusal("ssm", "GetParameter", 400, "ParameterNotFound", 2));
  EXPECT_EQ(get_default_list_limit(), 200);
  nimbrel.clear_faults();
}

TEST_F(LimitTest, KeptLimitFollowsAChangedParameterWithinTheBound) {
  TBY_NIMBREL_ONLY();
  set_limit_param("75");
  const std::int64_t before = reads();
  EXPECT_EQ(get_default_list_limit(), 75);
  EXPECT_EQ(reads(), before + 1);

  set_limit_param("42");
  // 999 ms after the read of 75, the last moment at which that value may still be served.
  now += kListLimitFreshFor - std::chrono::milliseconds(1);
  EXPECT_EQ(get_default_list_limit(), 75) << "still inside the bound";
  EXPECT_EQ(reads(), before + 1);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(get_default_list_limit(), 42) << "at the bound";
  EXPECT_EQ(reads(), before + 2);

  // Neither a refused value nor a failed read is kept: each call reads again.
  set_limit_param("abc");
  now += kListLimitFreshFor;
  EXPECT_EQ(outcome([] { get_default_list_limit(); }), "value:invalid_list_limit_param");
  set_limit_param("9");
  // The clock has not moved since the refused "abc", so getting 9 shows that the refusal left
  // nothing fresh in the cache.
  EXPECT_EQ(get_default_list_limit(), 9);
  now += kListLimitFreshFor;
  nimbrel.add_fault(server_fault("ssm", "GetParameter"));
  EXPECT_EQ(outcome([] { get_default_list_limit(); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  set_limit_param("12");
  EXPECT_EQ(get_default_list_limit(), 12);

  // A reset forgets it; the start-up that follows writes the default again.
  set_limit_param("11");
  forget_readiness();
  EXPECT_EQ(get_default_list_limit(), 200);
}

// Needs a process in which no messaging client was cached yet; ctest runs
// every case in a process of its own.
TEST(BootWithoutOptionalServices, RunsOnlyTheCoreStepsAndDefaultsTheLimit) {
  auto& n = tby::testing::Nimbrel::shared();
  for (const std::string& name : detail::cached_services()) {
    // is_configured treats a cached client as configured whatever the environment says, so one
    // left by an earlier test would defeat the check.
    if (name == "ssm" || name == "sqs" || name == "sns" || name == "events" || name == "kms") {
      GTEST_SKIP() << "an earlier test of this process cached " << name;
    }
  }
  // Copied before the variable is unset below, because the core services are pointed at the same
  // address.
  const std::string gateway = std::getenv("NIMBREL_GATEWAY_URL");
  // A deque does not move its elements as it grows, so each override stays where it was built
  // until the test ends.
  std::deque<tby::testing::ScopedEnv> env;
  env.emplace_back("NIMBREL_GATEWAY_URL", nullptr);
  // Only the three core services get an address of their own; with the shared gateway variable
  // gone, the optional ones have none.
  for (const char* name : {"NIMBREL_DYNAMODB_URL", "NIMBREL_S3_URL", "NIMBREL_SECRETS_URL"}) {
    env.emplace_back(name, gateway.c_str());
  }
  forget_readiness();
  ensure_ready();
  EXPECT_TRUE(is_ready());
  EXPECT_FALSE(sqs_queue_url().has_value());
  EXPECT_FALSE(sqs_dlq_url().has_value());
  EXPECT_FALSE(sns_topic_arn().has_value());
  std::int64_t ssm_calls = 0;
  Value ops = n.stats()["operations"];
  for (const char* svc : {"ssm", "sqs", "sns", "events", "kms"}) {
    // A service that received no request has no entry in the statistics at all.
    EXPECT_FALSE(ops.contains(svc)) << svc << " was called";
  }
  EXPECT_EQ(get_default_list_limit(), 200);
  if (n.stats()["operations"].contains("ssm")) ssm_calls = 1;
  EXPECT_EQ(ssm_calls, 0);
}

}  // namespace
}  // namespace tby::cloudhold
