/*
 * These tests run execute_erasure on staged children, documents and S3 objects, and check what is
 * left in the store, in the bucket and in the audit trail. A typical test opens a request, adds
 * the rows or faults that matter, executes, and often executes again, because much of the contract
 * lies in what a second run does: it is refused, blocks anew, or finishes a deletion. The
 * eight-year rule is also tested by itself, and the receipt is checked with OpenSSL against the
 * public key that KMS returns. The fault tests separate what was committed from what failed
 * afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <thread>
#include <vector>

#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"
#include "platform/text/encoding.h"

namespace tby::compliance {
namespace {

using testing_support::kCorp;
using testing_support::kT0;
using testing_support::outcome;

class ShredTest : public testing_support::ComplianceStoreTest {
 protected:
  // A child with a legal-custody guardian and an open request: ERAS-000n.
  std::string open_request(const std::string& child_id, Value child_extra = Value::object()) {
    // The guardian takes the digits of the child id, so CHD-0001 goes with GUARD-0001 and the
    // children of one test do not share a guardian.
    put_family(child_id, "GUARD-" + child_id.substr(4), std::move(child_extra));
    return request_erasure(kCorp, child_id, "GUARD-" + child_id.substr(4), "Please erase",
                           {.as_of = "2026-01-10T00:00:00Z"})["erasure_id"];
  }
  // Writes straight to the bucket without touching a document row, which lets a test leave an
  // object that no row records.
  void put_object(const std::string& key, const std::string& bytes) {
    raw_s3->put_object(std::string(rowshape::S3_BUCKET), key, bytes, {});
  }
  // Gives "ok" while the object exists and "aws:NoSuchKey" once it is gone.
  std::string object_outcome(const std::string& key) {
    return outcome([&] { raw_s3->get_object(std::string(rowshape::S3_BUCKET), key); });
  }
  // An empty s3_key makes a document without bytes, and the reference, hash, size and flag all
  // follow from it. The hash and size are fixed values, not computed from an object.
  void put_document(const std::string& doc_id, const std::string& child_id, Value tags,
                    const std::string& s3_key) {
    put("documents", doc_id,
        rowshape::make_row(rowshape::kDocumentFields,
                           {doc_id, child_id, "Report", "medical", "staff", std::move(tags), s3_key,
                            s3_key.empty() ? "" : "s3://tby-docs/" + s3_key, "application/pdf",
                            !s3_key.empty(), s3_key.empty() ? "" : "ab12", s3_key.empty() ? 0 : 4,
                            kT0, kT0}));
  }
};

TEST_F(ShredTest, EightCalendarYears) {
  struct Case {
    const char* created;
    const char* as_of;
    bool within;
  };
  // The cases stand in pairs on either side of the anniversary, a microsecond apart. The leap day
  // rows show that the cutoff falls on 28 February in 2100, which is not a leap year, but on 29
  // February in 2032.
  const std::vector<Case> cases = {
      {"2018-03-01T00:00:00Z", "2026-03-01T00:00:00Z", false},
      {"2018-03-01T00:00:00Z", "2026-02-28T23:59:59.999999Z", true},
      {"2092-02-29T12:00:00Z", "2100-02-28T12:00:00Z", false},
      {"2092-02-29T12:00:00Z", "2100-02-28T11:59:59.999999Z", true},
      {"2024-02-29T00:00:00Z", "2032-02-29T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.created) + " / " + c.as_of);
    EXPECT_EQ(within_8_calendar_years(rowshape::parse_iso(c.created), rowshape::parse_iso(c.as_of)),
              c.within);
  }
  // Eight years after 9995 is 10003, beyond the last year a stamp can hold, so the function throws
  // instead of answering.
  EXPECT_EQ(outcome([] {
              within_8_calendar_years(rowshape::parse_iso("9995-01-01T00:00:00Z"),
                                      rowshape::parse_iso("9999-01-01T00:00:00Z"));
            }),
            "value:invalid_as_of");
}

TEST_F(ShredTest, HoldsAreListedInTheirOrder) {
  struct Case {
    const char* name;
    Value child_extra;
    std::vector<std::pair<std::string, Value>> rows;  // table, fields
    const char* as_of;
    Value holds;
  };
  // The child and status are part of the id, so the two incidents of one case do not overwrite
  // each other.
  const auto incident = [](const char* child, const char* other, const char* status) {
    return std::pair<std::string, Value>{
        "incidents", Value{{"incident_id", std::string("INC-") + child + status},
                           {"child_id", child}, {"other_child_id", other}, {"status", status}}};
  };
  const auto invoice = [](const char* child, int balance, const char* created) {
    return std::pair<std::string, Value>{
        "invoices", Value{{"invoice_id", std::string("INV-") + child + created},
                          {"child_id", child}, {"balance_cents", balance}, {"created_at", created}}};
  };
  // The second case has a closed incident of its own child, which must not count, and a reopened
  // one that names the child only as the other party. A paid invoice gives the retention reason
  // without the unpaid one, and an invoice exactly eight years old gives none. The claim without a
  // date has to be held, because its age cannot be shown.
  const std::vector<Case> cases = {
      {"legal hold, unpaid young invoice", Value{{"legal_hold", true}},
       {invoice("CHD-0001", 500, "2025-01-01T00:00:00.000000Z")}, "2026-01-10T00:00:00Z",
       Value{"legal_hold", "unpaid_balance", "financial_retention_8y"}},
      {"closed incident none, reopened as the other child", Value::object(),
       {incident("CHD-0009", "CHD-0002", "reopened"), incident("CHD-0002", "", "closed")},
       "2026-01-10T00:00:00Z", Value{"open_incident"}},
      {"a paid invoice still young", Value::object(),
       {invoice("CHD-0003", 0, "2025-01-01T00:00:00.000000Z")}, "2026-01-10T00:00:00Z",
       Value{"financial_retention_8y"}},
      {"an old invoice at its anniversary", Value::object(),
       {invoice("CHD-0004", 0, "2018-03-01T00:00:00.000000Z")}, "2026-03-01T00:00:00Z",
       Value::array()},
      {"a claim without created_at", Value::object(),
       {{"subsidy_claims", Value{{"claim_id", "CLM-0001"}, {"child_id", "CHD-0005"}}}},
       "2026-01-10T00:00:00Z", Value{"financial_retention_8y"}},
      // A far future as_of does not age a record out: holds use the server clock.
      {"a fresh subsidy and a future as_of", Value::object(),
       {{"subsidies", Value{{"subsidy_id", "SUB-0001"}, {"child_id", "CHD-0006"},
                            {"created_at", rowshape::utc_now()}}}},
       "2100-01-01T00:00:00Z", Value{"financial_retention_8y"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one corp, so a child of its own keeps the rows of earlier cases out of each
    // result.
    const std::string child = "CHD-000" + std::to_string(++n);
    const std::string id = open_request(child, c.child_extra);
    for (const auto& [table, fields] : c.rows) {
      // The row is stored under the value of its first field, so the id must stand first in each
      // literal above.
      put(table, fields.begin().value().get<std::string>(), fields);
    }
    const Value done = execute_erasure(kCorp, id, {.as_of = c.as_of});
    EXPECT_EQ(done["hold_reasons"], c.holds);
    EXPECT_EQ(done["status"], c.holds.empty() ? "completed" : "blocked_retention");
    if (!c.holds.empty()) {
      // A block leaves the child restricted as the request made it; it is neither shredded nor
      // released.
      EXPECT_EQ(raw_row("children", kCorp, child)["erasure_status"], "restricted");
      EXPECT_EQ(audit_entries(kCorp).back()["action"], "blocked");
    }
  }
}

TEST_F(ShredTest, ABlockedRequestIsReblockedOnlyWhenItsHoldsChange) {
  // The legal hold and the invoice below give three reasons, two of them from the one invoice: its
  // balance and its age.
  const std::string id = open_request("CHD-0001", Value{{"legal_hold", true}});
  put("invoices", "INV-0001",
      Value{{"invoice_id", "INV-0001"}, {"child_id", "CHD-0001"}, {"balance_cents", 100},
            {"created_at", "2025-01-01T00:00:00.000000Z"}});
  execute_erasure(kCorp, id);
  // The same set in another stored order is the same block.
  Value stored = raw_row("erasure_requests", kCorp, id);
  // The order is changed by hand, since an execution would store the reasons in their fixed order.
  stored["hold_reasons"] = Value{"financial_retention_8y", "legal_hold", "unpaid_balance"};
  raw_put("erasure_requests", stored);
  const tby::testing::Footprint before = footprint();
  EXPECT_EQ(outcome([&] { execute_erasure(kCorp, id); }), "value:invalid_erasure");
  EXPECT_EQ(footprint(), before);
  Value child = raw_row("children", kCorp, "CHD-0001");
  // Lifting the legal hold changes the set from three reasons to two, so the next execution is
  // accepted and blocks again under the shorter list.
  child["legal_hold"] = false;
  raw_put("children", child);
  EXPECT_EQ(execute_erasure(kCorp, id)["hold_reasons"],
            (Value{"unpaid_balance", "financial_retention_8y"}));
  // Two blocks were recorded; the refused execution between them added none.
  EXPECT_EQ(event_count("erasure.blocked"), 2u);
  // The invoice carried both remaining reasons, so without it nothing holds the child.
  raw_delete("invoices", kCorp, "INV-0001");
  EXPECT_EQ(execute_erasure(kCorp, id)["status"], "completed");
  // The child has no documents, so the completed request has nothing pending and a further
  // execution is refused, not taken as a retry.
  EXPECT_EQ(outcome([&] { execute_erasure(kCorp, id); }), "value:invalid_erasure");
}

// Checks an ECDSA signature over the raw message, which OpenSSL hashes itself. Both the key and
// the signature are expected in DER form, as KMS returns them once the base64 is decoded.
bool verifies(const std::string& der_key, const std::string& message, const std::string& der_sig) {
  // d2i_PUBKEY moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der_key.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der_key.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls are compared with 1, because OpenSSL may report failure as zero or as a negative
  // number. The result is kept until the context and key are freed.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_sig.data()), der_sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(ShredTest, ShreddingErasesTheChildItsDocumentsAndObjects) {
  const std::string id = open_request("CHD-0001");
  put_child("CHD-0002");
  // Kept to show that the sealed values really change, which the decrypted placeholders alone
  // would not prove.
  const Value sealed_before = raw_row("children", kCorp, "CHD-0001");
  // Its own document with bytes replaced once (an older object stays in the
  // folder), its own document without bytes, its own tagging others, and
  // another child's document tagging it and a third child.
  put_object("alpha-corp/DOC-0001/old.bin", "old");
  // The row below records only this newer object, so the older one can be reached through the
  // folder alone.
  put_object("alpha-corp/DOC-0001/new.bin", "new!");
  put_document("DOC-0001", "CHD-0001", Value::array(), "alpha-corp/DOC-0001/new.bin");
  put_document("DOC-0002", "CHD-0001", Value::array(), "");
  put_document("DOC-0003", "CHD-0001", Value{"CHD-0002"}, "");
  put_object("alpha-corp/DOC-0004/a.bin", "keep");
  // The child is tagged twice, and both tags must go while the third child's tag stays.
  put_document("DOC-0004", "CHD-0002", Value{"CHD-0001", "CHD-0003", "CHD-0001"},
               "alpha-corp/DOC-0004/a.bin");

  const Value done = execute_erasure(kCorp, id, {.as_of = "2026-01-11T00:00:00Z"});
  const std::string now = "2026-01-11T00:00:00.000000Z";
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["shredded_at"], now);
  // The result is the request after the objects were deleted, so the list is already empty here.
  EXPECT_EQ(done["pending_object_keys"], Value::array());

  const Value child = raw_row("children", kCorp, "CHD-0001");
  for (auto [field, plain] : {std::pair{"first_name", "REDACTED"},
                              std::pair{"last_name", "REDACTED"}, std::pair{"dob", "1900-01-01"}}) {
    SCOPED_TRACE(field);
    EXPECT_NE(child[field], sealed_before[field]);
    // Decrypting with the child's own field context also proves that the placeholders were sealed
    // for this very row and field.
    EXPECT_EQ(cloudhold::decrypt_pii(child[field].get<std::string>(),
                                     rowshape::sealed_field_aad(kCorp, "children", "CHD-0001", field)),
              plain);
  }
  EXPECT_EQ(child["medical_notes"], "");
  EXPECT_EQ(child["erasure_status"], "crypto_shredded");
  // The subject reference survives, since the receipt names it and the record must remain
  // traceable without personal data.
  EXPECT_EQ(child["subject_ref"], "SUBJ-CHD-0001");
  EXPECT_EQ(child["updated_at"], now);
  EXPECT_TRUE(raw_row("child_dedupe", kCorp, "dd-CHD-0001").is_null());
  // The other child's dedupe row shows that only the shredded child's entry was removed.
  EXPECT_FALSE(raw_row("child_dedupe", kCorp, "dd-CHD-0002").is_null());

  // Documents that never had bytes are stripped and stamped as well, so all three look the same
  // afterwards.
  for (const char* doc_id : {"DOC-0001", "DOC-0002", "DOC-0003"}) {
    SCOPED_TRACE(doc_id);
    const Value doc = raw_row("documents", kCorp, doc_id);
    EXPECT_EQ(doc["has_bytes"], false);
    EXPECT_EQ(doc["s3_key"], "");
    EXPECT_EQ(doc["content_ref"], "");
    EXPECT_EQ(doc["sha256"], "");
    EXPECT_EQ(doc["size_bytes"], 0);
    EXPECT_EQ(doc["updated_at"], now);
  }
  // The child's own document keeps its tags for others; only documents of other children are
  // untagged.
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0003")["tagged_child_ids"], Value{"CHD-0002"});
  const Value other = raw_row("documents", kCorp, "DOC-0004");
  EXPECT_EQ(other["tagged_child_ids"], Value{"CHD-0003"});
  EXPECT_EQ(other["has_bytes"], true);
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0001/new.bin"), "aws:NoSuchKey");
  // This object was recorded nowhere, so its absence shows that the folder was deleted too, not
  // just the recorded key.
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0001/old.bin"), "aws:NoSuchKey");
  // Removing a tag must not touch the other child's object.
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0004/a.bin"), "ok");

  // The receipt: the compact sorted JSON, signed by the KMS key it names.
  EXPECT_EQ(done["shred_algorithm"], "ECDSA_SHA_256");
  // Rebuilt by hand, because a change in key order, spacing or stamp format would make earlier
  // receipts impossible to verify.
  const std::string receipt =
      R"({"child_id":"CHD-0001","erasure_id":")" + id +
      R"(","shredded_at":")" + now + R"(","subject_ref":"SUBJ-CHD-0001"})";
  // The key is looked up by the id stored on the request, which shows that the record alone is
  // enough to find it.
  const Value pub = tby::testing::kms_client()->get_public_key(
      Value{{"KeyId", done["shred_key_id"].get<std::string>()}});
  const std::string der_key = *platform::text::decode_base64(pub["PublicKey"].get<std::string>());
  const std::string der_sig =
      *platform::text::decode_base64(done["shred_signature"].get<std::string>());
  EXPECT_TRUE(verifies(der_key, receipt, der_sig));
  // One added space must break the signature; otherwise the check above would prove little.
  EXPECT_FALSE(verifies(der_key, receipt + " ", der_sig));

  std::vector<std::string> actions;
  for (const Value& e : audit_entries(kCorp)) actions.push_back(e["action"]);
  // The deletion has an entry of its own after the completion, as it happens in a later
  // transaction.
  EXPECT_EQ(actions, (std::vector<std::string>{"request", "erasure_completed", "objects_deleted"}));
  // DOC-0001 gives its key and its folder, DOC-0002 and DOC-0003 a folder each: four entries.
  EXPECT_EQ(audit_entries(kCorp).back()["details"], "{\"count\": 4}");
  EXPECT_EQ(outcome([&] { request_erasure(kCorp, "CHD-0001", "GUARD-0001", "Again"); }),
            "value:child_erased");
  EXPECT_EQ(outcome([&] { execute_erasure(kCorp, id); }), "value:invalid_erasure");
}

TEST_F(ShredTest, RefusalsInTheirOrder) {
  const std::string id = open_request("CHD-0001");
  put_child("CHD-0002");
  // Written directly, because request_erasure would refuse a child that does not exist.
  put("erasure_requests", "ERAS-0009",
      rowshape::make_row(rowshape::kErasureRequestFields,
                         {"ERAS-0009", "CHD-0404", "S", "GUARD-0001", "r", "pending_review",
                          Value::array(), "", kT0, kT0}));
  const tby::testing::Footprint before = footprint();
  struct Case {
    const char* name;
    std::string id;
    WriteOptions opts;
    std::string expected;
  };
  // Several rows use an unknown request id together with a bad role or stamp, so the error shows
  // which check comes first: the role, then the stamps, then the request and last its child.
  const std::vector<Case> cases = {
      {"nurse", "ERAS-0404", {.actor_role = "nurse"}, "permission:insufficient_role"},
      {"role before as_of", id, {.as_of = "x", .actor_role = "teacher"},
       "permission:insufficient_role"},
      {"as_of", "ERAS-0404", {.as_of = "x"}, "value:invalid_as_of"},
      {"as_known_at", "ERAS-0404", {.as_known_at = "x"}, "value:invalid_as_of"},
      {"no request", "ERAS-0404", {}, "not_found:erasure_not_found"},
      {"no child", "ERAS-0009", {}, "not_found:child_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { execute_erasure(kCorp, c.id, c.opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(ShredTest, AFailedDeletionIsRetriedByTheNextExecution) {
  TBY_NIMBREL_ONLY();
  const std::string id = open_request("CHD-0001");
  put_object("alpha-corp/DOC-0001/a.bin", "a");
  put_document("DOC-0001", "CHD-0001", Value::array(), "alpha-corp/DOC-0001/a.bin");
  // Recorded keys are deleted with DeleteObject before the folders, so the fault strikes at the
  // first object.
  nimbrel.add_fault(tby::testing::server_fault("s3", "DeleteObject"));
  EXPECT_EQ(outcome([&] { execute_erasure(kCorp, id); }), "unavailable:blob_unavailable");
  nimbrel.clear_faults();
  // Committed all the same: the child is shredded and the object pending.
  EXPECT_EQ(raw_row("children", kCorp, "CHD-0001")["erasure_status"], "crypto_shredded");
  const Value pending = raw_row("erasure_requests", kCorp, id);
  EXPECT_EQ(pending["status"], "completed");
  // The recorded key comes first and its folder second, the order in which shred_documents lists
  // them.
  EXPECT_EQ(pending["pending_object_keys"],
            (Value{"alpha-corp/DOC-0001/a.bin", "alpha-corp/DOC-0001/"}));
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0001/a.bin"), "ok");

  const Value retried = execute_erasure(kCorp, id);
  EXPECT_EQ(retried["pending_object_keys"], Value::array());
  // The retry must return the first receipt. A new signature would be a second proof for one
  // erasure.
  EXPECT_EQ(retried["shred_signature"], pending["shred_signature"]);
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0001/a.bin"), "aws:NoSuchKey");
  // Two executions ran, but the shredding was announced once; the retry added just the deletion.
  EXPECT_EQ(event_count("erasure.erasure_completed"), 1u);
  EXPECT_EQ(event_count("erasure.objects_deleted"), 1u);
  EXPECT_EQ(outcome([&] { execute_erasure(kCorp, id); }), "value:invalid_erasure");
}

TEST_F(ShredTest, AFailedPublicationReachesTheCallerAndErasureEventsReachTheDeadLetterQueue) {
  TBY_NIMBREL_ONLY();
  const std::string id = open_request("CHD-0001");
  put_object("alpha-corp/DOC-0001/a.bin", "a");
  put_document("DOC-0001", "CHD-0001", Value::array(), "alpha-corp/DOC-0001/a.bin");
  cloudhold::detail::set_event_publisher({});  // the real fan-out
  // Emptied first, so that what is read at the end comes from this test's executions.
  drain_queue("tby-compliance-dlq");
  nimbrel.add_fault(tby::testing::server_fault("sqs", "SendMessage"));
  // The error arises after the commit but before the objects are deleted, which is why the request
  // is completed below while the object still exists.
  EXPECT_EQ(outcome([&] { execute_erasure(kCorp, id); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(raw_row("erasure_requests", kCorp, id)["status"], "completed");
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0001/a.bin"), "ok");
  // For the caller the repair is the same as after a failed deletion: execute again, and the
  // pending list is worked off.
  EXPECT_EQ(execute_erasure(kCorp, id)["pending_object_keys"], Value::array());
  EXPECT_EQ(object_outcome("alpha-corp/DOC-0001/a.bin"), "aws:NoSuchKey");
  std::string dlq;
  for (const std::string& body : drain_queue("tby-compliance-dlq")) dlq += body + "\n";
  // Checks the event of the second execution, since the deletion is recorded only after the retry
  // has removed the objects.
  EXPECT_NE(dlq.find("\"erasure.objects_deleted\""), std::string::npos) << dlq;
}

TEST_F(ShredTest, TwoExecutionsShredOnce) {
  // The child has no documents on purpose. With objects pending, the second execution could count
  // as a retry and succeed, and the outcomes would no longer be fixed.
  const std::string id = open_request("CHD-0001");
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = outcome([&] { execute_erasure(kCorp, id); }); });
  }
  for (std::thread& t : threads) t.join();
  // Either thread may win, so the outcomes are sorted before they are compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "value:invalid_erasure"}));
  EXPECT_EQ(event_count("erasure.erasure_completed"), 1u);
  std::size_t completed = 0;
  // The comparison gives a bool, which adds one for each matching entry.
  for (const Value& e : audit_entries(kCorp)) completed += e["action"] == "erasure_completed";
  EXPECT_EQ(completed, 1u);
}

}  // namespace
}  // namespace tby::compliance
