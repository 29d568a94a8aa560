// The dashboard tallies of a real tallowby on the seeded demo corp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/rowshape/rowshape.h"
#include "tests/support/api_replies.h"
#include "tests/support/footprint.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::kSeedCorp;
using testing::verdict;

// The seed's tallies, counted from its rows apart from the code. The three
// means are floats.
const std::vector<double> kSeedTallies = {
    2, 215000, 3, 1, 4, 37.75, 1, 3, 40, 72,          // 01-10
    1, 2, 3, 2, 4, 1, 1, 2, 1, 3,                     // 11-20
    2, 3, 0, 3, 1, 1, 1, 120, 2, 210,                 // 21-30
    0, 3, 0, 2, 1, 1, 2, 1, 2, 8,                     // 31-40
    2, 4, 3, 1, 1012, 2, 1, 1, 1, 0,                  // 41-50
    1, 270000, 2, 35000, 215000, 0, 35000, 11500, 250000, 1,  // 51-60
    0, 1, 1, 180.0, 1, 3, 0, 1, 2, 4,                 // 61-70
    1, 10, 4, 3, 6, 250000, 164000, 7.33, 15, 3};     // 71-80
// The same at 2026-01-11T08:00:00Z, over the rows created by then.
const std::vector<double> kEarlierTallies = {
    1, 90000, 2, 0, 4, 37.75, 1, 2, 28, 72,           // 01-10
    0, 2, 2, 1, 3, 0, 1, 1, 1, 2,                     // 11-20
    1, 2, 0, 2, 1, 1, 0, 120, 1, 90,                  // 21-30
    0, 2, 0, 1, 0, 0, 1, 1, 1, 2,                     // 31-40
    2, 3, 2, 1, 1012, 1, 0, 0, 0, 0,                  // 41-50
    0, 120000, 1, 10000, 90000, 0, 10000, 5000, 110000, 0,  // 51-60
    0, 0, 0, -20.0, 0, 2, 0, 1, 1, 3,                 // 61-70
    1, 10, 4, 2, 4, 100000, 60000, 8.0, 15, 2};       // 71-80

std::string tally_id(int n) { return (n < 10 ? "TAL-0" : "TAL-") + std::to_string(n); }

bool is_mean(int n) { return n == 6 || n == 64 || n == 78; }

class TalliesApiTest : public testing::SeededApiTest {
 protected:
  Value tallies(const std::string& query = "", const std::string& role = "owner",
                const std::string& corp = std::string(kSeedCorp)) {
    const ApiReply reply = get("/api/tallies" + query, role, corp);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  testing::Nimbrel& nimbrel = testing::Nimbrel::shared();
};

void expect_tallies(const Value& got, const std::vector<double>& expected) {
  ASSERT_EQ(got.size(), 80u);
  int n = 0;
  for (const auto& [key, value] : got.items()) {
    ++n;
    SCOPED_TRACE(key);
    EXPECT_EQ(key, tally_id(n));
    EXPECT_EQ(value.get<double>(), expected[n - 1]);
    EXPECT_EQ(value.is_number_float(), is_mean(n));
  }
}

TEST_F(TalliesApiTest, TheSeedsTallies) {
  const Value got = tallies();
  expect_tallies(got, kSeedTallies);
  EXPECT_EQ(got, tallies("", "viewer"));
}

TEST_F(TalliesApiTest, AtAnEarlierStamp) {
  expect_tallies(tallies("?as_of=2026-01-11T08:00:00Z"), kEarlierTallies);
  // Before every record: integer zeros throughout.
  const Value before_all = tallies("?as_of=2000-01-01T00:00:00Z");
  for (const auto& [key, value] : before_all.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(value.is_number_integer());
    EXPECT_EQ(value, 0);
  }
}

TEST_F(TalliesApiTest, AWriteIsCountedAndAnEmptyCorpIsZero) {
  const ApiReply sent = post("/api/messages",
                             {{"child_id", "CHD-0001"}, {"household_id", "HH-0001"},
                              {"sender_kind", "staff"}, {"sender_id", "STF-0002"}, {"body", "Hi"}},
                             "teacher");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(tallies()["TAL-69"], 3);

  const Value empty = tallies("", "viewer", "beta-corp");
  ASSERT_EQ(empty.size(), 80u);
  for (const auto& [key, value] : empty.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(value.is_number_integer());
    EXPECT_EQ(value, 0);
  }
}

TEST_F(TalliesApiTest, RefusalsReadAndWriteNothing) {
  const std::int64_t queries = testing::served_calls(nimbrel, "dynamodb", "Query");
  EXPECT_EQ(verdict(get("/api/tallies?as_of=yesterday")), "400 invalid_as_of");
  EXPECT_EQ(testing::served_calls(nimbrel, "dynamodb", "Query"), queries);

  struct Case {
    const char* name;
    Value capacity;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a decimal fraction", "12.5", "400 invalid_tally_value"},
      {"a word", "twelve", "400 invalid_tally_value"},
      {"beyond 64 bits", "9223372036854775808", "400 invalid_tally_value"},
      {"a list", Value::array({12}), "400 invalid_request"},
      {"digits between blanks", " 12 ", "200"},
  };
  const Value room = store.row("rooms", kSeedCorp, "ROOM-0001");
  const testing::Footprint before =
      testing::footprint(store, kSeedCorp, {"rooms", "messages"}, {"AUD", "MSG"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value bad = room;
    bad["licensed_capacity"] = c.capacity;
    store.put("rooms", bad);
    EXPECT_EQ(verdict(get("/api/tallies")), c.expected);
  }
  store.put("rooms", room);
  EXPECT_EQ(testing::footprint(store, kSeedCorp, {"rooms", "messages"}, {"AUD", "MSG"}), before);
  EXPECT_EQ(verdict(get("/api/tallies", "portal")), "403 invalid_role");
}

}  // namespace
}  // namespace tby
