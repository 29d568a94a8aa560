// The family records of one corp against a real nimbrel: 300 households, 500
// guardians, 700 custody links, 3,000 invoices and 400 pickup passes. The list
// and read of households (four Query pages, nothing per household) and the
// projection alone; the guardian list and its openings alone; registration
// with its slow key hash measured apart; a pass issue. Each reports the
// calls it made per iteration, by service and operation, from nimbrel's own
// counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/sealcraft/sealcraft.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace hh = tby::households;

constexpr int kHouseholds = 300;
constexpr int kGuardians = 500;
constexpr int kLinks = 700;
constexpr int kInvoices = 3000;
constexpr int kPasses = 400;
constexpr int kChildren = 350;
constexpr const char* kCorp = "alpha-corp";
constexpr const char* kStamp = "2026-01-01T00:00:00.000000Z";

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

// The calls nimbrel has served so far, as "service.Operation".
using Calls = std::map<std::string, std::int64_t>;
Calls served() {
  Calls calls;
  const Value ops = nimbrel().stats()["operations"];
  for (const auto& [service, by_op] : ops.items()) {
    for (const auto& [op, n] : by_op.items()) calls[service + "." + op] = n.get<std::int64_t>();
  }
  return calls;
}

void report_calls(benchmark::State& state, const Calls& before) {
  const double runs = static_cast<double>(state.iterations());
  double ddb = 0;
  for (const auto& [op, n] : served()) {
    auto it = before.find(op);
    const double made = static_cast<double>(n - (it == before.end() ? 0 : it->second)) / runs;
    if (made == 0) continue;
    state.counters[op] = made;
    if (op.starts_with("dynamodb.")) ddb += made;
  }
  state.counters["ddb_calls"] = ddb;
}

std::string id(std::string_view prefix, int n) { return tby::rowshape::new_id(prefix, n); }

void put(std::string_view table, const std::string& sk, Value row) {
  row["created_at"] = kStamp;
  cloudhold::put_item(table, kCorp, sk, row);
}

// Rows written straight to the tables in the module's field forms, once. The
// guardians share one key hash: the slow hash is measured on its own.
void ensure_corp() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    nimbrel().reset();
    cloudhold::store.reset_cache();
    const std::string key_hash = tby::sealcraft::hash_secret("key-000000000000000000000000");
    for (int n = 1; n <= kChildren; ++n) {
      put("children", id("CHD", n), Value{{"child_id", id("CHD", n)}});
    }
    for (int n = 1; n <= kHouseholds; ++n) {
      put(hh::HOUSEHOLDS_TABLE, id("HH", n),
          Value{{"household_id", id("HH", n)}, {"name", fmt::format("Household {}", n)},
                {"street_address", "1 Elm Row"}, {"open_balance_cents", 0}});
    }
    for (int n = 1; n <= kGuardians; ++n) {
      const std::string g = id("GUARD", n);
      auto seal = [&](const std::string& text, std::string_view field) {
        return cloudhold::encrypt_pii(
            text, tby::rowshape::sealed_field_aad(kCorp, "guardians", g, field));
      };
      const std::string email = fmt::format("guardian{}@example.org", n);
      const std::string pin = std::to_string(1000 + n);
      put(hh::GUARDIANS_TABLE, g,
          Value{{"guardian_id", g},
                {"household_id", id("HH", 1 + (n - 1) % kHouseholds)},
                {"first_name", seal("First", "first_name")},
                {"last_name", seal(fmt::format("Last{}", n), "last_name")},
                {"email", seal(email, "email")},
                {"email_hash", cloudhold::hmac_token(kCorp, hh::EMAIL_PURPOSE, email)},
                {"pickup_pin", seal(pin, "pickup_pin")},
                {"pickup_pin_hash", cloudhold::hmac_token(kCorp, hh::PIN_PURPOSE, pin)},
                {"phone", "+1-555-0100"},
                {"access_key_hash", key_hash},
                {"access_key_lookup", cloudhold::hmac_token(kCorp, hh::ACCESS_KEY_PURPOSE, g)},
                {"updated_at", kStamp}});
      put(hh::GUARDIAN_DEDUPE_TABLE, cloudhold::hmac_token(kCorp, hh::EMAIL_PURPOSE, email),
          Value{{"guardian_id", g}});
    }
    for (int n = 1; n <= kLinks; ++n) {
      Value link = {{"custody_id", id("CUST", n)},
                    {"child_id", id("CHD", 1 + (n - 1) % kChildren)},
                    {"guardian_id", id("GUARD", 1 + (n - 1) % kGuardians)},
                    {"household_id", id("HH", 1 + (n - 1) % kHouseholds)},
                    {"relationship", "parent"}};
      for (std::string_view right : hh::RIGHTS) link[std::string(right)] = true;
      link["restriction_kind"] = n % 50 == 0 ? "court_order" : "none";
      link["restriction_expires_at"] = "";
      link["court_document_id"] = "";
      link["updated_at"] = kStamp;
      put(hh::CUSTODY_LINKS_TABLE, id("CUST", n), link);
    }
    for (int n = 1; n <= kInvoices; ++n) {
      put("invoices", id("INV", n),
          Value{{"invoice_id", id("INV", n)},
                {"child_id", id("CHD", 1 + (n - 1) % kChildren)},
                {"guardian_id", id("GUARD", 1 + (n - 1) % kGuardians)},
                {"balance_cents", 1250}});
    }
    for (int n = 1; n <= kPasses; ++n) {
      put(hh::PICKUP_PASSES_TABLE, id("PASS", n),
          Value{{"pass_id", id("PASS", n)},
                {"child_id", id("CHD", 1 + (n - 1) % kChildren)},
                {"issued_by_guardian_id", id("GUARD", 1 + (n - 1) % kGuardians)},
                {"delegate_name", "Delegate"},
                {"pass_code_hash", cloudhold::hmac_token(kCorp, hh::PASS_CODE_PURPOSE,
                                                        std::to_string(20000 + n))},
                {"expires_at", "2036-01-01T00:00:00.000000Z"},
                {"status", "active"},
                {"used_at", ""},
                {"cancelled_at", ""},
                {"cancel_reason", ""},
                {"updated_at", kStamp}});
    }
    return true;
  }();
  (void)ready;
}

void BM_ListHouseholds(benchmark::State& state) {
  ensure_corp();
  const Calls before = served();
  std::size_t listed = 0;
  for (auto _ : state) {
    std::vector<Value> rows = hh::list_households(kCorp, {.limit = nullptr});
    listed = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  report_calls(state, before);
  state.counters["households"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListHouseholds)->Unit(benchmark::kMillisecond);

void BM_GetHousehold(benchmark::State& state) {
  ensure_corp();
  const Calls before = served();
  for (auto _ : state) benchmark::DoNotOptimize(hh::get_household(kCorp, "HH-0007"));
  report_calls(state, before);
}
BENCHMARK(BM_GetHousehold)->Unit(benchmark::kMillisecond);

// The projection of every household over the member tables already read: the
// grouping and the 300 projections, no store call.
void BM_ProjectAllHouseholds(benchmark::State& state) {
  ensure_corp();
  const std::vector<Value> homes = cloudhold::query_corp(hh::HOUSEHOLDS_TABLE, kCorp);
  const std::vector<Value> guardians = cloudhold::query_corp(hh::GUARDIANS_TABLE, kCorp);
  const std::vector<Value> links = cloudhold::query_corp(hh::CUSTODY_LINKS_TABLE, kCorp);
  const std::vector<Value> invoices = cloudhold::query_corp("invoices", kCorp);
  const Calls before = served();
  for (auto _ : state) {
    const hh::detail::HouseholdProjector projector(guardians, links, invoices);
    for (const Value& home : homes) benchmark::DoNotOptimize(projector.project(home));
  }
  report_calls(state, before);
  state.counters["households"] = static_cast<double>(homes.size());
}
BENCHMARK(BM_ProjectAllHouseholds)->Unit(benchmark::kMillisecond);

void BM_ListGuardians(benchmark::State& state) {
  ensure_corp();
  const Calls before = served();
  std::size_t listed = 0;
  for (auto _ : state) {
    std::vector<Value> views = hh::list_guardians(kCorp, {.limit = nullptr});
    listed = views.size();
    benchmark::DoNotOptimize(views);
  }
  report_calls(state, before);
  state.counters["guardians"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListGuardians)->Unit(benchmark::kMillisecond);

// The openings of the list alone: three sealed fields and a view per guardian.
void BM_OpenGuardianViews(benchmark::State& state) {
  ensure_corp();
  const std::vector<Value> rows = cloudhold::query_corp(hh::GUARDIANS_TABLE, kCorp);
  const Calls before = served();
  for (auto _ : state) {
    for (const Value& row : rows) {
      benchmark::DoNotOptimize(hh::detail::guardian_view(kCorp, row, "owner"));
    }
  }
  report_calls(state, before);
  state.counters["guardians"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_OpenGuardianViews)->Unit(benchmark::kMillisecond);

// The portal key's slow hash, which every new registration makes once.
void BM_HashAccessKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tby::sealcraft::hash_secret("key-0123456789abcdef01234567"));
  }
}
BENCHMARK(BM_HashAccessKey)->Unit(benchmark::kMillisecond);

// A new guardian of the corp: the guardian pages (the PIN rule) plus the
// calls counted here; the hash above is part of the time.
void BM_RegisterGuardian(benchmark::State& state) {
  ensure_corp();
  static int next = 0;
  const Calls before = served();
  for (auto _ : state) {
    ++next;
    benchmark::DoNotOptimize(hh::register_guardian(
        kCorp, "New", "Guardian", fmt::format("new{}@example.org", next),
        std::to_string(10000000 + next), {.household_id = "HH-0001"}));
  }
  report_calls(state, before);
}
BENCHMARK(BM_RegisterGuardian)->Unit(benchmark::kMillisecond)->Iterations(20);

// A pass for a child with two links: the child's links and the corp's passes
// are read once each.
void BM_IssuePass(benchmark::State& state) {
  ensure_corp();
  static int next = 0;
  const Calls before = served();
  for (auto _ : state) {
    ++next;
    benchmark::DoNotOptimize(hh::issue_pickup_pass(kCorp, "CHD-0001", "GUARD-0001", "Delegate",
                                                   std::to_string(30000000 + next),
                                                   "2036-01-01T00:00:00Z"));
  }
  report_calls(state, before);
}
BENCHMARK(BM_IssuePass)->Unit(benchmark::kMillisecond);

}  // namespace
