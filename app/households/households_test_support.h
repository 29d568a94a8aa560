// Helpers of the tests that drive the households operations against the
// shared nimbrel: the module-test base with makers of children, households,
// guardians, links, documents and invoices; the footprint of a corp, which a
// refusal must leave as it was (also read by the HTTP tests); and a runner of
// two calls at once. Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/children/children.h"
#include "app/households/households.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/module_store_test.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/outcome.h"
#include "tests/support/store_rows.h"

namespace tby::households::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";

// The keys of a map in their order.
inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The names of a field list, as texts.
template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& fields) {
  return {fields.begin(), fields.end()};
}

// What a corp holds in the module's tables, counters and audit chain.
struct Footprint {
  std::map<std::string, std::int64_t> counters;
  std::map<std::string, std::string> rows;  // table -> dump of its rows
  Value audit_head;
  std::size_t audit_entries = 0;
  bool operator==(const Footprint&) const = default;
};

// The corp's footprint as stored, read past the store.
inline Footprint footprint_of(const tby::testing::StoreRows& store, std::string_view corp) {
  Footprint f;
  for (const char* name : {"HH", "GUARD", "CUST", "PASS", "AUD"}) {
    f.counters[name] = store.counter(corp, name);
  }
  for (std::string_view table : {HOUSEHOLDS_TABLE, GUARDIANS_TABLE, GUARDIAN_DEDUPE_TABLE,
                                 GUARDIAN_KEY_INDEX_TABLE, CUSTODY_LINKS_TABLE,
                                 PICKUP_PASSES_TABLE}) {
    f.rows[std::string(table)] = tby::testing::unordered(Value(store.rows(table, corp))).dump();
  }
  f.audit_head = store.row("audit_logs", corp, rowshape::AUDIT_HEAD_SK);
  f.audit_entries = store.audit_entries(corp).size();
  return f;
}

class HouseholdsStoreTest : public tby::testing::ModuleStoreTest {
 protected:
  std::vector<Value> audit_entries(std::string_view corp = kCorp) {
    return ModuleStoreTest::audit_entries(corp);
  }
  Footprint footprint(std::string_view corp = kCorp) { return footprint_of(store_rows, corp); }

  // The footprint before a refusal, with the events recorded so far dropped.
  Footprint snapshot(const std::string& corp = kCorp) {
    events.clear();
    return footprint(corp);
  }
  // A refusal wrote nothing: no row, counter step or audit entry, no event.
  void expect_unchanged(const Footprint& before, const std::string& corp = kCorp) {
    EXPECT_EQ(footprint(corp), before);
    EXPECT_TRUE(events.empty());
  }

  // One refused call and the outcome it must have ("kind:code").
  struct Refusal {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  // Every call ends as expected, and none of them writes anything.
  void expect_refusals(const std::vector<Refusal>& cases) {
    const Footprint before = snapshot();
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(outcome(c.call), c.expected);
    }
    expect_unchanged(before);
  }

  // Registered at a fixed point of the past, so that reads at the stamps of
  // the tests see the child.
  std::string child(const std::string& first, const std::string& corp = kCorp) {
    return children::register_child(corp, first, "Child", "2023-04-05",
                                    {.as_of = "2025-01-01T00:00:00Z"})["child_id"];
  }
  std::string household(const std::string& name = "Maple Court", const std::string& corp = kCorp,
                        CreateHouseholdOptions opts = {}) {
    return create_household(corp, name, opts)["household_id"];
  }
  // Registers first.last@example.org with the PIN; returns the view.
  Value guardian(const std::string& first, const std::string& pin,
                 const std::string& household_id = "", RegisterGuardianOptions opts = {}) {
    opts.household_id = household_id;
    return register_guardian(kCorp, first, "Guardian", first + ".guardian@example.org", pin, opts);
  }
  std::string guardian_id(const std::string& first, const std::string& pin,
                          const std::string& household_id = "") {
    return guardian(first, pin, household_id)["guardian_id"];
  }
  Value link(const std::string& child_id, const std::string& guardian_id,
             const std::string& household_id, LinkOptions opts = {}) {
    return link_child_guardian(kCorp, child_id, guardian_id, household_id, opts);
  }
  // A document record as the learning module would store it.
  void put_document(const std::string& id, const std::string& child_id, const std::string& kind) {
    raw_put("documents", Value{{"corp_id", kCorp}, {"sk", id}, {"document_id", id},
                               {"child_id", child_id}, {"kind", kind}});
  }
  // An invoice record as billing would store it.
  void put_invoice(const std::string& id, const std::string& guardian_id, const Value& balance,
                   const std::string& created_at = "2026-01-01T00:00:00.000000Z") {
    raw_put("invoices", Value{{"corp_id", kCorp},        {"sk", id},
                              {"invoice_id", id},        {"guardian_id", guardian_id},
                              {"balance_cents", balance}, {"created_at", created_at}});
  }
};

// Runs call(0) and call(1) on two threads at once and returns what they
// returned, sorted.
template <class F>
std::vector<std::string> at_once(F&& call) {
  std::vector<std::string> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { got[i] = call(i); });
  for (std::thread& t : threads) t.join();
  std::sort(got.begin(), got.end());
  return got;
}

}  // namespace tby::households::testing_support
