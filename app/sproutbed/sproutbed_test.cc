// The seed driver against a real nimbrel: the marker, re-runs, interrupted
// runs, the refusal of a corp holding data of its own, the first read's
// failures, the conditional writer and the credential settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/rowshape/rowshape.h"
#include "app/sealcraft/sealcraft.h"
#include "app/sproutbed/sproutbed.h"
#include "app/sproutbed/sproutbed_internal.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::sproutbed {
namespace {

using cloudhold::testing_support::ReadyStoreTest;
using tby::testing::outcome;
using tby::testing::dropped;
using tby::testing::refusal;
using tby::testing::served_calls;
using tby::testing::server_fault;
using tby::testing::unordered;

constexpr std::string_view kCorp = "alpha-corp";

using tby::testing::ScopedEnv;

// Public helpers: the case tables below reach them through a reference.
class DriverTest : public ReadyStoreTest {
 public:
  // One run of the seed with the store's own callbacks; `on_seal` sees every
  // associated data the seal callback is called with, before it seals.
  void seed(const std::function<void(std::string_view aad)>& on_seal = {},
            std::string_view seq_table = rowshape::SEQUENCES_TABLE) {
    const EncFn enc = [&](std::string_view plaintext, std::string_view aad) {
      if (on_seal) on_seal(aad);
      return cloudhold::encrypt_pii(plaintext, aad);
    };
    const HmacFn token = [](std::string_view corp, std::string_view purpose,
                            std::string_view value) {
      return cloudhold::hmac_token(corp, purpose, value);
    };
    const S3PutFn put = [](std::string_view corp, std::string_view child,
                           std::string_view document, std::string_view data,
                           std::string_view ctype) {
      return cloudhold::s3_put_bytes(corp, child, document, data, ctype);
    };
    seed_alpha_corp(raw_ddb, rowshape::PROVISIONED_TABLES, seq_table, rowshape::SEED_SENTINEL,
                    enc, token, put);
  }

  Value row(std::string_view entity, std::string_view sk) {
    return raw_row(entity == "sequences" ? rowshape::SEQUENCES_TABLE
                                         : *rowshape::find_table(entity),
                   std::string(kCorp), std::string(sk));
  }
  void remove(std::string_view entity, std::string_view sk) {
    raw_delete(entity == "sequences" ? rowshape::SEQUENCES_TABLE : entity, std::string(kCorp),
               std::string(sk));
  }
  void put_raw(std::string_view table, std::string_view sk, const Value& fields) {
    Value item = Value{{"corp_id", kCorp}, {"sk", sk}};
    for (const auto& [name, value] : fields.items()) item[name] = value;
    raw_put(table, item);
  }

  std::int64_t calls(const std::string& operation) {
    return served_calls(nimbrel, "dynamodb", operation);
  }

  // Every counter of the demo corp holds its seeded value and the marker is there.
  void expect_completed() {
    EXPECT_TRUE(row("sequences", rowshape::SEED_SENTINEL).is_object());
    for (std::size_t i = 0; i < rowshape::COUNTER_NAMES.size(); ++i) {
      const std::string name(rowshape::COUNTER_NAMES[i]);
      const Value counter = row("sequences", name);
      ASSERT_TRUE(counter.is_object()) << name;
      // Each counter is the number of rows in its table.
      std::int64_t rows = 0;
      const std::string_view entity = rowshape::ENTITY_PK_MAP[i].entity;
      for (const Value& r : cloudhold::query_corp(entity, kCorp)) {
        if (r["sk"].get<std::string>() != rowshape::AUDIT_HEAD_SK) ++rows;
      }
      EXPECT_EQ(counter["n"], rows) << name;
    }
  }
};

TEST_F(DriverTest, SecondRunReadsTheMarkerOnceAndWritesNothing) {
  TBY_NIMBREL_ONLY();
  seed();
  const Value guardian = row("guardians", "GUARD-0001");
  const std::int64_t gets = calls("GetItem");
  const std::int64_t puts = calls("PutItem");
  seed();
  EXPECT_EQ(calls("GetItem") - gets, 1);
  EXPECT_EQ(calls("PutItem") - puts, 0);
  EXPECT_EQ(row("guardians", "GUARD-0001"), guardian);
}

TEST_F(DriverTest, AnyMarkerRowCountsAsSeeded) {
  TBY_NIMBREL_ONLY();
  const struct {
    const char* name;
    Value fields;
  } cases[] = {
      {"done false", Value{{"done", false}}},
      {"keys only", Value::object()},
      {"done as text", Value{{"done", "no"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel.reset();
    cloudhold::store.reset_cache();
    cloudhold::ensure_ready();
    put_raw(rowshape::SEQUENCES_TABLE, rowshape::SEED_SENTINEL, c.fields);
    const std::int64_t gets = calls("GetItem");
    const std::int64_t puts = calls("PutItem");
    seed();
    EXPECT_EQ(calls("GetItem") - gets, 1);
    EXPECT_EQ(calls("PutItem") - puts, 0);
    EXPECT_TRUE(row("households", "HH-0001").is_null());
  }

  // Even a marker holding a value the store's codec cannot read.
  nimbrel.reset();
  cloudhold::store.reset_cache();
  cloudhold::ensure_ready();
  raw_ddb->put_item(Value{{"TableName", rowshape::SEQUENCES_TABLE},
                          {"Item",
                           {{"corp_id", {{"S", kCorp}}},
                            {"sk", {{"S", rowshape::SEED_SENTINEL}}},
                            {"n", {{"N", "123456789012345678901234567890"}}}}}});
  const std::int64_t puts = calls("PutItem");
  EXPECT_NO_THROW(seed());
  EXPECT_EQ(calls("PutItem") - puts, 0);
}

TEST_F(DriverTest, FailedMarkerReadWritesNothing) {
  TBY_NIMBREL_ONLY();
  const struct {
    const char* name;
    Value fault;              // null: none
    std::string seq_table;    // where the marker is looked for
    std::string code;
    bool unavailable;         // StoreUnavailable carrying the service error
  } cases[] = {
      {"service failing", server_fault("dynamodb", "GetItem"), "tby_sequences",
       "unavailable:sim_unavailable", true},
      {"connection dropped", dropped("dynamodb", "GetItem"), "tby_sequences",
       "unavailable:sim_unavailable", true},
      {"counter table missing", nullptr, "tby_no_such_sequences",
       "aws:ResourceNotFoundException", false},
      {"request refused", refusal("dynamodb", "GetItem", 400, "ValidationException"),
       "tby_sequences", "aws:ValidationException", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) nimbrel.add_fault(c.fault);
    const std::int64_t puts = calls("PutItem");
    try {
      seed({}, c.seq_table);
      ADD_FAILURE() << "the seed went through";
    } catch (const StoreUnavailable& e) {
      EXPECT_TRUE(c.unavailable);
      EXPECT_EQ(outcome([] { throw; }), c.code);
      ASSERT_TRUE(e.cause() != nullptr);
      EXPECT_THROW(std::rethrow_exception(e.cause()), platform::aws::AwsError);
    } catch (...) {
      EXPECT_FALSE(c.unavailable);
      EXPECT_EQ(outcome([] { throw; }), c.code);
    }
    nimbrel.clear_faults();
    EXPECT_EQ(calls("PutItem") - puts, 0);
  }
}

TEST_F(DriverTest, RunAfterAnInterruptedOneFillsOnlyTheGaps) {
  TBY_NIMBREL_ONLY();
  // The table service starts failing while the fourth step seals ATT-0002's PIN.
  auto fail_at_att2 = [this](std::string_view aad) {
    if (aad == "alpha-corp|attendance|ATT-0002|pickup_pin") {
      nimbrel.add_fault(server_fault("dynamodb", "PutItem"));
    }
  };
  try {
    seed(fail_at_att2);
    ADD_FAILURE() << "the seed went through";
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.code(), "sim_unavailable");
  }
  nimbrel.clear_faults();

  const Value guardian = row("guardians", "GUARD-0001");
  const Value room = row("rooms", "ROOM-0003");
  const Value first_attendance = row("attendance", "ATT-0001");
  ASSERT_TRUE(guardian.is_object());
  ASSERT_TRUE(room.is_object());
  ASSERT_TRUE(first_attendance.is_object());
  EXPECT_TRUE(row("attendance_dedupe", "in:seed-att-0001").is_object());
  EXPECT_TRUE(row("attendance", "ATT-0002").is_null());
  EXPECT_TRUE(row("care_events", "CARE-0001").is_null());
  EXPECT_TRUE(row("sequences", "HH").is_null());
  EXPECT_TRUE(row("sequences", rowshape::SEED_SENTINEL).is_null());

  seed();
  // Sealed values are drawn afresh on every run: equal ones were not rewritten.
  EXPECT_EQ(row("guardians", "GUARD-0001"), guardian);
  EXPECT_EQ(row("rooms", "ROOM-0003"), room);
  EXPECT_EQ(row("attendance", "ATT-0001"), first_attendance);
  EXPECT_TRUE(row("attendance", "ATT-0002").is_object());
  EXPECT_TRUE(row("audit_logs", "AUD-0002").is_object());
  expect_completed();
}

// Without the marker, counters and the audit head may only be what the seed
// itself wrote; any other trace of a write is refused before the first put.
TEST_F(DriverTest, CorpWithDataOfItsOwnIsRefused) {
  TBY_NIMBREL_ONLY();
  const struct {
    const char* name;
    std::function<void(DriverTest&)> setup;
  } cases[] = {
      {"an id issued before any seed",
       [](DriverTest&) { cloudhold::next_seq(kCorp, "HH"); }},
      {"ids issued up to the seeded count, no chain",
       [](DriverTest&) {
         cloudhold::next_seq(kCorp, "HH");
         cloudhold::next_seq(kCorp, "HH");
       }},
      {"an audit entry written through the store",
       [](DriverTest&) { cloudhold::append_audit(kCorp, "child", "CHD-0009", "owner", "note"); }},
      {"an audit head of another chain, no counters",
       [](DriverTest& t) {
         t.put_raw(*rowshape::find_table("audit_logs"), rowshape::AUDIT_HEAD_SK,
                   Value{{"head", std::string(64, 'a')}});
       }},
      {"a write after the seed, marker removed",
       [](DriverTest& t) {
         t.seed();
         cloudhold::append_audit(kCorp, "room", "ROOM-0001", "owner", "note");
         t.remove("sequences", rowshape::SEED_SENTINEL);
       }},
      {"a counter moved after the seed, marker removed",
       [](DriverTest& t) {
         t.seed();
         cloudhold::next_seq(kCorp, "ROOM");
         t.remove("sequences", rowshape::SEED_SENTINEL);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel.reset();
    cloudhold::store.reset_cache();
    cloudhold::ensure_ready();
    c.setup(*this);
    const Value head = row("audit_logs", rowshape::AUDIT_HEAD_SK);
    const std::int64_t puts = calls("PutItem");
    EXPECT_EQ(outcome([this] { seed(); }), "conflict:seed_corp_not_empty");
    EXPECT_THROW(seed(), StoreConflict);
    EXPECT_EQ(calls("PutItem") - puts, 0);
    EXPECT_EQ(row("audit_logs", rowshape::AUDIT_HEAD_SK), head);
    EXPECT_TRUE(row("sequences", rowshape::SEED_SENTINEL).is_null());
  }
}

// What an interrupted seed leaves is told apart from data of the corp's own:
// each of these runs completes the corp.
TEST_F(DriverTest, WhatAnInterruptedSeedLeftIsCompleted) {
  const struct {
    const char* name;
    std::function<void(DriverTest&)> setup;
  } cases[] = {
      {"nothing at all", [](DriverTest&) {}},
      {"every row but the marker",
       [](DriverTest& t) {
         t.seed();
         t.remove("sequences", rowshape::SEED_SENTINEL);
       }},
      {"the chain written, the later counters not",
       [](DriverTest& t) {
         t.seed();
         t.remove("sequences", rowshape::SEED_SENTINEL);
         for (std::size_t i = 20; i < rowshape::COUNTER_NAMES.size(); ++i) {
           t.remove("sequences", rowshape::COUNTER_NAMES[i]);
         }
       }},
      {"rows but no counters and no chain",
       [](DriverTest& t) {
         t.seed();
         t.remove("sequences", rowshape::SEED_SENTINEL);
         for (std::string_view name : rowshape::COUNTER_NAMES) t.remove("sequences", name);
         for (std::string_view sk : {"AUD-0001", "AUD-0002", "_audit_head"}) {
           t.remove("audit_logs", sk);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel.reset();
    cloudhold::store.reset_cache();
    cloudhold::ensure_ready();
    c.setup(*this);
    const Value child = row("children", "CHD-0002");
    seed();
    if (child.is_object()) {
      EXPECT_EQ(row("children", "CHD-0002"), child);
    }
    expect_completed();
  }
}

TEST_F(DriverTest, ConditionalWriterKeepsWhatExists) {
  const std::string rooms(*rowshape::find_table("rooms"));
  put_raw(rooms, "ROOM-0001", Value{{"name", "Kept"}});
  detail::put_if_absent(*raw_ddb, rooms, "ROOM-0001", Value{{"name", "Replacement"}});
  EXPECT_EQ(row("rooms", "ROOM-0001")["name"], "Kept");

  detail::put_if_absent(*raw_ddb, rooms, "ROOM-0002", Value{{"name", "New"}, {"n", 3}});
  EXPECT_EQ(unordered(row("rooms", "ROOM-0002")),
            unordered(Value{{"corp_id", kCorp}, {"sk", "ROOM-0002"}, {"name", "New"}, {"n", 3}}));

  const struct {
    const char* name;
    std::function<void()> call;
    std::string code;
  } errors[] = {
      {"item not a map",
       [&] { detail::put_if_absent(*raw_ddb, rooms, "ROOM-0003", Value::array()); },
       "type:invalid_record"},
      {"missing table",
       [&] { detail::put_if_absent(*raw_ddb, "tby_no_such_table", "X", Value::object()); },
       "aws:ResourceNotFoundException"},
      {"unknown entity", [] { detail::table_for(rowshape::TABLES, "sequences"); },
       "value:unknown_table"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(outcome(e.call), e.code);
  }
}

TEST_F(DriverTest, ConditionalWriterMapsAServiceFailure) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(server_fault("dynamodb", "PutItem"));
  EXPECT_EQ(outcome([&] {
              detail::put_if_absent(*raw_ddb, *rowshape::find_table("rooms"), "ROOM-0004",
                                    Value::object());
            }),
            "unavailable:sim_unavailable");
}

TEST_F(DriverTest, CredentialsFollowTheirSettings) {
  const ScopedEnv key("TBY_DEMO_GUARD_0002_ACCESS_KEY", "key-0123456789abcdef01234567");
  const ScopedEnv pin("TBY_DEMO_GUARD_0001_PICKUP_PIN", "55001");
  const ScopedEnv code("TBY_DEMO_PASS_0001_CODE", "990011");
  const ScopedEnv empty("TBY_DEMO_GUARD_0003_PICKUP_PIN", "");
  seed();

  const Value guardian = row("guardians", "GUARD-0002");
  const std::string lookup =
      cloudhold::hmac_token(kCorp, "access_key", "key-0123456789abcdef01234567");
  EXPECT_EQ(guardian["access_key_lookup"], lookup);
  EXPECT_TRUE(sealcraft::verify_secret("key-0123456789abcdef01234567",
                                       guardian["access_key_hash"].get<std::string>()));
  EXPECT_EQ(row("guardian_key_index", lookup)["guardian_id"], "GUARD-0002");

  EXPECT_EQ(row("guardians", "GUARD-0001")["pickup_pin_hash"],
            cloudhold::hmac_token(kCorp, "guardian_pin", "55001"));
  EXPECT_EQ(cloudhold::decrypt_pii(row("attendance", "ATT-0002")["pickup_pin"].get<std::string>(),
                                   "alpha-corp|attendance|ATT-0002|pickup_pin"),
            "55001");
  const std::string pass_token = cloudhold::hmac_token(kCorp, "pass_code", "990011");
  EXPECT_EQ(row("pickup_passes", "PASS-0001")["pass_code_hash"], pass_token);
  EXPECT_EQ(row("attendance", "ATT-0001")["pass_code_hash"], pass_token);
  // Settings left alone, or set empty, keep their demo values.
  EXPECT_EQ(row("guardians", "GUARD-0003")["pickup_pin_hash"],
            cloudhold::hmac_token(kCorp, "guardian_pin", "2958"));
}

TEST_F(DriverTest, BadCredentialSettingFailsBeforeAnyWrite) {
  TBY_NIMBREL_ONLY();
  const struct {
    const char* name;
    std::string variable, value, code;
  } cases[] = {
      {"PIN with a letter", "TBY_DEMO_GUARD_0002_PICKUP_PIN", "12a4", "value:invalid_seed_setting"},
      {"PIN too short", "TBY_DEMO_GUARD_0003_PICKUP_PIN", "123", "value:invalid_seed_setting"},
      {"pass code too long", "TBY_DEMO_PASS_0002_CODE", "123456789", "value:invalid_seed_setting"},
      {"access key with a space", "TBY_DEMO_GUARD_0001_ACCESS_KEY", "key 1",
       "value:invalid_seed_setting"},
      {"two guardians, one PIN", "TBY_DEMO_GUARD_0002_PICKUP_PIN", "8093",
       "value:duplicate_seed_setting"},
      {"two guardians, one key", "TBY_DEMO_GUARD_0003_ACCESS_KEY",
       "key-738264915527384619285736", "value:duplicate_seed_setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv env(c.variable.c_str(), c.value);
    const std::int64_t puts = calls("PutItem");
    EXPECT_EQ(outcome([this] { seed(); }), c.code);
    EXPECT_EQ(calls("PutItem") - puts, 0);
  }
}

}  // namespace
}  // namespace tby::sproutbed
