/*
 * Exercises the store's record calls against DynamoDB in both of their modes: a direct call
 * reaches the table at once, while a call inside atomic is staged and reaches it at commit. The
 * tests compare what the calls return, what raw_row finds stored, and how many requests the
 * service served. Tests that count requests or plant faults begin with TBY_NIMBREL_ONLY. Most
 * tests write under a corp id from fresh_corp, so that rows and counters of one test do not show
 * up in the queries of another.
 */
#include "app/cloudhold/cloudhold_records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/cloudhold/cloudhold_read_ahead.h"

namespace tby::cloudhold {
namespace {

using namespace testing_support;

// Keeps the order of the rows and any duplicates, so comparing the result checks the order a query
// returned as well as its members.
std::vector<std::string> sks(const std::vector<Value>& rows) {
  std::vector<std::string> out;
  for (const Value& row : rows) out.push_back(row["sk"].get<std::string>());
  return out;
}

using RecordsTest = ReadyStoreTest;

TEST_F(RecordsTest, DirectPutStoresArgumentKeysFirstAndReadsBack) {
  std::string corp = fresh_corp("rec");
  // Carries its own corp_id and sk, both different from the arguments. The arguments must win and
  // come first, while the other fields keep their order: name, then age.
  Value item = {{"name", "Ada"}, {"corp_id", "other"}, {"age", 4}, {"sk", "wrong"}};
  Value written = put_item("children", corp, "CHD-0001", item);
  Value expected = {{"corp_id", corp}, {"sk", "CHD-0001"}, {"name", "Ada"}, {"age", 4}};
  // The dumped text is compared because it also shows the order of the keys, which the returned
  // map has to keep.
  EXPECT_EQ(written.dump(), expected.dump());
  // DynamoDB keeps the attributes, not their order.
  EXPECT_EQ(unordered(raw_row("children", corp, "CHD-0001")), unordered(expected));
  EXPECT_EQ(get_item("children", corp, "CHD-0001")["name"], "Ada");
  EXPECT_EQ(item["corp_id"], "other") << "the caller's map is not changed";

  delete_item("children", corp, "CHD-0001");
  EXPECT_TRUE(get_item("children", corp, "CHD-0001").is_null());
  // The row is already gone, and deleting a missing row is not an error.
  EXPECT_NO_THROW(delete_item("children", corp, "CHD-0001"));
  // A physical name passes through to the same table.
  put_item("tby_children", corp, "CHD-0002", {{"name", "Bo"}});
  EXPECT_EQ(get_item("children", corp, "CHD-0002")["name"], "Bo");
}

TEST_F(RecordsTest, EmptyKeysAnswerAtOnceWithoutAnyCall) {
  TBY_NIMBREL_ONLY();
  // Counts all requests to the service and not one operation, so a call of any kind would show up
  // below.
  std::int64_t before = served_total(nimbrel, "dynamodb");
  EXPECT_TRUE(get_item("children", "", "CHD-0001").is_null());
  EXPECT_TRUE(get_item("children", "corp", "").is_null());
  delete_item("children", "", "x");
  delete_item("children", "corp", "");
  // An empty key answers false, just as a taken key does, so a caller cannot tell the two apart
  // from the result.
  EXPECT_FALSE(put_if_absent("children", "", "x", Value::object()));
  EXPECT_FALSE(put_if_absent("children", "corp", "", Value::object()));
  EXPECT_EQ(served_total(nimbrel, "dynamodb"), before);
}

TEST_F(RecordsTest, RecordThatIsNotAMapIsRefused) {
  // An array and a plain text stand for the values that are not maps. Both put calls refuse them
  // with the same code.
  expect_error<WrongType>([] { put_item("children", "c", "s", Value::array()); }, "invalid_record");
  expect_error<WrongType>([] { put_if_absent("children", "c", "s", "text"); }, "invalid_record");
}

TEST_F(RecordsTest, CodecRefusalOfADirectWritePassesUnchanged) {
  std::string corp = fresh_corp("codec");
  // NaN fits in a double, but a DynamoDB number cannot hold it, so the record fails while it is
  // encoded. The error must stay InvalidValue: it is the caller's data that is wrong, and
  // StoreUnavailable would suggest that trying again may help.
  Value bad = {{"score", std::numeric_limits<double>::quiet_NaN()}};
  expect_error<InvalidValue>([&] { put_item("children", corp, "CHD-1", bad); }, "invalid_number");
  expect_error<InvalidValue>([&] { put_if_absent("children", corp, "CHD-1", bad); }, "invalid_number");
  // One check after both calls is enough, since either of them would have left the row under this
  // key.
  EXPECT_TRUE(raw_row("children", corp, "CHD-1").is_null());
}

TEST_F(RecordsTest, ServiceFailuresBecomeSimUnavailable) {
  TBY_NIMBREL_ONLY();
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  std::string corp = fresh_corp("down");
  // The operation is the one the fault is planted on, so a case passes only if its call uses it. A
  // direct next_seq is one UpdateItem, but inside a transaction the same draw starts with a
  // GetItem, because there the counter is read first and written only at commit.
  const std::vector<Case> cases = {
      {"GetItem", [&] { get_item("children", corp, "a"); }},
      {"PutItem", [&] { put_item("children", corp, "a", Value::object()); }},
      {"PutItem", [&] { put_if_absent("children", corp, "a", Value::object()); }},
      {"DeleteItem", [&] { delete_item("children", corp, "a"); }},
      {"Query", [&] { query_corp("children", corp); }},
      {"Query", [&] { query_gsi("custody_links", corp, "child_id", "CHD-1"); }},
      {"UpdateItem", [&] { next_seq(corp, "CHD"); }},
      {"GetItem", [&] { atomic(corp, [&] { next_seq(corp, "CHD"); }); }},
  };
  for (const Case& c : cases) {
    nimbrel.add_fault(server_fault("dynamodb", c.operation));
    try {
      c.call();
      ADD_FAILURE() << c.operation << ": no error";
    } catch (const StoreUnavailable& e) {
      EXPECT_EQ(e.code(), "sim_unavailable") << c.operation;
      // The original service error stays attached as the cause, so the mapping to one general code
      // loses no detail.
      EXPECT_NE(e.cause(), nullptr) << c.operation;
    }
    // A fault left over from one case could otherwise strike the next case that uses the same
    // operation.
    nimbrel.clear_faults();
  }
}

TEST_F(RecordsTest, InsideATransactionReadsSeeStagedWritesWithoutCalls) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("stage");
  // Stored before the transaction opens, so the staged delete below has a real row to hide.
  put_item("children", corp, "CHD-0009", {{"name", "stored"}});
  atomic(corp, [&] {
    std::int64_t before = served_calls(nimbrel, "dynamodb", "GetItem");
    put_item("children", corp, "CHD-0001", {{"name", "Ada"}});
    Value seen = get_item("children", corp, "CHD-0001");
    EXPECT_EQ(seen["name"], "Ada");
    // Changes only the caller's copy. The next read still gives Ada, so a returned value does not
    // share state with the staged one. That read also uses the physical table name, which must
    // lead to the same staged row.
    seen["name"] = "changed";
    EXPECT_EQ(get_item("tby_children", corp, "CHD-0001")["name"], "Ada");
    delete_item("children", corp, "CHD-0009");
    // A staged delete answers null by itself. Falling through to the table would bring back the
    // stored row.
    EXPECT_TRUE(get_item("children", corp, "CHD-0009").is_null());
    // Checked before the raw_row calls, which look past the transaction into the table itself.
    EXPECT_EQ(served_calls(nimbrel, "dynamodb", "GetItem"), before);
    EXPECT_FALSE(raw_row("children", corp, "CHD-0009").is_null()) << "still stored before commit";
    EXPECT_TRUE(raw_row("children", corp, "CHD-0001").is_null()) << "nothing written before commit";
  });
  EXPECT_EQ(raw_row("children", corp, "CHD-0001")["name"], "Ada");
  EXPECT_TRUE(raw_row("children", corp, "CHD-0009").is_null());
}

// Rows read ahead in one batch answer the point reads that follow, absent
// and staged rows included; outside a transaction nothing is read.
TEST_F(RecordsTest, ReadAheadAnswersTheTransactionsPointReads) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("ahead");
  put_item("children", corp, "CHD-0001", {{"name", "Ada"}});
  put_item("rooms", corp, "ROOM-0001", {{"name", "Sun"}});
  put_item("children", corp, "CHD-0003", {{"name", "stored"}});
  const auto calls = [&](const char* op) { return served_calls(nimbrel, "dynamodb", op); };

  std::int64_t batches = calls("BatchGetItem");
  read_ahead(corp, {{"children", "CHD-0001"}});
  // Outside a transaction there is no state that could keep the rows for later reads.
  EXPECT_EQ(calls("BatchGetItem"), batches) << "no transaction, no read";

  atomic(corp, [&] {
    // Staged before the read ahead, so the batch meets a key whose stored value is already out of
    // date.
    put_item("children", corp, "CHD-0003", {{"name", "staged"}});
    batches = calls("BatchGetItem");
    const std::int64_t gets = calls("GetItem");
    // Five keys cover the cases: a stored row, a row of another table, an absent row, a staged row
    // and an empty sk. They may cost one batch request in total.
    read_ahead(corp, {{"children", "CHD-0001"}, {"rooms", "ROOM-0001"}, {"children", "CHD-0002"},
                      {"children", "CHD-0003"}, {"children", ""}});
    EXPECT_EQ(calls("BatchGetItem"), batches + 1);
    EXPECT_EQ(get_item("children", corp, "CHD-0001")["name"], "Ada");
    EXPECT_EQ(get_item("tby_rooms", corp, "ROOM-0001")["name"], "Sun");
    // The absence found by the batch is remembered too. Without that, this read would need a
    // GetItem to learn that the row does not exist.
    EXPECT_TRUE(get_item("children", corp, "CHD-0002").is_null());
    // The staged value wins over the stored one, whatever the read ahead brought in.
    EXPECT_EQ(get_item("children", corp, "CHD-0003")["name"], "staged");
    // Equal counts show that none of the four point reads above went to the service.
    EXPECT_EQ(calls("GetItem"), gets);
    read_ahead(corp, {{"children", "CHD-0001"}});
    EXPECT_EQ(calls("BatchGetItem"), batches + 1) << "a key read once is not read again";
  });
}

// The counter and audit rows named for a read ahead answer the commit's own
// reads: a first counter draw and a first audit entry make no call, and both
// go on from the stored values.
TEST_F(RecordsTest, CounterAndAuditRowsReadAheadAnswerTheCommitsReads) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("ahead-seq");
  // Leaves the ATT counter at 1 and a first audit head in the tables, so the second transaction
  // has stored values to go on from.
  atomic(corp, [&] {
    next_seq(corp, "ATT");
    append_audit(corp, "room", "R-1", "owner", "create");
  });
  const std::string head = raw_row("audit_logs", corp, "_audit_head")["head"];
  const auto reads = [&] {
    return served_calls(nimbrel, "dynamodb", "GetItem") +
           served_calls(nimbrel, "dynamodb", "BatchGetItem");
  };
  Value entry;
  atomic(corp, [&] {
    // The rows an audit append reads come from audit_keys; the ATT counter is a separate draw and
    // has to be named as well.
    std::vector<RowKey> keys = audit_keys();
    keys.push_back(counter_key("ATT"));
    read_ahead(corp, keys);
    const std::int64_t before = reads();
    // The stored 1 plus one. A draw that ignored the row read ahead would start again at 1.
    EXPECT_EQ(next_seq(corp, "ATT"), 2);
    entry = append_audit(corp, "room", "R-1", "owner", "update");
    EXPECT_EQ(reads(), before);
  });
  // The new entry links to the head that the first transaction stored, so the chain continues
  // across commits even though no read was made for it.
  EXPECT_EQ(entry["prev_hash"], head);
  EXPECT_EQ(stored_seq(corp, "ATT"), 2);
  // Nothing here draws AUD by name: each append_audit takes one value, and there were two appends.
  EXPECT_EQ(stored_seq(corp, "AUD"), 2);
}

TEST_F(RecordsTest, QueryCorpOverlaysStagedWritesInPlaceAndAppendsNewOnes) {
  std::string corp = fresh_corp("query");
  EXPECT_TRUE(query_corp("rooms", corp).empty());
  for (const char* sk : {"R-a", "R-b", "R-c"}) put_item("rooms", corp, sk, {{"v", "old"}});
  put_item("rooms", fresh_corp("other"), "R-x", {{"v", "other corp"}});
  EXPECT_EQ(sks(query_corp("rooms", corp)), (std::vector<std::string>{"R-a", "R-b", "R-c"}));

  atomic(corp, [&] {
    // Staged out of sk order on purpose: R-z comes before R-d, which shows below whether new rows
    // are sorted or appended.
    put_item("rooms", corp, "R-z", {{"v", "new"}});
    put_item("rooms", corp, "R-b", {{"v", "new"}});
    delete_item("rooms", corp, "R-a");
    put_item("rooms", corp, "R-d", {{"v", "new"}});
    put_item("children", corp, "CHD-1", {{"v", "other table"}});
    std::vector<Value> rows = query_corp("rooms", corp);
    // The stored rows are R-a, R-b and R-c. R-a is dropped, R-b is replaced where it stands, R-c
    // stays, and the new rows follow in the order they were staged, so R-z precedes R-d.
    EXPECT_EQ(sks(rows), (std::vector<std::string>{"R-b", "R-c", "R-z", "R-d"}));
    EXPECT_EQ(rows[0]["v"], "new");
    EXPECT_EQ(rows[1]["v"], "old");
  });

  std::string fresh = fresh_corp("only-staged");
  atomic(fresh, [&] {
    put_item("rooms", fresh, "R-2", Value::object());
    put_item("rooms", fresh, "R-1", Value::object());
    // With nothing stored the result is the staged rows alone, still in staging order and not by
    // sk.
    EXPECT_EQ(sks(query_corp("rooms", fresh)), (std::vector<std::string>{"R-2", "R-1"}));
  });
}

TEST_F(RecordsTest, QueryCorpReadsEveryPage) {
  std::string corp = fresh_corp("pages");
  std::string blob(20000, 'x');  // 60 rows of 20 KB pass the 1 MB page size
  for (int i = 0; i < 60; ++i) {
    // The zero padding makes text order equal to number order, so the first and last rows can be
    // named below.
    put_item("observations", corp, fmt::format("OBS-{:04d}", i), {{"note", blob}});
  }
  std::vector<Value> rows = query_corp("observations", corp);
  // An assertion and not an expectation, because front and back on an empty vector are undefined.
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows.front()["sk"], "OBS-0000");
  EXPECT_EQ(rows.back()["sk"], "OBS-0059");
}

TEST_F(RecordsTest, QueryCorpFieldCutsRowsToTheKeyAndOneField) {
  std::string corp = fresh_corp("field");
  std::string blob(20000, 'x');  // the page limit counts whole rows: two pages
  for (int i = 0; i < 60; ++i) {
    put_item("observations", corp, fmt::format("OBS-{:04d}", i),
             {{"observation_id", fmt::format("OBS-{:04d}", i)}, {"note", blob}});
  }
  // A row without the field must still be returned, with its sk alone. That makes 60 + 1 = 61
  // rows, and 9999 sorts it last.
  put_item("observations", corp, "OBS-9999", {{"note", "no id field"}});
  put_item("observations", fresh_corp("other"), "OBS-0001", {{"observation_id", "x"}});
  std::vector<Value> rows = query_corp_field("observations", corp, "observation_id");
  ASSERT_EQ(rows.size(), 61u);
  // The whole row is compared, so a corp_id or note left in it would fail the check.
  EXPECT_EQ(rows.front(), (Value{{"sk", "OBS-0000"}, {"observation_id", "OBS-0000"}}));
  EXPECT_EQ(rows.back(), (Value{{"sk", "OBS-9999"}}));
}

TEST_F(RecordsTest, AuditHeadIsHiddenFromQueriesButReadable) {
  std::string corp = fresh_corp("head");
  put_item("audit_logs", corp, "AUD-0001", {{"audit_id", "AUD-0001"}});
  put_item("audit_logs", corp, "_audit_head", {{"head", std::string(64, 'a')}});
  // The same sk in another table is an ordinary row. Only audit_logs hides it, as the two queries
  // below show.
  put_item("rooms", corp, "_audit_head", Value::object());
  EXPECT_EQ(sks(query_corp("audit_logs", corp)), (std::vector<std::string>{"AUD-0001"}));
  EXPECT_EQ(sks(query_corp("rooms", corp)), (std::vector<std::string>{"_audit_head"}));
  EXPECT_EQ(get_item("audit_logs", corp, "_audit_head")["head"], std::string(64, 'a'));
}

TEST_F(RecordsTest, QueryGsiUsesTheIndexAndDropsStagedRowsThatMovedAway) {
  std::string corp = fresh_corp("gsi");
  put_item("custody_links", corp, "CUST-1", {{"child_id", "CHD-1"}});
  put_item("custody_links", corp, "CUST-2", {{"child_id", "CHD-1"}});
  put_item("custody_links", corp, "CUST-3", {{"child_id", "CHD-2"}});
  EXPECT_EQ(sks(query_gsi("custody_links", corp, "child_id", "CHD-1")),
            (std::vector<std::string>{"CUST-1", "CUST-2"}));
  // Covers the ways a staged write can meet the index: CUST-2 leaves CHD-1, CUST-3 joins it,
  // CUST-4 is new under it, and CUST-5 has no child_id at all. CUST-1 is untouched, so 1, 3 and 4
  // remain.
  atomic(corp, [&] {
    put_item("custody_links", corp, "CUST-2", {{"child_id", "CHD-2"}});
    put_item("custody_links", corp, "CUST-3", {{"child_id", "CHD-1"}});
    put_item("custody_links", corp, "CUST-4", {{"child_id", "CHD-1"}});
    put_item("custody_links", corp, "CUST-5", Value::object());
    EXPECT_EQ(sks(query_gsi("custody_links", corp, "child_id", "CHD-1")),
              (std::vector<std::string>{"CUST-1", "CUST-3", "CUST-4"}));
  });
  // After the commit the tables alone must give the same answer that the overlay gave before it.
  EXPECT_EQ(sks(query_gsi("custody_links", corp, "child_id", "CHD-1")),
            (std::vector<std::string>{"CUST-1", "CUST-3", "CUST-4"}));
}

TEST_F(RecordsTest, QueryGsiIsOneQueryOfTheIndex) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("gsi-calls");
  put_item("custody_links", corp, "CUST-1", {{"child_id", "CHD-1"}});
  // Taken after the put, so the difference below belongs to query_gsi alone.
  std::int64_t queries = served_calls(nimbrel, "dynamodb", "Query");
  EXPECT_EQ(sks(query_gsi("custody_links", corp, "child_id", "CHD-1")),
            (std::vector<std::string>{"CUST-1"}));
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "Query"), queries + 1);
}

// Rows sharing the index key come in no promised order; the store's is sk.
TEST_F(RecordsTest, QueryGsiOrdersRowsOfOneIndexKeyBySk) {
  std::string corp = fresh_corp("gsi-order");
  for (const char* sk : {"CUST-9", "CUST-2", "CUST-5", "CUST-1", "CUST-7"}) {
    put_item("custody_links", corp, sk, {{"child_id", "CHD-1"}});
  }
  // Without this the replies might arrive in sk order anyway, and the test would pass even if
  // nothing sorted them.
  tby::testing::scramble_replies(nimbrel);
  EXPECT_EQ(sks(query_gsi("custody_links", corp, "child_id", "CHD-1")),
            (std::vector<std::string>{"CUST-1", "CUST-2", "CUST-5", "CUST-7", "CUST-9"}));
}

TEST_F(RecordsTest, QueryGsiWithoutAnIndexFiltersByTextForm) {
  std::string corp = fresh_corp("nogsi");
  // The ages mix types that share a text form. Integer 5 and text 5 both read as 5, while 0,
  // false, null, empty text and an empty array all read as empty text.
  const std::vector<std::pair<std::string, Value>> rows = {
      {"R-01", 5},   {"R-02", "5"},         {"R-03", ""},      {"R-04", nullptr},
      {"R-05", 0},   {"R-06", false},       {"R-07", "x"},     {"R-09", 5.5},
      {"R-10", true}, {"R-11", Value::array()}};
  for (const auto& [sk, v] : rows) put_item("rooms", corp, sk, {{"age", v}});
  // Has no age field at all, which counts as empty text. It is written last but is expected
  // between R-06 and R-11, by its sk.
  put_item("rooms", corp, "R-08", {{"other", 1}});

  struct Case {
    const char* name;
    Value value;
    std::vector<std::string> expected;
  };
  // The argument itself is not converted: text 5 finds R-01 and R-02, but the integer 5 finds
  // nothing, not even the row that stores an integer 5.
  const std::vector<Case> cases = {
      {"integer matches its digits", "5", {"R-01", "R-02"}},
      {"absent-like values match empty text", "", {"R-03", "R-04", "R-05", "R-06", "R-08", "R-11"}},
      {"text", "x", {"R-07"}},
      {"float by its text form", "5.5", {"R-09"}},
      {"true by its text form", "True", {"R-10"}},
      {"value that is not text matches nothing", 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sks(query_gsi("rooms", corp, "age", c.value)), c.expected) << c.name;
  }
  // An indexed table asked about another field also filters in memory.
  put_item("custody_links", corp, "CUST-1", {{"child_id", "CHD-1"}, {"role", "parent"}});
  EXPECT_EQ(sks(query_gsi("custody_links", corp, "role", "parent")),
            (std::vector<std::string>{"CUST-1"}));
}

TEST_F(RecordsTest, PutIfAbsentInBothModes) {
  std::string corp = fresh_corp("pia");
  EXPECT_TRUE(put_if_absent("children", corp, "K1", {{"v", 1}}));
  EXPECT_FALSE(put_if_absent("children", corp, "K1", {{"v", 2}}));
  // The refused second put must leave the first value in place.
  EXPECT_EQ(raw_row("children", corp, "K1")["v"], 1);

  atomic(corp, [&] {
    // Inside the transaction the answer combines table and staged state: K1 is taken because it is
    // stored, K2 is free at first and then taken by its own staged put.
    EXPECT_FALSE(put_if_absent("children", corp, "K1", {{"v", 3}}));
    EXPECT_TRUE(put_if_absent("children", corp, "K2", {{"v", 1}}));
    EXPECT_FALSE(put_if_absent("children", corp, "K2", {{"v", 2}}));
    // Staged entries are found under the physical table name, not the short one passed to the
    // calls.
    const StagedOp* op = current_tx()->staged.find({"tby_children", corp, "K2"});
    // A failed assertion returns from the lambda only; the commit and the checks after it still
    // run.
    ASSERT_NE(op, nullptr);
    // The commit turns this flag into a condition that the row does not exist, so a row written by
    // someone else in between is not overwritten.
    EXPECT_TRUE(op->if_absent);
    // A plain put replaces the staged entry and drops its condition, because it is meant to
    // overwrite.
    put_item("children", corp, "K2", {{"v", 9}});
    EXPECT_FALSE(current_tx()->staged.find({"tby_children", corp, "K2"})->if_absent);
    delete_item("children", corp, "K1");
    EXPECT_TRUE(put_if_absent("children", corp, "K1", {{"v", 4}})) << "a staged delete frees the key";
  });
  EXPECT_EQ(raw_row("children", corp, "K2")["v"], 9);
  // K1 was still in the table at commit, so a put on the condition of its absence would have
  // failed. Reaching 4 shows that the staged delete took that condition away.
  EXPECT_EQ(raw_row("children", corp, "K1")["v"], 4);
}

TEST_F(RecordsTest, NextSeqDirectAndInTransaction) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("seq");
  EXPECT_EQ(next_seq(corp, "CHD"), 1);
  EXPECT_EQ(next_seq(corp, "CHD"), 2);
  EXPECT_EQ(stored_seq(corp, "CHD"), 2);

  // Sets the counter row directly to 7, so the next draw must give 8.
  raw_put(rowshape::SEQUENCES_TABLE, {{"corp_id", corp}, {"sk", "ROOM"}, {"n", 7}});
  atomic(corp, [&] {
    std::int64_t reads = served_calls(nimbrel, "dynamodb", "GetItem");
    EXPECT_EQ(next_seq(corp, "ROOM"), 8);
    EXPECT_EQ(next_seq(corp, "ROOM"), 9);
    EXPECT_EQ(next_seq(corp, "ROOM"), 10);
    EXPECT_EQ(next_seq(corp, "NEW"), 1);
    // Four draws cost two reads: the first draw of ROOM and of NEW each read their row, and later
    // draws count on in memory.
    EXPECT_EQ(served_calls(nimbrel, "dynamodb", "GetItem") - reads, 2) << "one read per counter";
    // The table keeps 7 until the commit, which writes the last value drawn, 10, in one put.
    EXPECT_EQ(stored_seq(corp, "ROOM"), 7);
  });
  EXPECT_EQ(stored_seq(corp, "ROOM"), 10);
  EXPECT_EQ(stored_seq(corp, "NEW"), 1);

  // Values drawn by a transaction that fails are issued again.
  EXPECT_THROW(atomic(corp, [&] {
                 EXPECT_EQ(next_seq(corp, "ROOM"), 11);
                 throw std::runtime_error("body failed");
               }),
               std::runtime_error);
  // The failed body drew 11 only in memory and the stored counter stayed at 10, so 11 comes again
  // and leaves no gap.
  EXPECT_EQ(atomic(corp, [&] { return next_seq(corp, "ROOM"); }), 11);
}

TEST_F(RecordsTest, NextSeqUnderConcurrencyGivesDistinctValues) {
  std::string corp = fresh_corp("race");
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  // Sized before the threads start, and each thread appends only to its own entry, so the results
  // need no lock.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // An exception that leaves a thread ends the whole test program, so a failed draw cannot pass
    // unnoticed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half the threads draw directly, half inside transactions.
        if (t % 2 == 0) {
          got[t].push_back(next_seq(corp, "CHD"));
        } else {
          got[t].push_back(atomic(corp, [&] { return next_seq(corp, "CHD"); }));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& values : got) all.insert(values.begin(), values.end());
  // 8 threads with 15 draws each must give 120 different values. With a smallest value of 1 and a
  // largest of 120, they are exactly 1 to 120, without repeats or gaps.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(stored_seq(corp, "CHD"), kThreads * kEach);
}

TEST(FieldText, FormsUsedByTheInMemoryFilters) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {"abc", "abc"}, {7, "7"}, {-3, "-3"}, {0, ""}, {false, ""}, {nullptr, ""}, {"", ""},
      {true, "True"}, {2.5, "2.5"}, {Value::object(), ""}};
  for (const auto& [v, expected] : cases) EXPECT_EQ(detail::field_text(&v), expected) << v.dump();
  // The argument is a pointer, and a null one stands for an absent field. The null in the table
  // above is a present field that holds null. Both read as empty text.
  EXPECT_EQ(detail::field_text(nullptr), "");
}

}  // namespace
}  // namespace tby::cloudhold
