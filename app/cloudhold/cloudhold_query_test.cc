// The filtered, projected corp query: whatever it asks the service to filter
// and cut, it answers exactly what filtering the whole partition in memory
// keeps, inside a transaction and out, over every page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/cloudhold/cloudhold_tx.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using namespace testing_support;
using tby::testing::outcome;

// What filtering and cutting the whole partition in memory gives: the
// reference the query must match.
std::vector<Value> in_memory(const std::vector<Value>& rows, const CorpQuery& q) {
  std::vector<Value> out;
  for (const Value& row : rows) {
    bool keep = true;
    for (const auto& [field, want] : q.where.items()) {
      const bool same_kind = row.contains(field) &&
                             ((row[field].is_string() && want.is_string()) ||
                              (row[field].is_number() && want.is_number()) ||
                              (row[field].is_boolean() && want.is_boolean()));
      keep = keep && same_kind && row[field] == want;
    }
    if (!keep) continue;
    if (q.fields.empty()) {
      out.push_back(row);
      continue;
    }
    Value cut = Value::object();
    for (const std::string& f : q.fields) {
      if (row.contains(f)) cut[f] = row[f];
    }
    out.push_back(cut);
  }
  return out;
}

struct QueryCase {
  const char* name;
  CorpQuery q;
};

// Kinds that look alike but do not compare equal, fields some rows lack,
// nested values, a key field.
const std::vector<QueryCase>& cases() {
  static const std::vector<QueryCase> all = {
      {"everything", {}},
      {"text", {.where = {{"status", "active"}}}},
      {"two fields", {.where = {{"status", "active"}, {"room_id", "ROOM-1"}}}},
      {"integer", {.where = {{"age", 3}}}},
      {"integer matches a float of the same value", {.where = {{"score", 2}}}},
      {"float", {.where = {{"score", 2.5}}}},
      {"text is not a number", {.where = {{"age", "3"}}}},
      {"boolean", {.where = {{"active", true}}}},
      {"false is not zero", {.where = {{"active", false}}}},
      {"empty text", {.where = {{"note", ""}}}},
      {"no row has it", {.where = {{"status", "gone"}}}},
      {"sort key", {.where = {{"sk", "S-3"}}}},
      {"corp id and text", {.where = {{"corp_id", "set below"}, {"status", "active"}}}},
      {"projection", {.fields = {"name", "status"}}},
      {"projection in its own order", {.fields = {"status", "sk", "name"}}},
      {"projection of a field some rows lack", {.fields = {"sk", "room_id"}}},
      {"projection of a nested map", {.fields = {"sk", "profile"}}},
      {"filter and projection on other fields",
       {.where = {{"room_id", "ROOM-1"}}, .fields = {"name"}}},
      {"reserved words", {.where = {{"size", 4}}, .fields = {"name", "size"}}},
      {"consistent", {.where = {{"status", "active"}}, .consistent = true}},
  };
  return all;
}

class QueryTest : public ReadyStoreTest {
 protected:
  // A partition of ten rows, and a row of another corp that no query sees.
  std::string fill() {
    const std::string corp = fresh_corp("where");
    const char* statuses[] = {"active", "left", "active", "on_leave"};
    for (int i = 0; i < 10; ++i) {
      Value row = {{"name", fmt::format("Staff {}", i)}, {"status", statuses[i % 4]}};
      if (i % 3 == 0) row["room_id"] = "ROOM-1";
      if (i % 3 == 1) row["room_id"] = "ROOM-2";
      row["age"] = i % 2 == 0 ? Value(3) : Value("3");
      row["score"] = i % 4 == 0 ? Value(2.0) : Value(2.5);
      row["active"] = i % 2 == 0;
      if (i == 5) row["active"] = 0;
      row["note"] = i == 7 ? "" : "n";
      row["size"] = i;
      row["profile"] = {{"langs", {"en", "fr"}}, {"level", i}};
      put_item("staff", corp, fmt::format("S-{}", i), row);
    }
    put_item("staff", fresh_corp("other"), "S-1", {{"status", "active"}});
    return corp;
  }

  // Every case of the table against the whole partition, filtered in memory
  // (inside a transaction when the caller is in one). The corp stands for
  // "set below".
  static void expect_every_case_as_in_memory(const std::string& corp) {
    const std::vector<Value> whole = query_corp("staff", corp);
    ASSERT_EQ(whole.size(), 10u);
    for (const QueryCase& c : cases()) {
      SCOPED_TRACE(c.name);
      CorpQuery q = c.q;
      if (q.where.contains("corp_id")) q.where["corp_id"] = corp;
      EXPECT_EQ(query_corp("staff", corp, q), in_memory(whole, q));
    }
  }
};

TEST_F(QueryTest, AnswersWhatFilteringThePartitionInMemoryKeeps) {
  const std::string corp = fill();
  expect_every_case_as_in_memory(corp);
  EXPECT_EQ(query_corp("staff", corp, {.where = {{"status", "active"}}}).size(), 5u);
  EXPECT_EQ(query_corp("staff", corp, {.where = {{"age", 3}}}).size(), 5u);
}

TEST_F(QueryTest, InATransactionStagedRowsAreLaidOverAndFilteredAlike) {
  const std::string corp = fill();
  atomic(corp, [&] {
    put_item("staff", corp, "S-0", {{"name", "Staff 0"}, {"status", "left"}});    // leaves "active"
    put_item("staff", corp, "S-1", {{"name", "Staff 1b"}, {"status", "active"}, {"room_id", "ROOM-1"}});
    delete_item("staff", corp, "S-2");
    put_item("staff", corp, "S-new", {{"name", "New"}, {"status", "active"}, {"age", 3}});
    put_item("rooms", corp, "R-1", {{"status", "active"}});  // another table
    expect_every_case_as_in_memory(corp);
    std::vector<std::string> active;
    for (const Value& row : query_corp("staff", corp, {.where = {{"status", "active"}}, .fields = {"sk"}})) {
      active.push_back(row["sk"]);
    }
    EXPECT_EQ(active, (std::vector<std::string>{"S-1", "S-4", "S-6", "S-8", "S-new"}));
  });
}

// Queries run ahead answer the query_corp calls that follow without a call,
// each once, with the staged writes laid over as the call finds them; an
// answer that failed, one taken before an early flush, and one asked outside
// a transaction leave the call to the service.
TEST_F(QueryTest, QueriesRunAheadAnswerTheCallsThatFollow) {
  TBY_NIMBREL_ONLY();
  const std::string corp = fill();
  const CorpQuery active{.where = {{"status", "active"}}};
  const CorpQuery room{.where = {{"room_id", "ROOM-1"}}};
  const auto calls = [&] { return served_calls(nimbrel, "dynamodb", "Query"); };
  const auto sks = [](const std::vector<Value>& rows) {
    std::vector<std::string> out;
    for (const Value& row : rows) out.push_back(row["sk"]);
    return out;
  };
  const std::vector<std::string> now_active = {"S-2", "S-4", "S-6", "S-8", "S-new"};
  std::int64_t before = calls();
  query_ahead(corp, {{"staff", active}});
  EXPECT_EQ(calls(), before) << "no transaction, no read";

  atomic(corp, [&] {
    query_ahead(corp, {{"staff", active}, {"staff", room}, {"rooms", {}}});
    EXPECT_EQ(calls(), before + 3);
    put_item("staff", corp, "S-new", {{"status", "active"}});
    delete_item("staff", corp, "S-0");
    EXPECT_EQ(sks(query_corp("staff", corp, active)), now_active);
    EXPECT_EQ(sks(query_corp("staff", corp, room)), (std::vector<std::string>{"S-3", "S-6", "S-9"}));
    EXPECT_TRUE(query_corp("rooms", corp).empty());
    EXPECT_EQ(calls(), before + 3) << "the answers run ahead were not used";
    query_corp("staff", corp, active);
    EXPECT_EQ(calls(), before + 4) << "an answer served a second call";
    query_ahead(corp, {{"staff", room}});
    flush_committed(*current_tx());
    EXPECT_EQ(sks(query_corp("staff", corp, room)), (std::vector<std::string>{"S-3", "S-6", "S-9"}));
    EXPECT_EQ(calls(), before + 6) << "an answer from before the flush was used";
  });

  nimbrel.add_fault(server_fault("dynamodb", "Query"));
  atomic(corp, [&] {
    query_ahead(corp, {{"staff", active}});
    nimbrel.clear_faults();
    EXPECT_EQ(sks(query_corp("staff", corp, active)), now_active);
  });
}

TEST_F(QueryTest, FiltersAcrossEveryPage) {
  const std::string corp = fresh_corp("pages");
  const std::string blob(20000, 'x');  // 60 rows of 20 KB pass the 1 MB page size
  for (int i = 0; i < 60; ++i) {
    put_item("observations", corp, fmt::format("OBS-{:04d}", i),
             {{"kind", i % 7 == 0 ? "incident" : "note"}, {"note", blob}});
  }
  const CorpQuery q{.where = {{"kind", "incident"}}, .fields = {"sk", "kind"}};
  const std::vector<Value> rows = query_corp("observations", corp, q);
  EXPECT_EQ(rows, in_memory(query_corp("observations", corp), q));
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows.back(), (Value{{"sk", "OBS-0056"}, {"kind", "incident"}}));
}

TEST_F(QueryTest, FiltersItCannotExpressAreRefusedBeforeAnyCall) {
  TBY_NIMBREL_ONLY();
  const std::int64_t before = served_total(nimbrel, "dynamodb");
  const Value bad[] = {Value::array(), "status", Value{{"status", nullptr}},
                       Value{{"tags", Value::array({"a"})}}, Value{{"profile", {{"level", 1}}}},
                       Value{{"blob", Value::binary({1, 2})}}};
  for (const Value& where : bad) {
    EXPECT_EQ(outcome([&] { query_corp("staff", "c1", {.where = where}); }), "type:invalid_filter")
        << where.dump();
  }
  EXPECT_EQ(served_total(nimbrel, "dynamodb"), before);
}

TEST_F(QueryTest, AuditHeadStaysHiddenUnderAFilter) {
  const std::string corp = fresh_corp("head");
  append_audit(corp, "room", "R-1", "owner", "create");
  EXPECT_EQ(query_corp("audit_logs", corp, {.fields = {"sk"}}),
            (std::vector<Value>{Value{{"sk", "AUD-0001"}}}));
  EXPECT_EQ(query_corp("audit_logs", corp, {.where = {{"action", "create"}}}).size(), 1u);
}

}  // namespace
}  // namespace tby::cloudhold
