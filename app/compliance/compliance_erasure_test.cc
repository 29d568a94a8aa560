/*
 * These tests drive request_erasure and list_erasure_requests against a fresh store and then read
 * the stored rows, audit entries, events and footprint directly, so a result that looks right but
 * leaves the wrong trace still fails. A request passes through value checks, the child and
 * guardian lookups, the custody check and the replay check before it writes a record and restricts
 * the child. Later calls for the same child get the open record back. The table-driven tests keep
 * a refusal's error code and its lack of writes together, because callers depend on both.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"

namespace tby::compliance {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::outcome;

class ErasureRequestTest : public testing_support::ComplianceStoreTest {};

// The replay is keyed on the child alone, so neither the guardian nor the reason of a later call
// changes what comes back.
TEST_F(ErasureRequestTest, ARequestRestrictsTheChildAndIsReplayedWhileOpen) {
  put_family("CHD-10000", "GUARD-0001");
  put_guardian("GUARD-0002");
  // The second guardian needs legal custody of their own, or the replay below would be refused for
  // authority before the open request is found.
  put_custody("CUST-0002", "CHD-10000", "GUARD-0002", true);
  const Value made = request_erasure(kCorp, "CHD-10000", "GUARD-0001", "Moving abroad",
                                     {.as_of = "2026-02-01T00:00:00Z", .actor_role = "director"});
  EXPECT_EQ(keys_of(made), std::vector<std::string>(rowshape::kErasureRequestFields.begin(),
                                                    rowshape::kErasureRequestFields.end()));
  EXPECT_EQ(made["erasure_id"], "ERAS-0001");
  EXPECT_EQ(made["subject_ref"], "SUBJ-CHD-10000");
  EXPECT_EQ(made["status"], "pending_review");
  EXPECT_EQ(made["hold_reasons"], Value::array());
  const Value child = raw_row("children", kCorp, "CHD-10000");
  EXPECT_EQ(child["erasure_status"], "restricted");
  // Child and request carry one moment, since both are stamped by the same operation.
  EXPECT_EQ(child["updated_at"], made["created_at"]);
  // The audit details name just the child; the free-text reason stays out of them.
  EXPECT_EQ(audit_entries(kCorp).back()["details"], "{\"child_id\": \"CHD-10000\"}");
  EXPECT_EQ(event_count("erasure.request"), 1u);

  // Another guardian and reason, pending or blocked: the first request back.
  const tby::testing::Footprint before = footprint();
  EXPECT_EQ(request_erasure(kCorp, "CHD-10000", "GUARD-0002", "Other reason"), made);
  Value blocked = raw_row("erasure_requests", kCorp, "ERAS-0001");
  blocked["status"] = "blocked_retention";
  raw_put("erasure_requests", blocked);
  EXPECT_EQ(request_erasure(kCorp, "CHD-10000", "GUARD-0001", "Again")["status"],
            "blocked_retention");
  // The footprint was taken before the raw_put, so this holds only because overwriting an existing
  // row does not count in it; a new record, audit entry or event from a replay is what it guards
  // against.
  EXPECT_EQ(footprint(), before);
}

TEST_F(ErasureRequestTest, CustodyAuthority) {
  struct Link {
    const char* guardian;
    bool legal;
    const char* restriction;
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::string expected;
  };
  // A guardian needs a link of their own with legal custody, and a court order on any of their
  // links to the child takes the authority away. In the fourth case the first link alone would be
  // enough, but the court order on the second one wins.
  const std::vector<Case> cases = {
      {"legal custody", {{"GUARD-0001", true, "none"}}, "ok"},
      {"parent-requested restriction keeps it", {{"GUARD-0001", true, "parent_requested"}}, "ok"},
      {"no legal custody", {{"GUARD-0001", false, "none"}},
       "value:custody_authority_required"},
      {"a court order on another link", {{"GUARD-0001", true, "none"}, {"GUARD-0001", false, "court_order"}},
       "value:custody_authority_required"},
      {"only another guardian's link", {{"GUARD-0002", true, "none"}},
       "value:custody_authority_required"},
      {"no link", {}, "value:custody_authority_required"},
  };
  put_guardian("GUARD-0001");
  put_guardian("GUARD-0002");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own child, so links and open requests from one case cannot decide
    // another.
    const std::string child = "CHD-000" + std::to_string(++n);
    put_child(child);
    int k = 0;
    for (const Link& l : c.links) {
      // The number keeps link ids apart across cases: the fourth case makes CUST-41 and CUST-42.
      put_custody("CUST-" + std::to_string(n * 10 + ++k), child, l.guardian, l.legal,
                  l.restriction);
    }
    EXPECT_EQ(outcome([&] { request_erasure(kCorp, child, "GUARD-0001", "Please erase"); }),
              c.expected);
    // A refused request must leave the child unrestricted, not just return an error.
    EXPECT_EQ(raw_row("children", kCorp, child)["erasure_status"],
              c.expected == "ok" ? "restricted" : "active");
  }
  // Authority is checked before the replay: an open request does not let a
  // guardian without it through.
  EXPECT_EQ(outcome([&] { request_erasure(kCorp, "CHD-0001", "GUARD-0002", "Me too"); }),
            "value:custody_authority_required");
}

TEST_F(ErasureRequestTest, RefusalsWriteNothingInTheirOrder) {
  put_family("CHD-0001", "GUARD-0001");
  put_child("CHD-0002", Value{{"erasure_status", "crypto_shredded"}});
  // With legal custody in place, the erased status is the one thing left that can refuse a request
  // for CHD-0002.
  put_custody("CUST-0009", "CHD-0002", "GUARD-0001", true);
  const tby::testing::Footprint before = footprint();
  struct Case {
    const char* name;
    Value child, guardian, reason;
    WriteOptions opts;
    std::string expected;
  };
  // Rows with two bad inputs fix the order of the checks: as_known_at comes before the ids, and
  // the ids and reason come before as_of. The line feed row makes sure the whole id is matched,
  // not just the part before a trailing newline. A one-character reason is refused, while "ok"
  // gets past the value checks in the later rows, so two characters are the minimum.
  const std::vector<Case> cases = {
      {"as_known_at before the child id", "CHD-1", "GUARD-0001", "ok", {.as_known_at = "x"},
       "value:invalid_as_of"},
      {"child id three digits", "CHD-001", "GUARD-0001", "ok", {}, "value:invalid_erasure"},
      {"child id line feed", "CHD-0001\n", "GUARD-0001", "ok", {}, "value:invalid_erasure"},
      {"child id a number", 1, "GUARD-0001", "ok", {}, "value:invalid_erasure"},
      {"guardian id", "CHD-0001", "GUARD-01", "ok", {}, "value:invalid_erasure"},
      {"reason 1", "CHD-0001", "GUARD-0001", "x", {}, "value:invalid_erasure"},
      {"reason 241", "CHD-0001", "GUARD-0001", std::string(241, 'r'), {}, "value:invalid_erasure"},
      {"the values before as_of", "CHD-0001", "GUARD-0001", "x", {.as_of = "bad"},
       "value:invalid_erasure"},
      {"as_of", "CHD-0001", "GUARD-0001", "ok", {.as_of = "bad"}, "value:invalid_as_of"},
      {"no child", "CHD-0009", "GUARD-0001", "ok", {}, "not_found:child_not_found"},
      {"erased child", "CHD-0002", "GUARD-0001", "ok", {}, "value:child_erased"},
      {"no guardian", "CHD-0001", "GUARD-0009", "ok", {}, "not_found:guardian_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { request_erasure(kCorp, c.child, c.guardian, c.reason, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(raw_row("children", kCorp, "CHD-0001")["erasure_status"], "active");
  // The longest accepted reason is 240 characters. This call writes, so it has to come after the
  // footprint comparison.
  EXPECT_EQ(outcome([&] { request_erasure(kCorp, "CHD-0001", "GUARD-0001", std::string(240, 'r')); }),
            "ok");
}

TEST_F(ErasureRequestTest, TwoRequestsForOneChildMakeOneRecord) {
  put_family("CHD-0001", "GUARD-0001");
  std::vector<std::thread> threads;
  // The slots are sized up front, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> ids(4);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      ids[i] = request_erasure(kCorp, "CHD-0001", "GUARD-0001", "Erase")["erasure_id"];
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, "ERAS-0001");
  EXPECT_EQ(rows_of("erasure_requests", kCorp).size(), 1u);
  // The calls that lose the race must not use up an id either: the sequence stands at 1, not 4.
  EXPECT_EQ(stored_seq(kCorp, "ERAS"), 1);
  EXPECT_EQ(audit_entries(kCorp).size(), 1u);
}

TEST_F(ErasureRequestTest, TheListFiltersAndSortsNewestFirst) {
  for (const char* child : {"CHD-0001", "CHD-0002", "CHD-0003"}) {
    put_child(child);
    put_guardian("GUARD-0001");
    // Skipping four characters of the child id leaves its digits, so CHD-0002 gets CUST-0002.
    put_custody(std::string("CUST-") + (child + 4), child, "GUARD-0001", true);
  }
  request_erasure(kCorp, "CHD-0001", "GUARD-0001", "One", {.as_of = "2026-01-01T00:00:00Z"});
  // The second request has the latest moment, so the time order differs from the id order and a
  // list sorted by id would fail.
  request_erasure(kCorp, "CHD-0002", "GUARD-0001", "Two", {.as_of = "2026-01-03T00:00:00Z"});
  request_erasure(kCorp, "CHD-0003", "GUARD-0001", "Three", {.as_of = "2026-01-02T00:00:00Z"});
  EXPECT_EQ(ids_of(list_erasure_requests(kCorp), "erasure_id"), "ERAS-0002,ERAS-0003,ERAS-0001");
  // The page is cut after sorting: skipping one of ERAS-0002, ERAS-0003, ERAS-0001 and taking one
  // gives ERAS-0003.
  EXPECT_EQ(ids_of(list_erasure_requests(kCorp, "pending_review",
                                         {.limit = 1, .offset = 1}),
                   "erasure_id"),
            "ERAS-0003");
  // A record made exactly at as_of is visible; ERAS-0002, from a day later, is not.
  EXPECT_EQ(ids_of(list_erasure_requests(kCorp, "", {.as_of = "2026-01-02T00:00:00Z"}),
                   "erasure_id"),
            "ERAS-0003,ERAS-0001");
  // An empty status means no filter, but a blank one is compared as it stands and matches nothing,
  // as does an unknown status.
  EXPECT_TRUE(list_erasure_requests(kCorp, "  ").empty());
  EXPECT_TRUE(list_erasure_requests(kCorp, "done").empty());
  EXPECT_EQ(outcome([&] { list_erasure_requests(kCorp, "", {.limit = "x"}); }),
            "value:invalid_limit");
}

}  // namespace
}  // namespace tby::compliance
