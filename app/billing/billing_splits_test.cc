#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/billing/billing_internal.h"
#include "app/billing/billing_test_support.h"

namespace tby::billing {
namespace {

using detail::Split;
using testing_support::outcome;

const std::vector<std::string> kPayers = {"GUARD-0001", "GUARD-0002", "GUARD-0003"};

Value entry(const Value& guardian, const Value& percent) {
  return Value{{"guardian_id", guardian}, {"percent", percent}};
}

// n entries "GUARD-000k" at `percent` each.
Value entries(int n, int percent) {
  Value list = Value::array();
  for (int i = 1; i <= n; ++i)
    list.push_back(entry(
        "GUARD-" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i), percent));
  return list;
}

std::string splits_outcome(const Value& splits, const std::vector<std::string>& payers) {
  return outcome([&] { detail::validate_splits(splits, payers); });
}

TEST(PayerSplits, RefusalsInCheckOrder) {
  std::vector<std::string> ten_payers;
  for (int i = 1; i <= 10; ++i)
    ten_payers.push_back(entries(10, 10)[i - 1]["guardian_id"].get<std::string>());
  const std::string padded_401 =
      R"([{"guardian_id":"GUARD-0001","percent":100}])" + std::string(401 - 44, ' ');
  const std::string padded_400 =
      R"([{"guardian_id":"GUARD-0001","percent":100}])" + std::string(400 - 44, ' ');
  struct Case {
    const char* name;
    Value splits;
    std::vector<std::string> payers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no splits, no payer", nullptr, {}, "value:guardian_not_payer"},
      {"blank text, no payer", "  ", {}, "value:guardian_not_payer"},
      {"text of 401 characters", padded_401, kPayers, "value:invalid_split_allocation"},
      {"text of 400 characters parses", padded_400, kPayers, "ok"},
      {"not json", "[{", kPayers, "value:invalid_split_allocation"},
      {"byte-order mark before the json",
       "\xEF\xBB\xBF" R"([{"guardian_id":"GUARD-0001","percent":100}])", kPayers,
       "value:invalid_split_allocation"},
      {"percent NaN", R"([{"guardian_id":"GUARD-0001","percent":NaN}])", kPayers,
       "value:invalid_split_allocation"},
      {"empty list", Value::array(), kPayers, "value:invalid_split_allocation"},
      {"empty list as text", "[]", kPayers, "value:invalid_split_allocation"},
      {"a map", entry("GUARD-0001", 100), kPayers, "value:invalid_split_allocation"},
      {"a number", 100, kPayers, "value:invalid_split_allocation"},
      {"entry not a map", Value::array({"GUARD-0001"}), kPayers, "value:invalid_split_allocation"},
      {"percent text", Value::array({entry("GUARD-0001", "100")}), kPayers,
       "value:invalid_split_allocation"},
      {"percent float", Value::array({entry("GUARD-0001", 100.0)}), kPayers,
       "value:invalid_split_allocation"},
      {"percent 1e2 text", R"([{"guardian_id":"GUARD-0001","percent":1e2}])", kPayers,
       "value:invalid_split_allocation"},
      {"percent true", Value::array({entry("GUARD-0001", true)}), kPayers,
       "value:invalid_split_allocation"},
      {"percent 0", Value::array({entry("GUARD-0001", 0), entry("GUARD-0002", 100)}), kPayers,
       "value:invalid_split_allocation"},
      {"percent 101", Value::array({entry("GUARD-0001", 101)}), kPayers,
       "value:invalid_split_allocation"},
      {"percent past 64 bits", R"([{"guardian_id":"GUARD-0001","percent":18446744073709551617}])",
       kPayers, "value:invalid_split_allocation"},
      {"percent missing", Value::array({Value{{"guardian_id", "GUARD-0001"}}}), kPayers,
       "value:invalid_split_allocation"},
      {"guardian empty", Value::array({entry("", 100)}), kPayers, "value:invalid_split_allocation"},
      {"guardian number", Value::array({entry(7, 100)}), kPayers, "value:invalid_split_allocation"},
      {"same guardian twice", Value::array({entry("GUARD-0001", 50), entry("GUARD-0001", 50)}),
       kPayers, "value:invalid_split_allocation"},
      {"ten entries, 421 characters", entries(10, 10), ten_payers,
       "value:invalid_split_allocation"},
      {"60 + 30", Value::array({entry("GUARD-0001", 60), entry("GUARD-0002", 30)}), kPayers,
       "value:invalid_split_allocation"},
      {"non-payer at 90", Value::array({entry("GUARD-0009", 90)}), kPayers,
       "value:invalid_split_allocation"},
      {"non-payer at 100", Value::array({entry("GUARD-0009", 100)}), kPayers,
       "value:guardian_not_payer"},
      {"payer split 50/50", Value::array({entry("GUARD-0002", 50), entry("GUARD-0001", 50)}),
       kPayers, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splits_outcome(c.splits, c.payers), c.expected);
  }
}

TEST(PayerSplits, CompactLengthCountsEscapes) {
  EXPECT_EQ(detail::compact_length(entries(1, 100)), 44u);
  EXPECT_EQ(detail::compact_length(entries(2, 50)), 44u + 41u);  // "50" has two digits, 100 three
  Value nine = entries(9, 11);
  nine[8]["percent"] = 12;
  EXPECT_EQ(detail::compact_length(nine), 44u - 1u + 8u * 42u);  // 379
  EXPECT_EQ(detail::compact_length(entries(10, 10)), 421u);
  // A non-ASCII id is escaped as \u00e9 (6 characters for one), an astral
  // one as a surrogate pair (12 characters).
  EXPECT_EQ(detail::compact_length(Value::array({entry("G\u00e9", 100)})),
            detail::compact_length(Value::array({entry("GX", 100)})) + 5u);
  EXPECT_EQ(detail::compact_length(Value::array({entry("G\U0001F600", 100)})),
            detail::compact_length(Value::array({entry("GX", 100)})) + 11u);
}

TEST(PayerSplits, NineEntriesPassAndNonAsciiIdsAreKeptAsGiven) {
  Value nine = entries(9, 11);
  nine[8]["percent"] = 12;
  std::vector<std::string> payers;
  for (const Value& e : nine) payers.push_back(e["guardian_id"].get<std::string>());
  EXPECT_EQ(splits_outcome(nine, payers), "ok");

  const std::vector<std::string> odd = {"G\u00e9-1", "G\U0001F600-2"};
  const detail::SplitList list = detail::validate_splits(
      R"([{"guardian_id":"G\u00e9-1","percent":40,"note":"x"},{"percent":60,"guardian_id":"G\ud83d\ude00-2"}])",
      odd);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].guardian_id, "G\u00e9-1");
  EXPECT_EQ(list.entries[1].guardian_id, "G\U0001F600-2");
  EXPECT_EQ(detail::splits_value(list),
            Value::array({entry("G\u00e9-1", 40), entry("G\U0001F600-2", 60)}));
}

TEST(PayerSplits, DefaultAndRepeatedKeys) {
  const detail::SplitList def = detail::validate_splits("", {"GUARD-0002", "GUARD-0003"});
  EXPECT_EQ(detail::splits_value(def), Value::array({entry("GUARD-0002", 100)}));
  // A repeated key keeps its last value.
  const detail::SplitList last = detail::validate_splits(
      R"([{"guardian_id":"GUARD-0001","percent":10,"percent":100}])", kPayers);
  EXPECT_EQ(last.entries.at(0).percent, 100);
}

TEST(LargestRemainder, Examples) {
  struct Case {
    const char* name;
    std::int64_t gross;
    std::vector<Split> splits;
    std::map<std::string, std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"1001 at 33/33/34",
       1001,
       {{"GUARD-0001", 33}, {"GUARD-0002", 33}, {"GUARD-0003", 34}},
       {{"GUARD-0001", 330}, {"GUARD-0002", 330}, {"GUARD-0003", 341}}},
      {"2 at 33/34/33",
       2,
       {{"GUARD-0003", 33}, {"GUARD-0002", 34}, {"GUARD-0001", 33}},
       {{"GUARD-0001", 1}, {"GUARD-0002", 1}, {"GUARD-0003", 0}}},
      {"1 at 50/50",
       1,
       {{"GUARD-0002", 50}, {"GUARD-0001", 50}},
       {{"GUARD-0001", 1}, {"GUARD-0002", 0}}},
      {"0 at 100", 0, {{"GUARD-0001", 100}}, {{"GUARD-0001", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::allocate_largest_remainder(c.gross, c.splits), c.expected);
  }
  EXPECT_EQ(outcome([] {
              detail::allocate_largest_remainder(100, {{"GUARD-0001", 60}});
            }),
            "value:invalid_split_allocation");
  EXPECT_EQ(outcome([] {
              detail::allocate_largest_remainder(std::numeric_limits<std::int64_t>::max(),
                                                 {{"GUARD-0001", 100}});
            }),
            "value:invalid_number");
}

// Over random totals and splits summing to 100: the shares add up to the
// total and each is its floor or one cent above it.
TEST(LargestRemainder, SharesSumAndStayWithinACentOfTheirFloor) {
  std::mt19937_64 rng(20260105);
  for (int round = 0; round < 2000; ++round) {
    const std::int64_t gross = std::uniform_int_distribution<std::int64_t>(0, 10000000)(rng);
    const int n = std::uniform_int_distribution<int>(1, 8)(rng);
    std::vector<Split> splits;
    int left = 100;
    for (int i = 0; i < n; ++i) {
      const int percent =
          i == n - 1 ? left : std::uniform_int_distribution<int>(1, left - (n - 1 - i))(rng);
      left -= percent;
      splits.push_back({"G-" + std::to_string(std::uniform_int_distribution<int>(0, 99999)(rng)) +
                            "-" + std::to_string(i),
                        percent});
    }
    const auto shares = detail::allocate_largest_remainder(gross, splits);
    std::int64_t sum = 0;
    for (const Split& s : splits) {
      const std::int64_t floor = gross * s.percent / 100;
      const std::int64_t got = shares.at(s.guardian_id);
      EXPECT_TRUE(got == floor || got == floor + 1) << gross << " " << s.percent;
      sum += got;
    }
    ASSERT_EQ(sum, gross) << "round " << round;
  }
}

class PayersTest : public testing_support::BillingStoreTest {};

TEST_F(PayersTest, CourtOrderBlocksWhateverItsExpiryAndPayersComeOnceInOrder) {
  put_custody("CUST-0001", "CHD-0001", "GUARD-0003", true);
  put_custody("CUST-0002", "CHD-0001", "GUARD-0002", true, "parent_requested");
  put_custody("CUST-0003", "CHD-0001", "GUARD-0002", true);
  put_custody("CUST-0004", "CHD-0001", "GUARD-0004", true);
  put_custody("CUST-0005", "CHD-0001", "GUARD-0004", false, "court_order");
  put_custody("CUST-0006", "CHD-0001", "GUARD-0005", false);
  put_custody("CUST-0007", "CHD-0002", "GUARD-0001", true);
  EXPECT_EQ(detail::payer_guardian_ids(testing_support::kCorp, "CHD-0001"),
            (std::vector<std::string>{"GUARD-0002", "GUARD-0003"}));
  EXPECT_TRUE(detail::payer_guardian_ids(testing_support::kCorp, "CHD-0009").empty());
}

}  // namespace
}  // namespace tby::billing
