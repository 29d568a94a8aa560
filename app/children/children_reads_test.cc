#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/children/children_test_support.h"

namespace tby::children {
namespace {

using testing_support::ChildrenStoreTest;
using testing_support::outcome;

class ReadsTest : public ChildrenStoreTest {
 protected:
  // Four children: CHD-0001 Omega (2025-01-01), CHD-0002 Megan (2025-06-01),
  // CHD-0003 Smith (2025-06-01, legal hold), and CHD-0004 Bare (2025-03-01),
  // stored without erasure_status or legal_hold by another writer.
  void SetUp() override {
    ChildrenStoreTest::SetUp();
    register_one("alpha-corp", "Alpha", "Omega", "2024-03-05",
                 {.medical_notes = "asthma", .as_of = "2025-01-01T00:00:00Z"});
    register_one("alpha-corp", "Bea", "Megan", "2024-05-01", {.as_of = "2025-06-01T00:00:00Z"});
    register_one("alpha-corp", "Cy", "Smith", "2024-05-01", {.as_of = "2025-06-01T00:00:00Z"});
    set_child_legal_hold("alpha-corp", "CHD-0003", true);
    Value bare = raw_row("children", "alpha-corp", "CHD-0003");
    bare.erase("erasure_status");
    bare.erase("legal_hold");
    bare["sk"] = bare["child_id"] = "CHD-0004";
    bare["created_at"] = bare["updated_at"] = "2025-03-01T00:00:00.000000Z";
    const std::vector<std::pair<std::string, std::string>> sealed = {
        {"first_name", "Dee"}, {"last_name", "Bare"}, {"dob", "2024-01-01"}};
    for (const auto& [field, plain] : sealed) {
      bare[field] = cloudhold::encrypt_pii(plain, field_aad("alpha-corp", "CHD-0004", field));
    }
    raw_put("children", bare);
  }

  std::vector<std::string> ids(const ListOptions& opts) {
    std::vector<std::string> out;
    for (const Value& v : list_children("alpha-corp", opts)) out.push_back(v["child_id"]);
    return out;
  }
};

TEST_F(ReadsTest, GetChildAtPointsInTime) {
  struct Case {
    const char* name;
    ReadOptions opts;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"now", {}, true},
      {"as_of at creation", {.as_of = "2025-01-01T00:00:00Z"}, true},
      {"as_of before creation", {.as_of = "2024-12-31T23:59:59.999999Z"}, false},
      {"as_known_at before creation", {.as_known_at = "2024-12-01T00:00:00Z"}, false},
      {"earlier as_known_at wins", {.as_of = "2026-01-01T00:00:00Z", .as_known_at = "2024-12-01T00:00:00Z"},
       false},
      {"earlier as_of wins", {.as_of = "2024-12-01T00:00:00Z", .as_known_at = "2026-01-01T00:00:00Z"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value view = get_child("alpha-corp", "CHD-0001", c.opts);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view.empty(), !c.visible);
    if (c.visible) {
      EXPECT_EQ(view["last_name"], "Omega");
    }
  }
  EXPECT_EQ(get_child("alpha-corp", "CHD-0999"), Value::object());
  EXPECT_EQ(get_child("beta-corp", "CHD-0001"), Value::object()) << "another corp's child";
}

TEST_F(ReadsTest, AgesAreTakenAtTheAsOf) {
  const Value now = get_child("alpha-corp", "CHD-0001");
  const Value year_ago =
      get_child("alpha-corp", "CHD-0001",
                {.as_of = rowshape::add_days(rowshape::utc_now().substr(0, 10), -365) + "T12:00:00Z"});
  ASSERT_FALSE(year_ago.empty());
  const std::int64_t diff = now["age_months"].get<std::int64_t>() - year_ago["age_months"].get<std::int64_t>();
  EXPECT_TRUE(diff == 12 || diff == 11) << diff;
  EXPECT_EQ(get_child("alpha-corp", "CHD-0001", {.as_of = "2025-03-05T00:00:00Z"})["age_months"], 12);
  EXPECT_EQ(get_child("alpha-corp", "CHD-0001", {.as_of = "2025-03-04T23:59:59Z"})["age_months"], 11);
}

TEST_F(ReadsTest, ReadErrors) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"get: corp", [] { get_child("nope", "CHD-0001"); }, "permission:missing_corp"},
      {"get: role", [] { get_child("alpha-corp", "CHD-0001", {.actor_role = "admin"}); },
       "permission:invalid_role"},
      {"get: as_of", [] { get_child("alpha-corp", "CHD-0001", {.as_of = "2025-13-01T00:00:00Z"}); },
       "value:invalid_as_of"},
      {"get: as_known_at", [] { get_child("alpha-corp", "CHD-0999", {.as_known_at = " "}); },
       "value:invalid_as_of"},
      {"list: corp", [] { list_children(""); }, "permission:missing_corp"},
      {"list: role", [] { list_children("alpha-corp", {.actor_role = ""}); },
       "permission:missing_role"},
      {"list: limit 0", [] { list_children("alpha-corp", {.limit = 0}); }, "value:invalid_limit"},
      {"list: limit 501", [] { list_children("alpha-corp", {.limit = 501}); }, "value:invalid_limit"},
      {"list: offset -1", [] { list_children("alpha-corp", {.offset = -1}); },
       "value:invalid_offset"},
      {"list: as_of", [] { list_children("alpha-corp", {.as_of = "yesterday"}); },
       "value:invalid_as_of"},
      {"list: as_known_at", [] { list_children("alpha-corp", {.as_known_at = "x"}); },
       "value:invalid_as_of"},
      {"list: legal_hold text", [] { list_children("alpha-corp", {.legal_hold = "true"}); },
       "value:invalid_child"},
      {"list: legal_hold number", [] { list_children("alpha-corp", {.legal_hold = 1}); },
       "value:invalid_child"},
      // Each check before the next one.
      {"get: corp before role", [] { get_child("nope", "CHD-0001", {.actor_role = "admin"}); },
       "permission:missing_corp"},
      {"get: role before stamps",
       [] { get_child("alpha-corp", "CHD-0001", {.actor_role = "admin", .as_of = "x"}); },
       "permission:invalid_role"},
      {"list: role before limit", [] { list_children("alpha-corp", {.limit = 0, .actor_role = ""}); },
       "permission:missing_role"},
      {"list: limit before offset", [] { list_children("alpha-corp", {.limit = 0, .offset = -1}); },
       "value:invalid_limit"},
      {"list: offset before as_of",
       [] { list_children("alpha-corp", {.offset = -1, .as_of = "x"}); }, "value:invalid_offset"},
      {"list: as_of before a blank filter",
       [] { list_children("alpha-corp", {.last_name = " ", .as_of = "x"}); },
       "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call), c.expected);
  }
}

TEST_F(ReadsTest, ListFiltersOrderAndPages) {
  struct Case {
    const char* name;
    ListOptions opts;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"newest first, id descending on a tie", {}, {"CHD-0003", "CHD-0002", "CHD-0004", "CHD-0001"}},
      {"substring of the opened name in any case", {.last_name = "MEG"}, {"CHD-0002", "CHD-0001"}},
      {"name filter trimmed", {.last_name = "  smi "}, {"CHD-0003"}},
      {"blank name filter", {.last_name = "   "}, {}},
      {"blank status filter", {.erasure_status = "\t"}, {}},
      // A blank filter ends the list before as_known_at and legal_hold are read.
      {"blank filter before as_known_at", {.last_name = " ", .as_known_at = "x"}, {}},
      {"blank filter before legal_hold", {.erasure_status = " ", .legal_hold = "yes"}, {}},
      {"missing status counts as active", {.erasure_status = "active"},
       {"CHD-0003", "CHD-0002", "CHD-0004", "CHD-0001"}},
      {"status is exact", {.erasure_status = "Active"}, {}},
      {"held", {.legal_hold = true}, {"CHD-0003"}},
      {"missing hold counts as false", {.legal_hold = false}, {"CHD-0002", "CHD-0004", "CHD-0001"}},
      {"visible at as_of", {.as_of = "2025-05-01T00:00:00Z"}, {"CHD-0004", "CHD-0001"}},
      {"visible at as_known_at", {.as_known_at = "2025-02-01T00:00:00Z"}, {"CHD-0001"}},
      {"page", {.limit = 2, .offset = 1}, {"CHD-0002", "CHD-0004"}},
      {"offset past the end", {.offset = 9}, {}},
      {"no limit from the offset", {.limit = nullptr, .offset = 2}, {"CHD-0004", "CHD-0001"}},
      {"limit as digit text", {.limit = "1"}, {"CHD-0003"}},
      {"filters together", {.last_name = "e", .legal_hold = false, .as_of = "2025-07-01T00:00:00Z"},
       {"CHD-0002", "CHD-0004", "CHD-0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.opts), c.expected);
  }
}

TEST_F(ReadsTest, ListViewsAreMaskedAndShreddedChildrenStay) {
  Value row = raw_row("children", "alpha-corp", "CHD-0002");
  row["erasure_status"] = "crypto_shredded";
  raw_put("children", row);
  const std::vector<Value> views =
      list_children("alpha-corp", {.erasure_status = "crypto_shredded", .actor_role = "viewer"});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["last_name"], "Megan");
  EXPECT_EQ(get_child("alpha-corp", "CHD-0002")["erasure_status"], "crypto_shredded");
  const std::vector<Value> masked = list_children("alpha-corp", {.last_name = "omega",
                                                                  .actor_role = "viewer"});
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0]["medical_notes"], "***");
  EXPECT_EQ(list_children("alpha-corp", {.last_name = "omega", .actor_role = "nurse"})
                .at(0)["medical_notes"],
            "asthma");
}

TEST_F(ReadsTest, AFieldThatDoesNotOpenFailsTheRead) {
  Value row = raw_row("children", "alpha-corp", "CHD-0002");
  // A sealed field moved from another child does not open under this id.
  row["last_name"] = raw_row("children", "alpha-corp", "CHD-0001")["last_name"];
  raw_put("children", row);
  EXPECT_EQ(outcome([] { get_child("alpha-corp", "CHD-0002"); }), "value:decryption_failed");
  EXPECT_EQ(outcome([] { list_children("alpha-corp"); }), "value:decryption_failed");
  // Filtered out before the views are built, it does no harm.
  EXPECT_EQ(list_children("alpha-corp", {.legal_hold = true}).size(), 1u);
}

TEST_F(ReadsTest, RawRecordIsTheStoredOne) {
  const Value raw = get_child_raw("alpha-corp", "CHD-0001");
  EXPECT_EQ(tby::testing::unordered(raw),
            tby::testing::unordered(raw_row("children", "alpha-corp", "CHD-0001")));
  EXPECT_EQ(raw["corp_id"], "alpha-corp");
  EXPECT_EQ(raw["sk"], "CHD-0001");
  EXPECT_TRUE(raw["dob"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_EQ(open_child_field("alpha-corp", raw, "dob"), "2024-03-05");
  EXPECT_EQ(raw["dedupe_hash"], dedupe_token("alpha-corp", "alpha", "OMEGA", "2024-03-05"));
  EXPECT_TRUE(get_child_raw("alpha-corp", "CHD-0999").is_null());
  EXPECT_TRUE(get_child_raw("not-a-corp", "CHD-0001").is_null()) << "no corp check";
  // Inside a transaction it sees the staged record.
  cloudhold::atomic("alpha-corp", [] {
    Value staged = get_child_raw("alpha-corp", "CHD-0001");
    staged["primary_language"] = "nl";
    cloudhold::put_item("children", "alpha-corp", "CHD-0001", staged);
    EXPECT_EQ(get_child_raw("alpha-corp", "CHD-0001")["primary_language"], "nl");
  });
}

}  // namespace
}  // namespace tby::children
