// Learning and billing rows of the demo corp, and its one stored document
// object: a small PDF behind DOC-0001, a second document without bytes, an
// observation shared with guardians and one kept for staff, two screenings,
// two plans with open, part-paid invoices, two subsidies and two claims.
#include <array>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"

namespace tby::sproutbed::detail {
namespace {

constexpr std::string_view kPdfBytes = "%PDF-1.4\n% Seed Immunization Reference Document\n";
constexpr std::string_view kPdfType = "application/pdf";

// The only billing period before February: the first invoice and claim.
std::string_view period_of(std::string_view id) {
  return id == "INV-0001" || id == "CLM-0001" ? "2026-01" : "2026-02";
}

Value invoice_row(std::string_view id, std::string_view child, std::string_view guardian,
                  std::string_view plan, int late_minutes, int tuition, int late_fee, int total,
                  int paid, int balance, std::string_view stamp) {
  Value split = Value::object();
  split["guardian_id"] = guardian;
  split["percent"] = 100;
  // Stored "open" although part is paid: the seed applies no status rule.
  return rowshape::make_row(
      rowshape::kInvoiceFields,
      {id, child, guardian, plan, period_of(id), Value::array({split}), 100, late_minutes, tuition,
       late_fee, total, paid, 0, balance, "open", stamp, stamp});
}

Value claim_row(std::string_view id, std::string_view subsidy, std::string_view child, int attended,
                int excused, int billable, int cents, std::string_view status,
                std::string_view stamp) {
  return rowshape::make_row(rowshape::kSubsidyClaimFields,
                            {id, subsidy, child, period_of(id), attended, excused, excused,
                             billable, cents, 0, status, "", stamp, stamp});
}

Value one_score(std::string_view domain, int score) {
  Value map = Value::object();
  map[std::string(domain)] = score;
  return map;
}

}  // namespace

void seed_learning_and_billing(const SeedContext& ctx) {
  // Stored again on every run, before any row: the same bytes give the same
  // key, so an existing DOC-0001 row still names it.
  const auto [s3_key, sha256] = ctx.s3_put_fn(kCorp, "CHD-0001", "DOC-0001", kPdfBytes, kPdfType);
  const std::string content_ref = "s3://" + std::string(rowshape::S3_BUCKET) + "/" + s3_key;

  const std::string documents = table_for(ctx.tables, "documents");
  put_row(
      ctx, documents,
      rowshape::make_row(rowshape::kDocumentFields,
                         {"DOC-0001", "CHD-0001", "Infant Immunization Reference", "immunization",
                          "staff", Value::array({"CHD-0001"}), s3_key, content_ref, kPdfType, true,
                          sha256, static_cast<int>(kPdfBytes.size()), kT12, kT12}));
  put_row(ctx, documents,
          rowshape::make_row(
              rowshape::kDocumentFields,
              {"DOC-0002", "CHD-0002", "Pending Physical Exam Form", "physical_exam", "guardian",
               Value::array({"CHD-0002"}), "", "", "", false, "", 0, kT11, kT11}));

  const std::string observations = table_for(ctx.tables, "observations");
  put_row(ctx, observations,
          rowshape::make_row(rowshape::kObservationFields,
                             {"OBS-0001", "CHD-0001", "STF-0001", "ELOF", "ELOF-PMP",
                              "Tracked blocks smoothly across midline", Value::array({"DOC-0001"}),
                              "guardian", kT12}));
  put_row(ctx, observations,
          rowshape::make_row(
              rowshape::kObservationFields,
              {"OBS-0002", "CHD-0002", "STF-0002", "Montessori", "MONT-PL",
               "Initiated turn-taking during music time", Value::array(), "staff", kT11}));

  const std::string screenings = table_for(ctx.tables, "screenings");
  put_row(ctx, screenings,
          rowshape::make_row(rowshape::kScreeningFields,
                             {"SCRN-0001", "CHD-0001", "ASQ-3", 19, 19,
                              one_score("communication", 55), "on_track", kT12}));
  // Born at 34 weeks: adjusted age one month below the chronological age.
  put_row(ctx, screenings,
          rowshape::make_row(rowshape::kScreeningFields,
                             {"SCRN-0002", "CHD-0004", "ASQ-SE2", 5, 4,
                              one_score("self_regulation", 70), "monitor", kT11}));

  const std::string plans = table_for(ctx.tables, "tuition_plans");
  put_row(ctx, plans,
          rowshape::make_row(rowshape::kTuitionPlanFields,
                             {"PLAN-0001", "Infant Full Time", "infant", "full_time", 150000, 1000,
                              200, 5, kT12, kT12}));
  put_row(ctx, plans,
          rowshape::make_row(rowshape::kTuitionPlanFields,
                             {"PLAN-0002", "Toddler MWF", "toddler", "part_time_mwf", 120000, 500,
                              150, 10, kT11, kT11}));

  // INV-0002: (15 - 10 grace minutes) x 150 = 750 cents of late fee.
  const std::string invoices = table_for(ctx.tables, "invoices");
  put_row(ctx, invoices,
          invoice_row("INV-0001", "CHD-0001", "GUARD-0001", "PLAN-0001", 0, 150000, 0, 150000,
                      25000, 125000, kT12));
  put_row(ctx, invoices,
          invoice_row("INV-0002", "CHD-0002", "GUARD-0002", "PLAN-0002", 15, 99250, 750, 100000,
                      10000, 90000, kT11));

  const std::string payments = table_for(ctx.tables, "payments");
  put_row(ctx, payments,
          rowshape::make_row(rowshape::kPaymentFields, {"PAY-0001", "INV-0001", "payment", 25000,
                                                        "ach", "ACH-2026-0001", "", kT12, kT12}));
  put_row(ctx, payments,
          rowshape::make_row(rowshape::kPaymentFields, {"PAY-0002", "INV-0002", "payment", 10000,
                                                        "ach", "ACH-2026-0002", "", kT11, kT11}));

  const std::string subsidies = table_for(ctx.tables, "subsidies");
  put_row(ctx, subsidies,
          rowshape::make_row(rowshape::kSubsidyFields,
                             {"SUB-0001", "CHD-0002", "State CCDF Grant", "CCDF-2026-8841", 6500,
                              140000, 5, "2026-01-01", "2028-12-31", kT12}));
  put_row(ctx, subsidies,
          rowshape::make_row(rowshape::kSubsidyFields,
                             {"SUB-0002", "CHD-0004", "County Early Start", "CES-2026-4410", 5000,
                              110000, 4, "2026-01-01", "2028-12-31", kT11}));

  // claim_cents = billable days x the subsidy's daily rate, under its cap.
  const std::string claims = table_for(ctx.tables, "subsidy_claims");
  put_row(ctx, claims,
          claim_row("CLM-0001", "SUB-0001", "CHD-0002", 15, 1, 16, 104000, "draft", kT12));
  put_row(ctx, claims,
          claim_row("CLM-0002", "SUB-0002", "CHD-0004", 12, 0, 12, 60000, "submitted", kT11));

  // The look-up rows through which generating them again finds them.
  const std::string replays = table_for(ctx.tables, "billing_replays");
  const auto replay = [&](const std::string& sk, std::string_view id, std::string_view stamp) {
    put_if_absent(ctx.ddb, replays, sk, rowshape::billing_replay_row(Value::array({id}), stamp));
  };
  replay(rowshape::invoice_replay_sk("CHD-0001", period_of("INV-0001")), "INV-0001", kT12);
  replay(rowshape::invoice_replay_sk("CHD-0002", period_of("INV-0002")), "INV-0002", kT11);
  replay(rowshape::claim_replay_sk("SUB-0001", period_of("CLM-0001")), "CLM-0001", kT12);
  replay(rowshape::claim_replay_sk("SUB-0002", period_of("CLM-0002")), "CLM-0002", kT11);
}

}  // namespace tby::sproutbed::detail
