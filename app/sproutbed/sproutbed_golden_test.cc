// The whole seeded demo corp, seeded through the store's own entry point and
// read back from the service past the store: row counts, counters, the audit
// chain, the document object, the fields of each table, spot values of every
// table, sealed fields and keyed tokens. DynamoDB keeps no order of a row's
// attributes, so rows compare as unordered maps (the order the seed writes
// them in is checked where they are sent, by the steps test).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape.h"
#include "app/sealcraft/sealcraft.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"
#include "tests/support/outcome.h"

namespace tby::sproutbed {
namespace {

using tby::testing::outcome;
using tby::testing::unordered;

constexpr std::string_view kCorp = "alpha-corp";

// Hashes computed outside the code, with sha256sum over the texts shown.
// printf '%s' '0000000000000000000000000000000000000000000000000000000000000000|AUD-0001|child|CHD-0001|owner|seed_init|{"child_id": "CHD-0001"}|2026-01-11T08:00:00.000000Z' | sha256sum
constexpr std::string_view kH1 = "5f90e9fb8c7a801a159ec19038f492fc4dccb23154f2ba1471f72b057734cf4f";
// printf '%s' '<kH1>|AUD-0002|room|ROOM-0001|director|seed_ready|{"room_id": "ROOM-0001"}|2026-01-12T08:00:00.000000Z' | sha256sum
constexpr std::string_view kH2 = "c1ab1eede87129d70bc974f04b706d0e4914270f9800747845712111817badca";
// printf '%%PDF-1.4\n%% Seed Immunization Reference Document\n' | sha256sum
constexpr std::string_view kDocDigest =
    "e7e89072b9514fd557411cae582bca23f5882b048fe9614fdd96d6c168cbbd4f";
constexpr std::string_view kDocBytes = "%PDF-1.4\n% Seed Immunization Reference Document\n";
constexpr std::string_view kDocKey = "alpha-corp/DOC-0001/e7e89072b9514fd5.bin";

std::string physical(std::string_view entity) {
  if (entity == "sequences") return std::string(rowshape::SEQUENCES_TABLE);
  return std::string(*rowshape::find_table(entity));
}

class GoldenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    cloudhold::seed_all();
  }

  // Every row of the demo corp in the table, as stored, in sk order.
  static std::vector<Value> rows(std::string_view entity) {
    auto ddb = tby::testing::dynamodb_client();
    Value request{{"TableName", physical(entity)},
                  {"KeyConditionExpression", "corp_id = :c"},
                  {"ExpressionAttributeValues", {{":c", {{"S", kCorp}}}}}};
    std::vector<Value> out;
    for (;;) {
      Value reply = ddb->query(request);
      for (const Value& item : reply["Items"]) out.push_back(rowshape::to_plain(item));
      if (!reply.contains("LastEvaluatedKey")) break;
      request["ExclusiveStartKey"] = reply["LastEvaluatedKey"];
    }
    return out;
  }

  static Value row(std::string_view entity, std::string_view sk) {
    auto ddb = tby::testing::dynamodb_client();
    Value reply = ddb->get_item(Value{{"TableName", physical(entity)},
                                      {"Key", {{"corp_id", {{"S", kCorp}}}, {"sk", {{"S", sk}}}}}});
    if (!reply.contains("Item")) return nullptr;
    return rowshape::to_plain(reply["Item"]);
  }

  static std::string text(std::string_view entity, std::string_view sk, const char* field) {
    const Value r = row(entity, sk);
    if (!r.is_object() || !r.contains(field) || !r[field].is_string()) return "(missing)";
    return r[field].get<std::string>();
  }
};

TEST_F(GoldenTest, RowCountsPerTable) {
  const std::map<std::string_view, std::size_t> expected = {
      {"households", 2},         {"guardians", 3},          {"guardian_dedupe", 3},
      {"guardian_key_index", 3}, {"custody_links", 5},      {"pickup_passes", 2},
      {"children", 4},           {"child_dedupe", 4},       {"rooms", 3},
      {"waitlist", 3},           {"enrollments", 3},        {"enrollment_requirements", 15},
      {"staff", 4},              {"staff_clearances", 6},   {"room_briefings", 6},
      {"staff_shifts", 3},       {"attendance", 3},         {"attendance_dedupe", 3},
      {"room_transfers", 3},     {"emergency_musters", 3},  {"care_events", 2},
      {"breastmilk", 2},         {"sleep_episodes", 3},     {"allergies", 2},
      {"immunizations", 2},      {"med_authorizations", 2}, {"mar_logs", 2},
      {"incidents", 4},          {"documents", 2},          {"observations", 2},
      {"screenings", 2},         {"tuition_plans", 2},      {"invoices", 2},
      {"payments", 2},           {"subsidies", 2},          {"subsidy_claims", 2},
      {"menus", 2},              {"meals_served", 2},       {"haccp_logs", 2},
      {"messages", 2},           {"activities", 3},         {"erasure_requests", 2},
      {"audit_logs", 3},  // two entries and the head
      {"billing_replays", 4},  // the look-ups of two invoices and two claims
      {"sequences", 40},  // 39 counters and the marker
  };
  std::size_t total = 0;
  for (const rowshape::TableRow& table : rowshape::TABLES) {
    ASSERT_TRUE(expected.contains(table.entity)) << table.entity;
  }
  for (const auto& [entity, count] : expected) {
    EXPECT_EQ(rows(entity).size(), count) << entity;
    total += rows(entity).size();
  }
  EXPECT_EQ(total, 176u);
}

TEST_F(GoldenTest, CountersNumberTheRowsWithoutGaps) {
  const std::map<std::string_view, std::int64_t> expected = {
      {"HH", 2},    {"GUARD", 3}, {"CUST", 5},  {"PASS", 2},  {"CHD", 4},   {"ROOM", 3},
      {"WAIT", 3},  {"ENR", 3},   {"REQ", 15},  {"STF", 4},   {"CRED", 6},  {"BRIEF", 6},
      {"SHIFT", 3}, {"ATT", 3},   {"XFER", 3},  {"MSTR", 3},  {"CARE", 2},  {"MILK", 2},
      {"SLP", 3},   {"ALRG", 2},  {"IMM", 2},   {"MED", 2},   {"MAR", 2},   {"INC", 4},
      {"DOC", 2},   {"OBS", 2},   {"SCRN", 2},  {"PLAN", 2},  {"INV", 2},   {"PAY", 2},
      {"SUB", 2},   {"CLM", 2},   {"MENU", 2},  {"MEAL", 2},  {"HACCP", 2}, {"MSG", 2},
      {"ACT", 3},   {"ERAS", 2},  {"AUD", 2},
  };
  ASSERT_EQ(expected.size(), rowshape::COUNTER_NAMES.size());
  for (std::size_t i = 0; i < rowshape::COUNTER_NAMES.size(); ++i) {
    const std::string_view name = rowshape::COUNTER_NAMES[i];
    const rowshape::PkRow pk = rowshape::ENTITY_PK_MAP[i];
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(expected.contains(name));
    const std::int64_t n = expected.at(name);
    EXPECT_EQ(unordered(row("sequences", name)),
              unordered(Value{{"corp_id", kCorp}, {"sk", name}, {"n", n}}));
    std::set<std::string> ids;
    for (const Value& r : rows(pk.entity)) {
      if (r["sk"] == rowshape::AUDIT_HEAD_SK) continue;
      ids.insert(r[std::string(pk.pk_field)].get<std::string>());
    }
    std::set<std::string> numbered;
    for (std::int64_t k = 1; k <= n; ++k) numbered.insert(rowshape::new_id(name, k));
    EXPECT_EQ(ids, numbered);
  }
  EXPECT_EQ(unordered(row("sequences", rowshape::SEED_SENTINEL)),
            unordered(Value{{"corp_id", kCorp}, {"sk", "_seed_complete"}, {"done", true}}));
}

TEST_F(GoldenTest, AuditChainIsTheDemoChain) {
  const std::string genesis(64, '0');
  EXPECT_EQ(unordered(row("audit_logs", "AUD-0001")),
            unordered(Value{{"corp_id", kCorp},
                   {"sk", "AUD-0001"},
                   {"audit_id", "AUD-0001"},
                   {"entity_type", "child"},
                   {"entity_id", "CHD-0001"},
                   {"actor_role", "owner"},
                   {"action", "seed_init"},
                   {"details", "{\"child_id\": \"CHD-0001\"}"},
                   {"prev_hash", genesis},
                   {"entry_hash", kH1},
                   {"created_at", "2026-01-11T08:00:00.000000Z"}}));
  EXPECT_EQ(unordered(row("audit_logs", "AUD-0002")),
            unordered(Value{{"corp_id", kCorp},
                   {"sk", "AUD-0002"},
                   {"audit_id", "AUD-0002"},
                   {"entity_type", "room"},
                   {"entity_id", "ROOM-0001"},
                   {"actor_role", "director"},
                   {"action", "seed_ready"},
                   {"details", "{\"room_id\": \"ROOM-0001\"}"},
                   {"prev_hash", kH1},
                   {"entry_hash", kH2},
                   {"created_at", "2026-01-12T08:00:00.000000Z"}}));
  EXPECT_EQ(unordered(row("audit_logs", "_audit_head")),
            unordered(Value{{"corp_id", kCorp}, {"sk", "_audit_head"}, {"head", kH2}}));
}

TEST_F(GoldenTest, DocumentObjectIsStoredByItsDigest) {
  const Value doc = row("documents", "DOC-0001");
  EXPECT_EQ(doc["s3_key"], kDocKey);
  EXPECT_EQ(doc["sha256"], kDocDigest);
  EXPECT_EQ(doc["content_ref"], "s3://tby-docs/" + std::string(kDocKey));
  EXPECT_EQ(doc["size_bytes"], 48);
  EXPECT_EQ(doc["has_bytes"], true);
  const platform::aws::S3Object object =
      tby::testing::s3_client()->get_object(rowshape::S3_BUCKET, kDocKey);
  EXPECT_EQ(object.body, kDocBytes);
  EXPECT_EQ(object.body.size(), 48u);
  EXPECT_EQ(text("documents", "DOC-0002", "s3_key"), "");
}

// The fields of one row per table of the first four steps, keys first (in
// the order the seed declares them; compared as sets, since that is what
// the service keeps).
TEST_F(GoldenTest, RowsHoldExactlyTheirFields) {
  const struct {
    const char* entity;
    const char* sk;
    std::vector<std::string> fields;
  } cases[] = {
      {"households", "HH-0002",
       {"household_id", "name", "street_address", "open_balance_cents", "created_at",
        "updated_at"}},
      {"guardians", "GUARD-0003",
       {"guardian_id", "household_id", "first_name", "last_name", "email", "email_hash",
        "pickup_pin", "pickup_pin_hash", "phone", "access_key_hash", "access_key_lookup",
        "created_at", "updated_at"}},
      {"pickup_passes", "PASS-0002",
       {"pass_id", "child_id", "issued_by_guardian_id", "delegate_name", "pass_code_hash", "expires_at",
        "status", "used_at", "cancelled_at", "cancel_reason", "created_at", "updated_at"}},
      {"children", "CHD-0003",
       {"child_id", "first_name", "last_name", "dob", "dedupe_hash", "subject_ref", "party_ref",
        "gestational_weeks", "primary_language", "medical_notes", "excluded_until",
        "erasure_status", "legal_hold", "created_at", "updated_at"}},
      {"custody_links", "CUST-0003",
       {"custody_id", "child_id", "guardian_id", "household_id", "relationship",
        "legal_custody", "pickup_right", "medical_consent", "education_view", "media_publish",
        "financial_payer", "restriction_kind", "restriction_expires_at", "court_document_id",
        "created_at", "updated_at"}},
      {"rooms", "ROOM-0001",
       {"room_id", "name", "age_min_months", "age_max_months", "licensed_capacity",
        "max_ratio_children_per_staff", "nap_ratio_children_per_staff", "allow_infant_mixing",
        "created_at", "updated_at"}},
      {"waitlist", "WAIT-0002",
       {"waitlist_id", "child_id", "room_id", "priority_tier", "priority_rank",
        "desired_start_date", "status", "offer_expires_at", "offered_at", "accepted_at",
        "resolved_at", "created_at", "updated_at"}},
      {"enrollments", "ENR-0003",
       {"enrollment_id", "child_id", "room_id", "schedule_pattern", "start_date", "waitlist_id",
        "sibling_rank", "status", "enrolled_at", "created_at", "updated_at"}},
      {"enrollment_requirements", "REQ-0010",
       {"requirement_id", "enrollment_id", "child_id", "req_kind", "status", "due_at",
        "is_overdue", "document_id", "waive_reason", "resolved_at", "created_at",
        "updated_at"}},
      {"staff", "STF-0004",
       {"staff_id", "full_name", "role_title", "home_room_id", "linked_guardian_id", "status",
        "status_reason", "created_at", "updated_at"}},
      {"staff_clearances", "CRED-0006",
       {"clearance_id", "staff_id", "clearance_kind", "certificate_no", "issued_at",
        "expires_at", "created_at", "updated_at"}},
      {"room_briefings", "BRIEF-0004",
       {"briefing_id", "staff_id", "room_id", "acknowledged_at", "is_valid", "created_at",
        "updated_at"}},
      {"staff_shifts", "SHIFT-0003",
       {"shift_id", "staff_id", "room_id", "status", "clocked_in_at", "clocked_out_at",
        "override_used", "override_reason", "created_at", "updated_at"}},
      {"attendance", "ATT-0003",
       {"attendance_id", "child_id", "room_id", "guardian_id", "pickup_pin", "pass_code_hash",
        "client_event_id", "status", "checked_in_at", "checked_out_at",
        "checked_out_by_guardian_id", "created_at", "updated_at"}},
      {"attendance_dedupe", "in:seed-att-0002", {"attendance_id", "created_at"}},
      {"room_transfers", "XFER-0002",
       {"transfer_id", "child_id", "from_room_id", "to_room_id", "reason", "status",
        "accepting_staff_id", "accepted_at", "cancelled_at", "created_at", "updated_at"}},
      {"emergency_musters", "MSTR-0003",
       {"muster_id", "reason", "status", "subjects", "closed_at", "created_at", "updated_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity);
    const Value r = row(c.entity, c.sk);
    ASSERT_TRUE(r.is_object());
    std::set<std::string> keys;
    for (const auto& [name, value] : r.items()) keys.insert(name);
    std::set<std::string> expected = {"corp_id", "sk"};
    expected.insert(c.fields.begin(), c.fields.end());
    EXPECT_EQ(keys, expected);
  }
  const Value subject = row("emergency_musters", "MSTR-0001")["subjects"][0];
  std::set<std::string> keys;
  for (const auto& [name, value] : subject.items()) keys.insert(name);
  EXPECT_EQ(keys, (std::set<std::string>{"subject_kind", "subject_id", "room_id", "status",
                                         "updated_at"}));
}

TEST_F(GoldenTest, SpotValuesOfEveryTable) {
  const std::string t10 = "2026-01-10T08:00:00.000000Z";
  const std::string t11 = "2026-01-11T08:00:00.000000Z";
  const std::string t12 = "2026-01-12T08:00:00.000000Z";
  // The look-up rows are keyed by tokens of the seeded values.
  const auto token = [](const char* purpose, const char* value) {
    return cloudhold::hmac_token(kCorp, purpose, value);
  };
  const struct {
    const char* entity;
    std::string sk;
    const char* field;
    Value expected;
  } cases[] = {
      {"households", "HH-0001", "open_balance_cents", 125000},
      {"households", "HH-0002", "created_at", t11},
      {"guardians", "GUARD-0002", "household_id", "HH-0002"},
      {"guardians", "GUARD-0003", "updated_at", t10},
      {"guardian_dedupe", token("guardian_email", "grace.lindqvist@example.com"), "guardian_id",
       "GUARD-0003"},
      {"guardian_key_index", token("access_key", "key-496173825864917253648291"), "created_at",
       t11},
      {"pickup_passes", "PASS-0001", "expires_at", "2028-12-31T23:59:59.000000Z"},
      {"pickup_passes", "PASS-0001", "cancel_reason", ""},
      {"pickup_passes", "PASS-0002", "status", "revoked"},
      {"pickup_passes", "PASS-0002", "cancelled_at", t11},
      {"pickup_passes", "PASS-0002", "cancel_reason", "schedule_change"},
      {"children", "CHD-0001", "created_at", "2024-12-01T08:00:00.000000Z"},
      {"children", "CHD-0001", "subject_ref", "seed-subject-chd-0001"},
      {"children", "CHD-0001", "party_ref", "pty-seed-chd-0001"},
      {"children", "CHD-0002", "legal_hold", true},
      {"children", "CHD-0003", "erasure_status", "restricted"},
      {"children", "CHD-0003", "excluded_until", "2028-01-01T00:00:00.000000Z"},
      {"children", "CHD-0004", "gestational_weeks", 34},
      {"children", "CHD-0004", "erasure_status", "active"},
      {"child_dedupe", token("child_dedupe", "theo|okafor|2024-01-10"), "child_id", "CHD-0002"},
      {"custody_links", "CUST-0003", "restriction_kind", "court_order"},
      {"custody_links", "CUST-0003", "pickup_right", false},
      {"custody_links", "CUST-0003", "court_document_id", "DOC-0001"},
      {"custody_links", "CUST-0004", "guardian_id", "GUARD-0002"},
      {"custody_links", "CUST-0005", "media_publish", false},
      {"custody_links", "CUST-0005", "financial_payer", true},
      {"rooms", "ROOM-0001", "allow_infant_mixing", false},
      {"rooms", "ROOM-0002", "nap_ratio_children_per_staff", 10},
      {"rooms", "ROOM-0003", "age_max_months", 72},
      {"waitlist", "WAIT-0001", "offer_expires_at", ""},
      {"waitlist", "WAIT-0003", "priority_tier", "staff_child"},
      {"waitlist", "WAIT-0003", "offered_at", t10},
      {"enrollments", "ENR-0002", "enrolled_at", ""},
      {"enrollments", "ENR-0003", "waitlist_id", ""},
      {"enrollments", "ENR-0001", "sibling_rank", 1},
      {"enrollment_requirements", "REQ-0001", "req_kind", "immunization_record"},
      {"enrollment_requirements", "REQ-0005", "resolved_at", t11},
      {"enrollment_requirements", "REQ-0009", "req_kind", "tuition_agreement"},
      {"enrollment_requirements", "REQ-0009", "resolved_at", ""},
      {"enrollment_requirements", "REQ-0010", "status", "waived"},
      {"enrollment_requirements", "REQ-0010", "waive_reason", "Medical deferral approved"},
      {"enrollment_requirements", "REQ-0010", "resolved_at", t11},
      {"enrollment_requirements", "REQ-0013", "document_id", "DOC-0001"},
      {"enrollment_requirements", "REQ-0015", "resolved_at", t10},
      {"enrollment_requirements", "REQ-0015", "is_overdue", false},
      {"staff", "STF-0001", "role_title", "lead_teacher"},
      {"staff", "STF-0004", "status_reason", "Leave review"},
      {"staff", "STF-0003", "status_reason", ""},
      {"staff_clearances", "CRED-0005", "staff_id", "STF-0003"},
      {"staff_clearances", "CRED-0006", "certificate_no", "SEED-CERT-0006"},
      {"staff_clearances", "CRED-0004", "clearance_kind", "cpr_first_aid"},
      {"room_briefings", "BRIEF-0003", "room_id", "ROOM-0001"},
      {"room_briefings", "BRIEF-0006", "staff_id", "STF-0003"},
      {"room_briefings", "BRIEF-0006", "acknowledged_at", t10},
      {"staff_shifts", "SHIFT-0003", "clocked_out_at", "2026-01-10T16:00:00.000000Z"},
      {"staff_shifts", "SHIFT-0001", "clocked_in_at", t12},
      {"attendance", "ATT-0001", "status", "checked_in"},
      {"attendance", "ATT-0002", "checked_out_by_guardian_id", "GUARD-0001"},
      {"attendance", "ATT-0003", "pass_code_hash", ""},
      {"attendance", "ATT-0003", "checked_out_at", "2026-01-12T16:45:00.000000Z"},
      {"attendance_dedupe", "in:seed-att-0003", "attendance_id", "ATT-0003"},
      {"attendance_dedupe", "in:seed-att-0001", "created_at", t11},
      {"room_transfers", "XFER-0003", "reason", "parent_pickup"},
      {"room_transfers", "XFER-0001", "status", "in_transit"},
      {"emergency_musters", "MSTR-0003", "closed_at", t10},
      {"emergency_musters", "MSTR-0001", "subjects",
       Value::array({Value{{"subject_kind", "child"},
                           {"subject_id", "CHD-0001"},
                           {"room_id", "ROOM-0001"},
                           {"status", "unaccounted"},
                           {"updated_at", t12}}})},
      {"care_events", "CARE-0002", "quantity_ml", 120},
      {"breastmilk", "MILK-0002", "storage_mode", "refrigerated"},
      {"sleep_episodes", "SLP-0001", "child_id", "CHD-0002"},
      {"allergies", "ALRG-0001", "epipen_required", true},
      {"immunizations", "IMM-0002", "exemption_kind", "medical"},
      {"med_authorizations", "MED-0002", "med_name", "Cetirizine"},
      {"mar_logs", "MAR-0001", "witness_staff_id", "STF-0002"},
      {"incidents", "INC-0003", "temp_tenths_f", 1012},
      {"documents", "DOC-0002", "has_bytes", false},
      {"observations", "OBS-0001", "media_doc_ids", Value::array({"DOC-0001"})},
      {"screenings", "SCRN-0002", "risk_level", "monitor"},
      {"tuition_plans", "PLAN-0002", "schedule_pattern", "part_time_mwf"},
      {"invoices", "INV-0002", "balance_cents", 90000},
      {"payments", "PAY-0001", "reference", "ACH-2026-0001"},
      {"subsidies", "SUB-0001", "voucher_no", "CCDF-2026-8841"},
      {"subsidy_claims", "CLM-0002", "status", "submitted"},
      {"menus", "2026-01-23#lunch", "menu_id", "MENU-0001"},
      {"meals_served", "CHD-0002#2026-01-22#am_snack", "substitution_applied",
       "Peanut-free prep table"},
      {"haccp_logs", "HACCP-0002", "temp_tenths_f", -20},
      {"messages", "MSG-0002", "sender_id", "STF-0001"},
      {"activities", "ACT-0003", "kind", "licensing_audit"},
      {"erasure_requests", "ERAS-0001", "status", "blocked_retention"},
      {"audit_logs", "AUD-0002", "entity_type", "room"},
      {"billing_replays", "CLM#SUB-0002#2026-02", "record_ids", Value::array({"CLM-0002"})},
  };
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entity) + " " + c.sk + " " + c.field);
    const Value r = row(c.entity, c.sk);
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(r.contains(c.field));
    EXPECT_EQ(unordered(r[c.field]), unordered(c.expected));
    covered.insert(c.entity);
  }
  EXPECT_EQ(covered.size(), rowshape::TABLES.size() + 1) << "and the billing look-ups";
}

// Every row of the first four steps in full (as unordered maps). Per table:
// the field names, then one row of values each, the first value being the sort
// key. "T10", "T11" and "T12" stand for the seed's stamps; "*" marks a sealed
// field, a token or a fictional value, which must be non-empty text here and
// is checked by value elsewhere.
constexpr std::string_view kFullRows = R"json({
"households": [
  ["household_id", "name", "street_address", "open_balance_cents", "created_at", "updated_at"],
  ["HH-0001", "*", "*", 125000, "T12", "T12"],
  ["HH-0002", "*", "*", 90000, "T11", "T11"]],
"guardians": [
  ["guardian_id", "household_id", "first_name", "last_name", "email", "email_hash",
   "pickup_pin", "pickup_pin_hash", "phone", "access_key_hash", "access_key_lookup",
   "created_at", "updated_at"],
  ["GUARD-0001", "HH-0001", "*", "*", "*", "*", "*", "*", "*", "*", "*", "T12", "T12"],
  ["GUARD-0002", "HH-0002", "*", "*", "*", "*", "*", "*", "*", "*", "*", "T11", "T11"],
  ["GUARD-0003", "HH-0002", "*", "*", "*", "*", "*", "*", "*", "*", "*", "T10", "T10"]],
"pickup_passes": [
  ["pass_id", "child_id", "issued_by_guardian_id", "delegate_name", "pass_code_hash",
   "expires_at", "status", "used_at", "cancelled_at", "cancel_reason", "created_at",
   "updated_at"],
  ["PASS-0001", "CHD-0001", "GUARD-0001", "*", "*", "2028-12-31T23:59:59.000000Z", "active",
   "", "", "", "T12", "T12"],
  ["PASS-0002", "CHD-0002", "GUARD-0002", "*", "*", "2028-12-31T23:59:59.000000Z", "revoked",
   "", "T11", "schedule_change", "T11", "T11"]],
"children": [
  ["child_id", "first_name", "last_name", "dob", "dedupe_hash", "subject_ref", "party_ref",
   "gestational_weeks", "primary_language", "medical_notes", "excluded_until",
   "erasure_status", "legal_hold", "created_at", "updated_at"],
  ["CHD-0001", "*", "*", "*", "*", "seed-subject-chd-0001", "pty-seed-chd-0001", 40, "en",
   "Pollen sensitivity", "", "active", false, "2024-12-01T08:00:00.000000Z",
   "2024-12-01T08:00:00.000000Z"],
  ["CHD-0002", "*", "*", "*", "*", "seed-subject-chd-0002", "pty-seed-chd-0002", 39, "en",
   "Peanut anaphylaxis plan", "", "active", true, "T11", "T11"],
  ["CHD-0003", "*", "*", "*", "*", "seed-subject-chd-0003", "pty-seed-chd-0003", 38, "es",
   "Dairy sensitivity", "2028-01-01T00:00:00.000000Z", "restricted", false, "T10", "T10"],
  ["CHD-0004", "*", "*", "*", "*", "seed-subject-chd-0004", "pty-seed-chd-0004", 34, "en",
   "Prematurity follow-up", "", "active", false, "T10", "T10"]],
"custody_links": [
  ["custody_id", "child_id", "guardian_id", "household_id", "relationship", "legal_custody",
   "pickup_right", "medical_consent", "education_view", "media_publish", "financial_payer",
   "restriction_kind", "restriction_expires_at", "court_document_id", "created_at",
   "updated_at"],
  ["CUST-0001", "CHD-0001", "GUARD-0001", "HH-0001", "parent", true, true, true, true, true,
   true, "none", "", "", "T12", "T12"],
  ["CUST-0002", "CHD-0001", "GUARD-0002", "HH-0002", "parent", true, true, true, true, true,
   true, "none", "", "", "T11", "T11"],
  ["CUST-0003", "CHD-0002", "GUARD-0003", "HH-0002", "emergency_contact", false, false, false,
   false, false, false, "court_order", "2028-12-31T23:59:59.000000Z", "DOC-0001", "T10",
   "T10"],
  ["CUST-0004", "CHD-0002", "GUARD-0002", "HH-0002", "parent", true, true, true, true, true,
   true, "none", "", "", "T11", "T11"],
  ["CUST-0005", "CHD-0004", "GUARD-0001", "HH-0001", "parent", true, true, true, true, false,
   true, "none", "", "", "T10", "T10"]],
"rooms": [
  ["room_id", "name", "age_min_months", "age_max_months", "licensed_capacity",
   "max_ratio_children_per_staff", "nap_ratio_children_per_staff", "allow_infant_mixing",
   "created_at", "updated_at"],
  ["ROOM-0001", "Butterfly Discovery Room", 0, 24, 12, 6, 8, false, "T12", "T12"],
  ["ROOM-0002", "Oak Toddler Studio", 12, 48, 12, 6, 10, true, "T11", "T11"],
  ["ROOM-0003", "Pre-K Garden Room", 0, 72, 16, 10, 12, true, "T10", "T10"]],
"waitlist": [
  ["waitlist_id", "child_id", "room_id", "priority_tier", "priority_rank",
   "desired_start_date", "status", "offer_expires_at", "offered_at", "accepted_at",
   "resolved_at", "created_at", "updated_at"],
  ["WAIT-0001", "CHD-0004", "ROOM-0001", "sibling", 1, "2026-02-01", "waiting", "", "", "",
   "", "T12", "T12"],
  ["WAIT-0002", "CHD-0003", "ROOM-0002", "standard", 5, "2026-03-01", "offered",
   "2028-12-31T23:59:59.000000Z", "T11", "", "", "T11", "T11"],
  ["WAIT-0003", "CHD-0002", "ROOM-0002", "staff_child", 2, "2026-04-01", "offered",
   "2028-12-31T23:59:59.000000Z", "T10", "", "", "T10", "T10"]],
"enrollments": [
  ["enrollment_id", "child_id", "room_id", "schedule_pattern", "start_date", "waitlist_id",
   "sibling_rank", "status", "enrolled_at", "created_at", "updated_at"],
  ["ENR-0001", "CHD-0001", "ROOM-0001", "full_time", "2026-01-12", "WAIT-0001", 1, "active",
   "T12", "T12", "T12"],
  ["ENR-0002", "CHD-0002", "ROOM-0002", "full_time", "2026-01-15", "WAIT-0002", 2, "pending",
   "", "T11", "T11"],
  ["ENR-0003", "CHD-0004", "ROOM-0001", "full_time", "2026-01-12", "", 2, "active", "T10",
   "T10", "T10"]],
"enrollment_requirements": [
  ["requirement_id", "enrollment_id", "child_id", "req_kind", "status", "due_at",
   "is_overdue", "document_id", "waive_reason", "resolved_at", "created_at", "updated_at"],
  ["REQ-0001", "ENR-0001", "CHD-0001", "immunization_record", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T11", "T11", "T11"],
  ["REQ-0002", "ENR-0001", "CHD-0001", "physical_exam", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T11", "T11", "T11"],
  ["REQ-0003", "ENR-0001", "CHD-0001", "emergency_contacts", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T11", "T11", "T11"],
  ["REQ-0004", "ENR-0001", "CHD-0001", "tuition_agreement", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T11", "T11", "T11"],
  ["REQ-0005", "ENR-0001", "CHD-0001", "media_consent", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T11", "T11", "T11"],
  ["REQ-0006", "ENR-0002", "CHD-0002", "immunization_record", "open",
   "2028-02-15T00:00:00.000000Z", false, "", "", "", "T11", "T11"],
  ["REQ-0007", "ENR-0002", "CHD-0002", "physical_exam", "open",
   "2028-02-15T00:00:00.000000Z", false, "", "", "", "T11", "T11"],
  ["REQ-0008", "ENR-0002", "CHD-0002", "emergency_contacts", "open",
   "2028-02-15T00:00:00.000000Z", false, "", "", "", "T11", "T11"],
  ["REQ-0009", "ENR-0002", "CHD-0002", "tuition_agreement", "open",
   "2028-02-15T00:00:00.000000Z", false, "", "", "", "T11", "T11"],
  ["REQ-0010", "ENR-0002", "CHD-0002", "media_consent", "waived",
   "2028-02-15T00:00:00.000000Z", false, "", "Medical deferral approved", "T11", "T11",
   "T11"],
  ["REQ-0011", "ENR-0003", "CHD-0004", "immunization_record", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T10", "T10", "T10"],
  ["REQ-0012", "ENR-0003", "CHD-0004", "physical_exam", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T10", "T10", "T10"],
  ["REQ-0013", "ENR-0003", "CHD-0004", "emergency_contacts", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T10", "T10", "T10"],
  ["REQ-0014", "ENR-0003", "CHD-0004", "tuition_agreement", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T10", "T10", "T10"],
  ["REQ-0015", "ENR-0003", "CHD-0004", "media_consent", "received",
   "2026-02-01T00:00:00.000000Z", false, "DOC-0001", "", "T10", "T10", "T10"]],
"staff": [
  ["staff_id", "full_name", "role_title", "home_room_id", "linked_guardian_id", "status",
   "status_reason", "created_at", "updated_at"],
  ["STF-0001", "*", "lead_teacher", "ROOM-0001", "", "active", "", "T12", "T12"],
  ["STF-0002", "*", "teacher", "ROOM-0001", "", "active", "", "T11", "T11"],
  ["STF-0003", "*", "nurse", "ROOM-0002", "", "active", "", "T10", "T10"],
  ["STF-0004", "*", "assistant", "ROOM-0002", "", "suspended", "Leave review", "T10", "T10"]],
"staff_clearances": [
  ["clearance_id", "staff_id", "clearance_kind", "certificate_no", "issued_at", "expires_at",
   "created_at", "updated_at"],
  ["CRED-0001", "STF-0001", "background_check", "SEED-CERT-0001", "2026-01-05", "2028-12-31",
   "T12", "T12"],
  ["CRED-0002", "STF-0001", "cpr_first_aid", "SEED-CERT-0002", "2026-01-05", "2028-12-31",
   "T12", "T12"],
  ["CRED-0003", "STF-0002", "background_check", "SEED-CERT-0003", "2026-01-05", "2028-12-31",
   "T11", "T11"],
  ["CRED-0004", "STF-0002", "cpr_first_aid", "SEED-CERT-0004", "2026-01-05", "2028-12-31",
   "T11", "T11"],
  ["CRED-0005", "STF-0003", "background_check", "SEED-CERT-0005", "2026-01-05", "2028-12-31",
   "T10", "T10"],
  ["CRED-0006", "STF-0003", "cpr_first_aid", "SEED-CERT-0006", "2026-01-05", "2028-12-31",
   "T10", "T10"]],
"room_briefings": [
  ["briefing_id", "staff_id", "room_id", "acknowledged_at", "is_valid", "created_at",
   "updated_at"],
  ["BRIEF-0001", "STF-0001", "ROOM-0001", "T12", true, "T12", "T12"],
  ["BRIEF-0002", "STF-0001", "ROOM-0002", "T12", true, "T12", "T12"],
  ["BRIEF-0003", "STF-0002", "ROOM-0001", "T11", true, "T11", "T11"],
  ["BRIEF-0004", "STF-0002", "ROOM-0002", "T11", true, "T11", "T11"],
  ["BRIEF-0005", "STF-0003", "ROOM-0001", "T10", true, "T10", "T10"],
  ["BRIEF-0006", "STF-0003", "ROOM-0002", "T10", true, "T10", "T10"]],
"staff_shifts": [
  ["shift_id", "staff_id", "room_id", "status", "clocked_in_at", "clocked_out_at",
   "override_used", "override_reason", "created_at", "updated_at"],
  ["SHIFT-0001", "STF-0002", "ROOM-0001", "active", "T12", "", false, "", "T12", "T12"],
  ["SHIFT-0002", "STF-0003", "ROOM-0002", "active", "T11", "", false, "", "T11", "T11"],
  ["SHIFT-0003", "STF-0001", "ROOM-0002", "completed", "T10", "2026-01-10T16:00:00.000000Z",
   false, "", "T10", "T10"]],
"attendance": [
  ["attendance_id", "child_id", "room_id", "guardian_id", "pickup_pin", "pass_code_hash",
   "client_event_id", "status", "checked_in_at", "checked_out_at",
   "checked_out_by_guardian_id", "created_at", "updated_at"],
  ["ATT-0001", "CHD-0001", "ROOM-0001", "GUARD-0001", "*", "*", "seed-att-0001", "checked_in",
   "T11", "", "", "T11", "T11"],
  ["ATT-0002", "CHD-0004", "ROOM-0001", "GUARD-0001", "*", "*", "seed-att-0002",
   "checked_out", "T12", "2026-01-12T16:30:00.000000Z", "GUARD-0001", "T12", "T12"],
  ["ATT-0003", "CHD-0002", "ROOM-0002", "GUARD-0002", "*", "", "seed-att-0003", "checked_out",
   "T10", "2026-01-12T16:45:00.000000Z", "GUARD-0002", "T10", "T10"]],
"attendance_dedupe": [
  ["attendance_id", "created_at"],
  ["in:seed-att-0001", "ATT-0001", "T11"],
  ["in:seed-att-0002", "ATT-0002", "T12"],
  ["in:seed-att-0003", "ATT-0003", "T10"]],
"room_transfers": [
  ["transfer_id", "child_id", "from_room_id", "to_room_id", "reason", "status",
   "accepting_staff_id", "accepted_at", "cancelled_at", "created_at", "updated_at"],
  ["XFER-0001", "CHD-0001", "ROOM-0001", "ROOM-0002", "ratio_balance", "in_transit", "", "",
   "", "T12", "T12"],
  ["XFER-0002", "CHD-0002", "ROOM-0003", "ROOM-0002", "age_transition", "in_transit", "", "",
   "", "T11", "T11"],
  ["XFER-0003", "CHD-0002", "ROOM-0002", "ROOM-0003", "parent_pickup", "in_transit", "", "",
   "", "T10", "T10"]],
"emergency_musters": [
  ["muster_id", "reason", "status", "subjects", "closed_at", "created_at", "updated_at"],
  ["MSTR-0001", "Quarterly fire evacuation drill", "active",
   [{"subject_kind": "child", "subject_id": "CHD-0001", "room_id": "ROOM-0001",
     "status": "unaccounted", "updated_at": "T12"}], "", "T12", "T12"],
  ["MSTR-0002", "Perimeter gate check muster", "active",
   [{"subject_kind": "staff", "subject_id": "STF-0002", "room_id": "ROOM-0001",
     "status": "accounted", "updated_at": "T11"}], "", "T11", "T11"],
  ["MSTR-0003", "Storm shelter readiness test", "closed",
   [{"subject_kind": "staff", "subject_id": "STF-0001", "room_id": "ROOM-0001",
     "status": "accounted", "updated_at": "T10"}], "T10", "T10", "T10"]]
})json";

// Replaces the stamp names of kFullRows, at any depth, with the stamps.
Value with_stamps(const Value& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "T10") return "2026-01-10T08:00:00.000000Z";
    if (s == "T11") return "2026-01-11T08:00:00.000000Z";
    if (s == "T12") return "2026-01-12T08:00:00.000000Z";
    return value;
  }
  Value out = value;
  if (value.is_array() || value.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) *it = with_stamps(*it);
  }
  return out;
}

TEST_F(GoldenTest, EveryRowOfTheFirstFourStepsInFull) {
  const Value tables = Value::parse(kFullRows);
  for (const auto& [entity, table] : tables.items()) {
    SCOPED_TRACE(entity);
    const Value& fields = table[0];
    EXPECT_EQ(rows(entity).size(), table.size() - 1);
    for (std::size_t i = 1; i < table.size(); ++i) {
      const std::string sk = table[i][0].get<std::string>();
      SCOPED_TRACE(sk);
      const Value stored = row(entity, sk);
      ASSERT_TRUE(stored.is_object());
      Value expected{{"corp_id", kCorp}, {"sk", sk}};
      // A look-up row's first value is its key, not one of its fields.
      const std::size_t skip = fields.size() + 1 == table[i].size() ? 1 : 0;
      ASSERT_EQ(fields.size() + skip, table[i].size());
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const std::string name = fields[f].get<std::string>();
        Value value = with_stamps(table[i][f + skip]);
        if (value == "*") {
          ASSERT_TRUE(stored.contains(name)) << name;
          EXPECT_TRUE(stored[name].is_string() && !stored[name].get<std::string>().empty())
              << name;
          value = stored[name];
        }
        expected[name] = value;
      }
      EXPECT_EQ(unordered(stored), unordered(expected));
    }
  }
}

TEST_F(GoldenTest, SealedFieldsOpenOnlyUnderTheirOwnData) {
  const struct {
    const char* entity;
    const char* sk;
    const char* field;
    std::string aad;
    std::string expected;  // empty: must not open
  } cases[] = {
      {"guardians", "GUARD-0001", "first_name", "alpha-corp|guardians|GUARD-0001|first_name",
       "Maya"},
      {"guardians", "GUARD-0001", "last_name", "alpha-corp|guardians|GUARD-0001|last_name",
       "Rivera"},
      {"guardians", "GUARD-0002", "email", "alpha-corp|guardians|GUARD-0002|email",
       "daniel.okafor@example.com"},
      {"guardians", "GUARD-0003", "pickup_pin", "alpha-corp|guardians|GUARD-0003|pickup_pin",
       "2958"},
      {"children", "CHD-0001", "first_name", "alpha-corp|children|CHD-0001|first_name", "Lucia"},
      {"children", "CHD-0004", "last_name", "alpha-corp|children|CHD-0004|last_name", "Brennan"},
      {"children", "CHD-0003", "dob", "alpha-corp|children|CHD-0003|dob", "2023-09-01"},
      {"attendance", "ATT-0001", "pickup_pin", "alpha-corp|attendance|ATT-0001|pickup_pin",
       "8093"},
      {"attendance", "ATT-0003", "pickup_pin", "alpha-corp|attendance|ATT-0003|pickup_pin",
       "7618"},
      // Another record's or another field's data.
      {"guardians", "GUARD-0001", "first_name", "alpha-corp|guardians|GUARD-0002|first_name", ""},
      {"guardians", "GUARD-0001", "first_name", "alpha-corp|guardians|GUARD-0001|last_name", ""},
      {"children", "CHD-0002", "dob", "alpha-corp|children|CHD-0001|dob", ""},
      {"attendance", "ATT-0001", "pickup_pin", "alpha-corp|attendance|ATT-0002|pickup_pin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sk) + " " + c.field + " under " + c.aad);
    const std::string sealed = text(c.entity, c.sk, c.field);
    EXPECT_TRUE(sealed.starts_with("enc:v2:"));
    if (c.expected.empty()) {
      EXPECT_EQ(outcome([&] { cloudhold::decrypt_pii(sealed, c.aad); }),
                "value:decryption_failed");
    } else {
      EXPECT_EQ(cloudhold::decrypt_pii(sealed, c.aad), c.expected);
    }
  }
  // The staff record keeps its names in clear; STF-0004 shares CHD-0004's last name.
  EXPECT_EQ(text("staff", "STF-0004", "full_name"), "Connor Brennan");
}

TEST_F(GoldenTest, TokensAreTheStoresKeyedTokens) {
  const struct {
    const char* entity;
    const char* sk;
    const char* field;
    const char* purpose;
    const char* value;
  } cases[] = {
      {"guardians", "GUARD-0001", "email_hash", "guardian_email", "maya.rivera@example.com"},
      {"guardians", "GUARD-0003", "email_hash", "guardian_email", "grace.lindqvist@example.com"},
      {"guardians", "GUARD-0001", "pickup_pin_hash", "guardian_pin", "8093"},
      {"guardians", "GUARD-0002", "pickup_pin_hash", "guardian_pin", "7618"},
      {"guardians", "GUARD-0001", "access_key_lookup", "access_key",
       "key-738264915527384619285736"},
      {"guardians", "GUARD-0003", "access_key_lookup", "access_key",
       "key-815392746618293574826153"},
      {"pickup_passes", "PASS-0001", "pass_code_hash", "pass_code", "4718"},
      {"pickup_passes", "PASS-0002", "pass_code_hash", "pass_code", "3084"},
      {"attendance", "ATT-0001", "pass_code_hash", "pass_code", "4718"},
      {"attendance", "ATT-0002", "pass_code_hash", "pass_code", "4718"},
      {"children", "CHD-0001", "dedupe_hash", "child_dedupe", "lucia|rivera|2024-06-15"},
      {"children", "CHD-0004", "dedupe_hash", "child_dedupe", "milo|brennan|2025-08-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sk) + " " + c.field);
    EXPECT_EQ(text(c.entity, c.sk, c.field), cloudhold::hmac_token(kCorp, c.purpose, c.value));
  }

  // Each look-up row is keyed by its record's token and names the record.
  const struct {
    const char* index;
    const char* entity;
    const char* sk;
    const char* token_field;
    const char* id_field;
  } lookups[] = {
      {"guardian_dedupe", "guardians", "GUARD-0002", "email_hash", "guardian_id"},
      {"guardian_key_index", "guardians", "GUARD-0001", "access_key_lookup", "guardian_id"},
      {"child_dedupe", "children", "CHD-0003", "dedupe_hash", "child_id"},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.index);
    const Value index_row = row(l.index, text(l.entity, l.sk, l.token_field));
    ASSERT_TRUE(index_row.is_object());
    EXPECT_EQ(index_row[l.id_field], l.sk);
    EXPECT_EQ(index_row["created_at"], row(l.entity, l.sk)["created_at"]);
  }

  const struct {
    const char* sk;
    const char* key;
  } keys[] = {
      {"GUARD-0001", "key-738264915527384619285736"},
      {"GUARD-0002", "key-496173825864917253648291"},
      {"GUARD-0003", "key-815392746618293574826153"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.sk);
    const std::string hash = text("guardians", k.sk, "access_key_hash");
    EXPECT_TRUE(hash.starts_with("scrypt$"));
    EXPECT_EQ(hash.size(), 168u);
    EXPECT_TRUE(sealcraft::verify_secret(k.key, hash));
    EXPECT_FALSE(sealcraft::verify_secret("key-000000000000000000000000", hash));
  }
}

// Runs on its own store: it writes to the seeded corp.
TEST(GoldenChainTest, FirstStoreEntryAfterTheSeedContinuesTheChain) {
  tby::testing::Nimbrel::shared().reset();
  cloudhold::store.reset_cache();
  cloudhold::seed_all();
  const Value entry = cloudhold::append_audit(kCorp, "child", "CHD-0001", "owner", "update");
  EXPECT_EQ(entry["audit_id"], "AUD-0003");
  EXPECT_EQ(entry["prev_hash"], kH2);
  EXPECT_EQ(cloudhold::next_seq(kCorp, "HH"), 3);
}

}  // namespace
}  // namespace tby::sproutbed
