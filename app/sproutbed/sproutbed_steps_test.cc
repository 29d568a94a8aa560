// The care, medication, learning and nutrition steps of the demo seed, each
// run against nimbrel on a freshly provisioned store: what rows they write,
// in what order and with what fields, the values that link the rows, and how
// a step behaves after a gap, a change or a failure.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"
#include "tests/support/outcome.h"

namespace tby::sproutbed::detail {
namespace {

using cloudhold::testing_support::ReadyStoreTest;
using tby::testing::outcome;
using tby::testing::server_fault;

// The 48 PDF bytes' SHA-256, taken with sha256sum.
constexpr std::string_view kPdfSha =
    "e7e89072b9514fd557411cae582bca23f5882b048fe9614fdd96d6c168cbbd4f";
constexpr std::string_view kPdfBytes = "%PDF-1.4\n% Seed Immunization Reference Document\n";

// Forwards every call to nimbrel and keeps the PutItem requests, in order.
// With fault_at set, the put of that number (from 0) meets a server fault set
// on nimbrel just before it is sent.
// Thread-compatible.
class RecordingDdb : public platform::aws::DynamoDb {
 public:
  RecordingDdb(std::shared_ptr<DynamoDb> inner, tby::testing::Nimbrel& nimbrel)
      : inner_(std::move(inner)), nimbrel_(nimbrel) {}

  Value call(std::string_view operation, const Value& request) override {
    if (operation == "PutItem") {
      if (fault_at && puts.size() == *fault_at) {
        nimbrel_.add_fault(server_fault("dynamodb", "PutItem"));
      }
      puts.push_back(request);
    }
    return inner_->call(operation, request);
  }

  std::vector<Value> puts;
  std::optional<std::size_t> fault_at;

 private:
  std::shared_ptr<DynamoDb> inner_;
  tby::testing::Nimbrel& nimbrel_;
};

struct TableRows {
  std::string entity;
  std::vector<std::string> sks;  // in write order
  std::string fields;            // after corp_id and sk, space-separated; empty: not checked
};

struct StepCase {
  std::string name;
  void (*run)(const SeedContext&);
  std::vector<TableRows> tables;
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// Field order is not compared here: the stored item's order is the service's.
nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

const std::vector<StepCase>& step_cases() {
  static const std::vector<StepCase> cases = {
      {"care",
       &seed_care_and_clinical,
       {{"care_events",
         {"CARE-0001", "CARE-0002"},
         "care_id child_id room_id care_kind details quantity_ml created_at"},
        {"breastmilk",
         {"MILK-0001", "MILK-0002"},
         "bottle_id barcode child_id volume_ml storage_mode pumped_at expires_at status "
         "served_at staff_id created_at updated_at"},
        {"sleep_episodes",
         {"SLP-0001", "SLP-0002", "SLP-0003"},
         "sleep_id child_id room_id position status last_check_at check_count checks staff_id "
         "ended_at created_at updated_at"},
        {"allergies",
         {"ALRG-0001", "ALRG-0002"},
         "allergy_id child_id allergen severity reaction_plan epipen_required epipen_expires_at "
         "created_at updated_at"},
        {"immunizations",
         {"IMM-0001", "IMM-0002"},
         "immunization_id child_id vaccine_code dose_no administered_date exemption_kind "
         "grace_expires_at created_at"}}},
      {"meds",
       &seed_meds_and_incidents,
       {{"med_authorizations",
         {"MED-0001", "MED-0002"},
         "med_auth_id child_id guardian_id med_name dosage route prescriber_name "
         "requires_witness min_interval_hours max_daily_doses expires_at created_at"},
        {"mar_logs",
         {"MAR-0001", "MAR-0002"},
         "mar_id med_auth_id child_id administering_staff_id witness_staff_id dose_given note "
         "administered_at created_at"},
        {"incidents",
         {"INC-0001", "INC-0002", "INC-0003", "INC-0004"},
         "incident_id child_id other_child_id room_id incident_kind summary "
         "primary_guardian_summary other_guardian_summary action_taken temp_tenths_f status "
         "acknowledged_by_guardian_id acknowledged_at resolution_note reopen_count "
         "reopen_reason reopened_at closed_at created_at updated_at"}}},
      {"learning",
       &seed_learning_and_billing,
       {{"documents",
         {"DOC-0001", "DOC-0002"},
         "document_id child_id name kind visibility tagged_child_ids s3_key content_ref "
         "content_type has_bytes sha256 size_bytes created_at updated_at"},
        {"observations",
         {"OBS-0001", "OBS-0002"},
         "observation_id child_id staff_id framework domain_code summary media_doc_ids "
         "visibility created_at"},
        {"screenings",
         {"SCRN-0001", "SCRN-0002"},
         "screening_id child_id tool_name chronological_age_months adjusted_age_months "
         "score_json risk_level created_at"},
        {"tuition_plans",
         {"PLAN-0001", "PLAN-0002"},
         "plan_id name age_band schedule_pattern monthly_rate_cents sibling_discount_bps "
         "late_fee_cents_per_min late_grace_mins created_at updated_at"},
        {"invoices",
         {"INV-0001", "INV-0002"},
         "invoice_id child_id guardian_id plan_id period payer_splits split_percent "
         "late_minutes tuition_cents late_fee_cents total_cents paid_cents credited_cents "
         "balance_cents status created_at updated_at"},
        {"payments",
         {"PAY-0001", "PAY-0002"},
         "payment_id invoice_id entry_type amount_cents method reference reason paid_at "
         "created_at"},
        {"subsidies",
         {"SUB-0001", "SUB-0002"},
         "subsidy_id child_id agency_name voucher_no authorized_daily_rate_cents "
         "monthly_cap_cents max_monthly_absences valid_from valid_to created_at"},
        {"subsidy_claims",
         {"CLM-0001", "CLM-0002"},
         "claim_id subsidy_id child_id period attended_days excused_absence_days "
         "counted_absences billable_days claim_cents paid_cents status paid_at created_at "
         "updated_at"},
        {"billing_replays",
         {"INV#CHD-0001#2026-01", "INV#CHD-0002#2026-02", "CLM#SUB-0001#2026-01",
          "CLM#SUB-0002#2026-02"},
         "record_ids created_at"}}},
      {"nutrition",
       &seed_nutrition_and_compliance,
       {{"menus",
         {"2026-01-23#lunch", "2026-01-24#breakfast"},
         "menu_id menu_date meal_type items allergen_tags created_at updated_at"},
        {"meals_served",
         {"CHD-0001#2026-01-23#breakfast", "CHD-0002#2026-01-22#am_snack"},
         "meal_id child_id service_date meal_type components substitution_applied created_at"},
        {"haccp_logs",
         {"HACCP-0001", "HACCP-0002"},
         "haccp_id check_point unit_label temp_tenths_f out_of_range staff_id "
         "corrective_action created_at"},
        {"messages",
         {"MSG-0001", "MSG-0002"},
         "message_id child_id household_id guardian_id sender_kind sender_id body created_at"},
        {"activities",
         {"ACT-0001", "ACT-0002", "ACT-0003"},
         "activity_id kind summary due_at child_id staff_id enrollment_id incident_id status "
         "resolution_note cancel_reason completed_at created_at updated_at"},
        {"erasure_requests",
         {"ERAS-0001", "ERAS-0002"},
         "erasure_id child_id subject_ref requested_by_guardian_id reason status hold_reasons "
         "shredded_at created_at updated_at"},
        // The chain's own fields belong to the driver's tests.
        {"audit_logs", {"AUD-0001", "AUD-0002", "_audit_head"}, ""}}},
  };
  return cases;
}

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const StepCase& step_named(const std::string& name) {
  for (const StepCase& c : step_cases()) {
    if (c.name == name) return c;
  }
  throw std::invalid_argument(name);
}

class SeedStepsTest : public ReadyStoreTest {
 protected:
  SeedContext context(std::span<const rowshape::TableRow> tables = rowshape::PROVISIONED_TABLES) {
    return SeedContext{recorder, tables, enc, hmac, s3_put};
  }

  void run(const std::string& step) { step_named(step).run(context()); }

  // Every row of the demo corp in the table of `entity`, by sort key.
  std::map<std::string, Value> rows_of(const std::string& entity) {
    Value reply =
        raw_ddb->query(Value{{"TableName", "tby_" + entity},
                             {"KeyConditionExpression", "corp_id = :c"},
                             {"ExpressionAttributeValues", {{":c", {{"S", std::string(kCorp)}}}}}});
    std::map<std::string, Value> rows;
    for (const Value& item : reply["Items"]) {
      Value row = rowshape::to_plain(item);
      rows[row["sk"].get<std::string>()] = row;
    }
    return rows;
  }

  Value row(const std::string& entity, const std::string& sk) {
    return raw_row("tby_" + entity, std::string(kCorp), sk);
  }

  RecordingDdb recorder{tby::testing::dynamodb_client(), nimbrel};
  // None of these steps seals a field or makes a token.
  EncFn enc = [](std::string_view, std::string_view) -> std::string {
    ADD_FAILURE() << "a step sealed a field";
    return "";
  };
  HmacFn hmac = [](std::string_view, std::string_view, std::string_view) -> std::string {
    ADD_FAILURE() << "a step made a keyed token";
    return "";
  };
  // The store's own document writer, with its calls noted beside the puts.
  std::vector<std::string> s3_calls;
  S3PutFn s3_put = [this](std::string_view corp, std::string_view child, std::string_view doc,
                          std::string_view data, std::string_view type) {
    s3_calls.push_back(std::string(corp) + " " + std::string(child) + " " + std::string(doc) + " " +
                       std::to_string(data.size()) + " " + std::string(type) + " after " +
                       std::to_string(recorder.puts.size()) + " puts");
    return cloudhold::s3_put_bytes(corp, child, doc, data, type);
  };
};

class StepRowsTest : public SeedStepsTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepRowsTest, WritesEachRowOnceInOrderWithItsFields) {
  const StepCase& step = GetParam();
  step.run(context());

  std::vector<std::string> expected_puts;
  for (const TableRows& t : step.tables) {
    for (const std::string& sk : t.sks) expected_puts.push_back("tby_" + t.entity + " " + sk);
  }
  std::vector<std::string> puts;
  std::map<std::string, Value> built;  // "table sk" -> the item as the step built it
  for (const Value& put : recorder.puts) {
    const Value item = rowshape::to_plain(put["Item"]);
    const std::string key =
        put["TableName"].get<std::string>() + " " + item["sk"].get<std::string>();
    puts.push_back(key);
    built[key] = item;
  }
  EXPECT_EQ(puts, expected_puts);

  for (const TableRows& t : step.tables) {
    SCOPED_TRACE(t.entity);
    const std::map<std::string, Value> stored = rows_of(t.entity);
    EXPECT_EQ(stored.size(), t.sks.size());
    for (const std::string& sk : t.sks) {
      SCOPED_TRACE(sk);
      const Value& item = built["tby_" + t.entity + " " + sk];
      if (!t.fields.empty()) {
        std::vector<std::string> order = {"corp_id", "sk"};
        for (const std::string& f : words(t.fields)) order.push_back(f);
        std::vector<std::string> got;
        for (const auto& [name, value] : item.items()) got.push_back(name);
        EXPECT_EQ(got, order);
      }
      EXPECT_EQ(item["corp_id"], "alpha-corp");
      ASSERT_TRUE(stored.count(sk));
      EXPECT_EQ(unordered(stored.at(sk)), unordered(item));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, StepRowsTest, ::testing::ValuesIn(step_cases()),
                         [](const auto& info) { return info.param.name; });

struct Spot {
  const char* entity;
  const char* sk;
  const char* field;
  Value expected;
};

// Values that tie the rows to each other and to the other steps' ids, with
// their stored kinds (an integer stays an integer, a flag a boolean).
TEST_F(SeedStepsTest, StoredValuesLinkTheDemoRecords) {
  for (const char* step : {"care", "meds", "learning", "nutrition"}) run(step);
  const std::string doc_key = "alpha-corp/DOC-0001/" + std::string(kPdfSha.substr(0, 16)) + ".bin";
  const std::vector<Spot> spots = {
      {"care_events", "CARE-0002", "child_id", "CHD-0004"},
      {"care_events", "CARE-0002", "quantity_ml", 120},
      {"care_events", "CARE-0001", "room_id", "ROOM-0001"},
      {"breastmilk", "MILK-0001", "child_id", "CHD-0001"},
      {"breastmilk", "MILK-0002", "storage_mode", "refrigerated"},
      {"breastmilk", "MILK-0002", "pumped_at", std::string(kT10)},
      {"breastmilk", "MILK-0001", "served_at", ""},
      {"sleep_episodes", "SLP-0001", "child_id", "CHD-0002"},
      {"sleep_episodes", "SLP-0001", "room_id", "ROOM-0002"},
      {"sleep_episodes", "SLP-0001", "staff_id", "STF-0003"},
      {"sleep_episodes", "SLP-0002", "check_count", 1},
      {"sleep_episodes", "SLP-0002", "checks", Value::array()},
      {"sleep_episodes", "SLP-0003", "last_check_at", std::string(kT10)},
      {"sleep_episodes", "SLP-0003", "ended_at", ""},
      {"allergies", "ALRG-0001", "child_id", "CHD-0002"},
      {"allergies", "ALRG-0001", "epipen_required", true},
      {"allergies", "ALRG-0002", "epipen_required", false},
      {"allergies", "ALRG-0002", "epipen_expires_at", ""},
      {"immunizations", "IMM-0001", "grace_expires_at", "2028-06-01"},
      {"immunizations", "IMM-0002", "exemption_kind", "medical"},
      {"immunizations", "IMM-0002", "dose_no", 1},
      {"med_authorizations", "MED-0002", "guardian_id", "GUARD-0002"},
      {"med_authorizations", "MED-0001", "requires_witness", true},
      {"med_authorizations", "MED-0002", "min_interval_hours", 12},
      {"med_authorizations", "MED-0001", "expires_at", "2028-12-31T23:59:59.000000Z"},
      {"mar_logs", "MAR-0002", "med_auth_id", "MED-0002"},
      {"mar_logs", "MAR-0002", "administering_staff_id", "STF-0003"},
      {"mar_logs", "MAR-0001", "witness_staff_id", "STF-0002"},
      {"mar_logs", "MAR-0001", "administered_at", std::string(kT10)},
      {"incidents", "INC-0002", "other_child_id", "CHD-0003"},
      {"incidents", "INC-0002", "other_guardian_summary",
       "A classmate was involved in a biting contact incident; first aid was applied."},
      {"incidents", "INC-0001", "other_guardian_summary", ""},
      {"incidents", "INC-0003", "temp_tenths_f", 1012},
      {"incidents", "INC-0003", "status", "closed"},
      {"incidents", "INC-0003", "acknowledged_by_guardian_id", "GUARD-0001"},
      {"incidents", "INC-0003", "acknowledged_at", std::string(kT10)},
      {"incidents", "INC-0003", "closed_at", std::string(kT10)},
      {"incidents", "INC-0003", "resolution_note", "Cleared after 24h"},
      {"incidents", "INC-0004", "acknowledged_by_guardian_id", ""},
      {"incidents", "INC-0004", "closed_at", ""},
      {"incidents", "INC-0004", "reopen_count", 0},
      {"incidents", "INC-0001", "updated_at", std::string(kT12)},
      {"documents", "DOC-0001", "s3_key", doc_key},
      {"documents", "DOC-0001", "content_ref", "s3://tby-docs/" + doc_key},
      {"documents", "DOC-0001", "sha256", std::string(kPdfSha)},
      {"documents", "DOC-0001", "size_bytes", 48},
      {"documents", "DOC-0001", "has_bytes", true},
      {"documents", "DOC-0001", "tagged_child_ids", Value::array({"CHD-0001"})},
      {"documents", "DOC-0002", "has_bytes", false},
      {"documents", "DOC-0002", "size_bytes", 0},
      {"documents", "DOC-0002", "content_type", ""},
      {"observations", "OBS-0001", "media_doc_ids", Value::array({"DOC-0001"})},
      {"observations", "OBS-0002", "media_doc_ids", Value::array()},
      {"observations", "OBS-0002", "staff_id", "STF-0002"},
      {"screenings", "SCRN-0002", "child_id", "CHD-0004"},
      {"screenings", "SCRN-0002", "adjusted_age_months", 4},
      {"screenings", "SCRN-0002", "score_json", Value::object({{"self_regulation", 70}})},
      {"screenings", "SCRN-0001", "score_json", Value::object({{"communication", 55}})},
      {"invoices", "INV-0001", "period", "2026-01"},
      {"invoices", "INV-0002", "period", "2026-02"},
      {"invoices", "INV-0002", "plan_id", "PLAN-0002"},
      {"invoices", "INV-0002", "payer_splits",
       Value::array({Value::object({{"guardian_id", "GUARD-0002"}, {"percent", 100}})})},
      {"invoices", "INV-0001", "status", "open"},
      {"payments", "PAY-0002", "invoice_id", "INV-0002"},
      {"payments", "PAY-0001", "reason", ""},
      {"subsidies", "SUB-0002", "child_id", "CHD-0004"},
      {"subsidies", "SUB-0001", "valid_to", "2028-12-31"},
      {"subsidy_claims", "CLM-0001", "period", "2026-01"},
      {"subsidy_claims", "CLM-0002", "period", "2026-02"},
      {"subsidy_claims", "CLM-0002", "subsidy_id", "SUB-0002"},
      {"subsidy_claims", "CLM-0001", "paid_at", ""},
      {"menus", "2026-01-23#lunch", "menu_id", "MENU-0001"},
      {"menus", "2026-01-24#breakfast", "allergen_tags", Value::array({"milk"})},
      {"meals_served", "CHD-0002#2026-01-22#am_snack", "meal_id", "MEAL-0002"},
      {"meals_served", "CHD-0002#2026-01-22#am_snack", "substitution_applied",
       "Peanut-free prep table"},
      {"meals_served", "CHD-0001#2026-01-23#breakfast", "components",
       Value::array({"Oatmeal", "Banana", "Milk"})},
      {"haccp_logs", "HACCP-0002", "temp_tenths_f", -20},
      {"haccp_logs", "HACCP-0002", "out_of_range", false},
      {"messages", "MSG-0002", "household_id", "HH-0002"},
      {"messages", "MSG-0002", "sender_id", "STF-0001"},
      {"messages", "MSG-0001", "sender_id", "GUARD-0001"},
      {"activities", "ACT-0003", "due_at", "2026-01-12T16:00:00Z"},
      {"activities", "ACT-0002", "child_id", ""},
      {"activities", "ACT-0001", "child_id", "CHD-0001"},
      {"activities", "ACT-0001", "status", "open"},
      {"erasure_requests", "ERAS-0001", "hold_reasons", Value::array({"legal_hold"})},
      {"erasure_requests", "ERAS-0002", "hold_reasons", Value::array()},
      {"erasure_requests", "ERAS-0002", "subject_ref", "seed-subject-chd-0004"},
      // The words and figures that the alert feed, the kitchen headcount,
      // the binder, the digest and the tallies select or add up by.
      {"care_events", "CARE-0001", "care_kind", "diaper_wet"},
      {"care_events", "CARE-0002", "care_kind", "bottle"},
      {"breastmilk", "MILK-0001", "volume_ml", 120},
      {"breastmilk", "MILK-0002", "volume_ml", 90},
      {"breastmilk", "MILK-0002", "status", "stored"},
      {"breastmilk", "MILK-0001", "expires_at", "2028-12-31T23:59:59.000000Z"},
      {"sleep_episodes", "SLP-0002", "status", "sleeping"},
      {"sleep_episodes", "SLP-0002", "position", "side"},
      {"allergies", "ALRG-0001", "allergen", "peanuts"},
      {"allergies", "ALRG-0001", "severity", "severe_anaphylaxis"},
      {"allergies", "ALRG-0001", "reaction_plan", "Administer EpiPen Junior immediately"},
      {"allergies", "ALRG-0001", "epipen_expires_at", "2028-12-31T23:59:59.000000Z"},
      {"allergies", "ALRG-0002", "allergen", "dairy"},
      {"allergies", "ALRG-0002", "severity", "mild"},
      {"immunizations", "IMM-0001", "exemption_kind", "none"},
      {"immunizations", "IMM-0001", "vaccine_code", "DTaP"},
      {"immunizations", "IMM-0002", "grace_expires_at", ""},
      {"immunizations", "IMM-0002", "administered_date", "2026-01-10"},
      {"med_authorizations", "MED-0001", "max_daily_doses", 6},
      {"med_authorizations", "MED-0002", "max_daily_doses", 2},
      {"med_authorizations", "MED-0002", "requires_witness", true},
      {"med_authorizations", "MED-0001", "route", "inhaled"},
      {"med_authorizations", "MED-0002", "med_name", "Cetirizine"},
      {"incidents", "INC-0001", "status", "open"},
      {"incidents", "INC-0002", "status", "open"},
      {"incidents", "INC-0004", "status", "open"},
      {"incidents", "INC-0002", "incident_kind", "biting"},
      {"incidents", "INC-0004", "child_id", "CHD-0002"},
      {"incidents", "INC-0001", "temp_tenths_f", 0},
      {"documents", "DOC-0001", "kind", "immunization"},
      {"documents", "DOC-0002", "kind", "physical_exam"},
      {"documents", "DOC-0001", "visibility", "staff"},
      {"documents", "DOC-0002", "visibility", "guardian"},
      {"documents", "DOC-0001", "content_type", "application/pdf"},
      {"documents", "DOC-0002", "s3_key", ""},
      {"documents", "DOC-0002", "tagged_child_ids", Value::array({"CHD-0002"})},
      {"observations", "OBS-0001", "visibility", "guardian"},
      {"observations", "OBS-0002", "visibility", "staff"},
      {"observations", "OBS-0002", "framework", "Montessori"},
      {"screenings", "SCRN-0001", "risk_level", "on_track"},
      {"screenings", "SCRN-0002", "risk_level", "monitor"},
      {"screenings", "SCRN-0002", "tool_name", "ASQ-SE2"},
      {"screenings", "SCRN-0002", "chronological_age_months", 5},
      {"tuition_plans", "PLAN-0001", "monthly_rate_cents", 150000},
      {"tuition_plans", "PLAN-0002", "monthly_rate_cents", 120000},
      {"invoices", "INV-0001", "balance_cents", 125000},
      {"invoices", "INV-0002", "balance_cents", 90000},
      {"invoices", "INV-0002", "status", "open"},
      {"invoices", "INV-0002", "late_minutes", 15},
      {"payments", "PAY-0001", "amount_cents", 25000},
      {"payments", "PAY-0002", "entry_type", "payment"},
      {"subsidies", "SUB-0001", "authorized_daily_rate_cents", 6500},
      {"subsidies", "SUB-0002", "monthly_cap_cents", 110000},
      {"subsidies", "SUB-0002", "valid_from", "2026-01-01"},
      {"subsidy_claims", "CLM-0001", "status", "draft"},
      {"subsidy_claims", "CLM-0001", "claim_cents", 104000},
      {"subsidy_claims", "CLM-0002", "attended_days", 12},
      {"menus", "2026-01-23#lunch", "allergen_tags", Value::array({"wheat", "milk"})},
      {"menus", "2026-01-24#breakfast", "menu_date", "2026-01-24"},
      {"menus", "2026-01-24#breakfast", "items", Value::array({"Oatmeal", "Banana", "Milk"})},
      {"meals_served", "CHD-0001#2026-01-23#breakfast", "substitution_applied", ""},
      {"meals_served", "CHD-0002#2026-01-22#am_snack", "service_date", "2026-01-22"},
      {"haccp_logs", "HACCP-0001", "temp_tenths_f", 380},
      {"haccp_logs", "HACCP-0001", "out_of_range", false},
      {"haccp_logs", "HACCP-0001", "check_point", "fridge"},
      {"haccp_logs", "HACCP-0002", "corrective_action", ""},
      {"messages", "MSG-0001", "sender_kind", "guardian"},
      {"messages", "MSG-0002", "sender_kind", "staff"},
      {"activities", "ACT-0001", "due_at", "2026-02-20T09:00:00Z"},
      {"activities", "ACT-0002", "kind", "clearance_renewal"},
      {"activities", "ACT-0003", "status", "open"},
      {"activities", "ACT-0003", "completed_at", ""},
      {"erasure_requests", "ERAS-0001", "status", "blocked_retention"},
      {"erasure_requests", "ERAS-0002", "status", "pending_review"},
      {"erasure_requests", "ERAS-0002", "requested_by_guardian_id", "GUARD-0001"},
      {"erasure_requests", "ERAS-0001", "shredded_at", ""},
  };
  for (const Spot& spot : spots) {
    SCOPED_TRACE(std::string(spot.entity) + " " + spot.sk + " " + spot.field);
    const Value stored = row(spot.entity, spot.sk);
    ASSERT_TRUE(stored.is_object());
    ASSERT_TRUE(stored.contains(spot.field));
    const Value& got = stored[spot.field];
    EXPECT_EQ(got.type(), spot.expected.type());
    EXPECT_EQ(unordered(got), unordered(spot.expected));
  }
}

struct StampCase {
  const char* entity;
  const char* sk;
  std::string_view stamp;
};

// Each row's creation stamp, and its last-change stamp where the record has
// one: the readers' point-in-time views and "newest first" orders go by them.
TEST_F(SeedStepsTest, EachRowCarriesItsOwnStamp) {
  for (const char* step : {"care", "meds", "learning", "nutrition"}) run(step);
  const std::vector<StampCase> cases = {
      {"care_events", "CARE-0001", kT12},
      {"care_events", "CARE-0002", kT11},
      {"breastmilk", "MILK-0001", kT12},
      {"breastmilk", "MILK-0002", kT11},
      {"sleep_episodes", "SLP-0001", kT12},
      {"sleep_episodes", "SLP-0002", kT11},
      {"sleep_episodes", "SLP-0003", kT10},
      {"allergies", "ALRG-0001", kT12},
      {"allergies", "ALRG-0002", kT11},
      {"immunizations", "IMM-0001", kT12},
      {"immunizations", "IMM-0002", kT11},
      {"med_authorizations", "MED-0001", kT12},
      {"med_authorizations", "MED-0002", kT11},
      {"mar_logs", "MAR-0001", kT10},
      {"mar_logs", "MAR-0002", kT10},
      {"incidents", "INC-0001", kT12},
      {"incidents", "INC-0002", kT11},
      {"incidents", "INC-0003", kT10},
      {"incidents", "INC-0004", kT10},
      {"documents", "DOC-0001", kT12},
      {"documents", "DOC-0002", kT11},
      {"observations", "OBS-0001", kT12},
      {"observations", "OBS-0002", kT11},
      {"screenings", "SCRN-0001", kT12},
      {"screenings", "SCRN-0002", kT11},
      {"tuition_plans", "PLAN-0001", kT12},
      {"tuition_plans", "PLAN-0002", kT11},
      {"invoices", "INV-0001", kT12},
      {"invoices", "INV-0002", kT11},
      {"payments", "PAY-0001", kT12},
      {"payments", "PAY-0002", kT11},
      {"subsidies", "SUB-0001", kT12},
      {"subsidies", "SUB-0002", kT11},
      {"subsidy_claims", "CLM-0001", kT12},
      {"subsidy_claims", "CLM-0002", kT11},
      {"menus", "2026-01-23#lunch", kT12},
      {"menus", "2026-01-24#breakfast", kT11},
      {"meals_served", "CHD-0001#2026-01-23#breakfast", kT12},
      {"meals_served", "CHD-0002#2026-01-22#am_snack", kT11},
      {"haccp_logs", "HACCP-0001", kT12},
      {"haccp_logs", "HACCP-0002", kT11},
      {"messages", "MSG-0001", kT12},
      {"messages", "MSG-0002", kT11},
      {"activities", "ACT-0001", kT12},
      {"activities", "ACT-0002", kT11},
      {"activities", "ACT-0003", kT10},
      {"erasure_requests", "ERAS-0001", kT11},
      {"erasure_requests", "ERAS-0002", kT12},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(std::string(c.entity) + " " + c.sk);
    const Value stored = row(c.entity, c.sk);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.value("created_at", ""), c.stamp);
    if (stored.contains("updated_at")) {
      EXPECT_EQ(stored["updated_at"], stored["created_at"]);
    }
  }
}

// The figures the billing and care readers recompute must agree row by row.
TEST_F(SeedStepsTest, SeededFiguresAgreeWithEachOther) {
  for (const char* step : {"care", "meds", "learning"}) run(step);

  const auto plans = rows_of("tuition_plans");
  const auto payments = rows_of("payments");
  for (const auto& [sk, inv] : rows_of("invoices")) {
    SCOPED_TRACE(sk);
    const int64_t total = inv["total_cents"].get<int64_t>();
    EXPECT_EQ(total, inv["tuition_cents"].get<int64_t>() + inv["late_fee_cents"].get<int64_t>());
    EXPECT_EQ(inv["balance_cents"].get<int64_t>(),
              total - inv["paid_cents"].get<int64_t>() - inv["credited_cents"].get<int64_t>());
    const Value& plan = plans.at(inv["plan_id"].get<std::string>());
    const int64_t late =
        inv["late_minutes"].get<int64_t>() - plan["late_grace_mins"].get<int64_t>();
    EXPECT_EQ(inv["late_fee_cents"].get<int64_t>(),
              late > 0 ? late * plan["late_fee_cents_per_min"].get<int64_t>() : 0);
    int64_t paid = 0;
    for (const auto& [psk, pay] : payments) {
      if (pay["invoice_id"] == sk) paid += pay["amount_cents"].get<int64_t>();
    }
    EXPECT_EQ(paid, inv["paid_cents"].get<int64_t>());
  }

  const auto subsidies = rows_of("subsidies");
  for (const auto& [sk, claim] : rows_of("subsidy_claims")) {
    SCOPED_TRACE(sk);
    const Value& sub = subsidies.at(claim["subsidy_id"].get<std::string>());
    EXPECT_EQ(claim["child_id"], sub["child_id"]);
    EXPECT_EQ(claim["billable_days"].get<int64_t>(),
              claim["attended_days"].get<int64_t>() + claim["counted_absences"].get<int64_t>());
    const int64_t cents =
        claim["billable_days"].get<int64_t>() * sub["authorized_daily_rate_cents"].get<int64_t>();
    EXPECT_EQ(claim["claim_cents"].get<int64_t>(), cents);
    EXPECT_LE(cents, sub["monthly_cap_cents"].get<int64_t>());
  }

  for (const auto& [sk, bottle] : rows_of("breastmilk")) {
    EXPECT_EQ(bottle["barcode"], "BMK-" + sk.substr(5)) << sk;
  }
  for (const auto& [sk, incident] : rows_of("incidents")) {
    EXPECT_EQ(incident["primary_guardian_summary"], incident["summary"]) << sk;
  }
  const auto meds = rows_of("med_authorizations");
  for (const auto& [sk, mar] : rows_of("mar_logs")) {
    const Value& med = meds.at(mar["med_auth_id"].get<std::string>());
    EXPECT_EQ(mar["child_id"], med["child_id"]) << sk;
    EXPECT_EQ(mar["dose_given"], med["dosage"]) << sk;
    EXPECT_NE(mar["administering_staff_id"], mar["witness_staff_id"]) << sk;
  }
}

TEST_F(SeedStepsTest, DocumentObjectIsStoredOnceBeforeTheRows) {
  run("learning");
  ASSERT_EQ(s3_calls.size(), 1u);
  EXPECT_EQ(s3_calls[0], "alpha-corp CHD-0001 DOC-0001 48 application/pdf after 0 puts");
  const Value doc = row("documents", "DOC-0001");
  ASSERT_TRUE(doc.is_object());
  const platform::aws::S3Object object =
      raw_s3->get_object(rowshape::S3_BUCKET, doc["s3_key"].get<std::string>());
  EXPECT_EQ(object.body, kPdfBytes);
  EXPECT_EQ(object.content_type, "application/pdf");
  EXPECT_EQ(outcome([&] {
              raw_s3->get_object(
                  rowshape::S3_BUCKET,
                  "alpha-corp/DOC-0002/" + std::string(kPdfSha.substr(0, 16)) + ".bin");
            }),
            "aws:NoSuchKey");
}

struct GapCase {
  std::string step;
  std::string missing_entity, missing_sk;  // deleted before the second run
  std::string changed_entity, changed_sk;  // changed before the second run
};

void PrintTo(const GapCase& c, std::ostream* os) {
  *os << c.step << " without " << c.missing_sk << ", " << c.changed_sk << " changed";
}

class StepGapTest : public SeedStepsTest, public ::testing::WithParamInterface<GapCase> {};

// A second run (the marker still absent) puts back the missing row as it was
// first written and leaves a row that was changed since as it is.
TEST_P(StepGapTest, SecondRunFillsTheGapAndKeepsChanges) {
  const GapCase& c = GetParam();
  run(c.step);
  const Value first = row(c.missing_entity, c.missing_sk);
  ASSERT_TRUE(first.is_object());
  Value changed = row(c.changed_entity, c.changed_sk);
  changed["created_at"] = "2027-05-05T05:05:05.000000Z";
  changed["note_added"] = "kept";
  raw_put("tby_" + c.changed_entity, changed);
  raw_delete("tby_" + c.missing_entity, std::string(kCorp), c.missing_sk);

  run(c.step);
  EXPECT_EQ(unordered(row(c.missing_entity, c.missing_sk)), unordered(first));
  EXPECT_EQ(unordered(row(c.changed_entity, c.changed_sk)), unordered(changed));
  for (const TableRows& t : step_named(c.step).tables) {
    EXPECT_EQ(rows_of(t.entity).size(), t.sks.size()) << t.entity;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepGapTest,
    ::testing::Values(GapCase{"care", "sleep_episodes", "SLP-0002", "breastmilk", "MILK-0001"},
                      GapCase{"meds", "incidents", "INC-0003", "med_authorizations", "MED-0001"},
                      GapCase{"learning", "payments", "PAY-0002", "invoices", "INV-0001"},
                      GapCase{"learning", "documents", "DOC-0001", "documents", "DOC-0002"},
                      GapCase{"nutrition", "menus", "2026-01-24#breakfast", "erasure_requests",
                              "ERAS-0001"},
                      GapCase{"nutrition", "audit_logs", "_audit_head", "meals_served",
                              "CHD-0001#2026-01-23#breakfast"}),
    [](const auto& info) {
      std::string name = info.param.step + "_" + info.param.missing_sk;
      for (char& ch : name) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) {
          ch = '_';
        }
      }
      return name;
    });

struct FailureCase {
  std::string name;
  std::string step;
  std::size_t fail_at;  // the put that meets the unreachable service
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StepFailureTest : public SeedStepsTest, public ::testing::WithParamInterface<FailureCase> {};

// An unreachable table service ends the step at the failing row with
// "sim_unavailable"; the rows before it stay, and a later run completes.
TEST_P(StepFailureTest, UnreachableServiceStopsAtTheRowAndALaterRunCompletes) {
  TBY_NIMBREL_ONLY();
  const FailureCase& c = GetParam();
  const StepCase& step = step_named(c.step);
  recorder.fault_at = c.fail_at;
  EXPECT_EQ(outcome([&] { step.run(context()); }), "unavailable:sim_unavailable");
  EXPECT_EQ(recorder.puts.size(), c.fail_at + 1);
  nimbrel.clear_faults();

  std::size_t index = 0;
  for (const TableRows& t : step.tables) {
    const auto stored = rows_of(t.entity);
    for (const std::string& sk : t.sks) {
      EXPECT_EQ(stored.count(sk), index < c.fail_at ? 1u : 0u) << t.entity << " " << sk;
      ++index;
    }
  }

  recorder.fault_at.reset();
  step.run(context());
  for (const TableRows& t : step.tables) {
    EXPECT_EQ(rows_of(t.entity).size(), t.sks.size()) << t.entity;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, StepFailureTest,
                         ::testing::Values(FailureCase{"care_first_row", "care", 0},
                                           FailureCase{"care_third_sleep", "care", 6},
                                           FailureCase{"meds_first_incident", "meds", 4},
                                           FailureCase{"learning_first_invoice", "learning", 8},
                                           FailureCase{"nutrition_chain", "nutrition", 13}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SeedStepsTest, OtherTableErrorsPassUnchanged) {
  // A missing table is the service's own refusal, not unavailability.
  raw_ddb->delete_table(Value{{"TableName", "tby_incidents"}});
  EXPECT_EQ(outcome([&] { run("meds"); }), "aws:ResourceNotFoundException");
  EXPECT_EQ(rows_of("mar_logs").size(), 2u);

  // A table map without an entity a step needs.
  std::vector<rowshape::TableRow> partial;
  for (const rowshape::TableRow& r : rowshape::TABLES) {
    if (r.entity != "immunizations") partial.push_back(r);
  }
  EXPECT_EQ(outcome([&] { seed_care_and_clinical(context(partial)); }), "value:unknown_table");
  EXPECT_EQ(rows_of("allergies").size(), 2u);
}

TEST_F(SeedStepsTest, FailedDocumentObjectWritesNoRow) {
  nimbrel.add_fault(server_fault("s3", "PutObject"));
  EXPECT_EQ(outcome([&] { run("learning"); }), "unavailable:blob_unavailable");
  EXPECT_TRUE(recorder.puts.empty());
  EXPECT_TRUE(rows_of("documents").empty());
}

}  // namespace
}  // namespace tby::sproutbed::detail
