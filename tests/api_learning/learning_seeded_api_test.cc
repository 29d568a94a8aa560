// The learning routes and the document bytes of a real tallowby on the
// seeded demo corp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/learning/learning.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/api_replies.h"
#include "tests/support/footprint.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::Footprint;
using testing::header_or;
using testing::kSeedCorp;
using testing::listed;
using testing::verdict;

class LearningApiTest : public testing::SeededApiTest {
 protected:
  Footprint footprint() {
    return testing::footprint(store, kSeedCorp, {"documents", "observations", "screenings"},
                              {"DOC", "OBS", "SCRN", "AUD"});
  }
  // Raw bytes to the document's content route.
  ApiReply put_bytes(const std::string& id, const std::string& bytes,
                     const std::string& content_type, const std::string& role = "teacher") {
    return api.send("PUT", "/api/documents/" + id + "/content", role, kSeedCorp, bytes,
                    {{"Content-Type", content_type}});
  }
};

TEST_F(LearningApiTest, TheSeededCorp) {
  EXPECT_EQ(listed(get("/api/documents?has_bytes=true", "viewer"), "document_id"), "DOC-0001");
  EXPECT_EQ(listed(get("/api/documents?has_bytes=false", "viewer"), "document_id"), "DOC-0002");

  // A new court order of CHD-0002 takes bytes and gives them back.
  const ApiReply made = post(
      "/api/documents",
      {{"child_id", "CHD-0002"}, {"name", "Custody order"}, {"kind", "court_order"}}, "teacher");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["has_bytes"], false);
  const std::string id = made.json()["document_id"];
  const std::string pdf = "%PDF-1.4\n% order\n";
  const ApiReply up = put_bytes(id, pdf, "application/pdf");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["has_bytes"], true);
  EXPECT_EQ(up.json()["size_bytes"], static_cast<int>(pdf.size()));
  const ApiReply down = get("/api/documents/" + id + "/content", "viewer");
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, pdf);
  EXPECT_EQ(header_or(down, "Content-Type"), "application/pdf");
  EXPECT_EQ(listed(get("/api/documents?has_bytes=true&kind=court_order"), "document_id"), id);

  // CHD-0004, born at 34 weeks, screened a month after the seed's screening.
  const ApiReply screened =
      post("/api/screenings",
           {{"child_id", "CHD-0004"}, {"tool_name", "ASQ-SE2"}, {"as_of", "2026-02-11T08:00:00Z"}});
  ASSERT_EQ(screened.status, 201) << screened.body;
  EXPECT_EQ(screened.json()["chronological_age_months"], 6);
  EXPECT_EQ(screened.json()["adjusted_age_months"], 5);
  EXPECT_EQ(screened.json()["risk_level"], "on_track");
}

TEST_F(LearningApiTest, NullListsAreRefusedAndAbsentOnesDefault) {
  const Footprint before = footprint();
  struct Refused {
    const char* name;
    std::string target;
    Value body;
    std::string expected;
  };
  const std::vector<Refused> refused = {
      {"tags as null",
       "/api/documents",
       {{"child_id", "CHD-0001"}, {"name", "Form"}, {"tagged_child_ids", nullptr}},
       "400 invalid_document"},
      {"tags as text",
       "/api/documents",
       {{"child_id", "CHD-0001"}, {"name", "Form"}, {"tagged_child_ids", "CHD-0001"}},
       "400 invalid_document"},
      {"media as null",
       "/api/observations",
       {{"child_id", "CHD-0001"},
        {"framework", "ELOF"},
        {"domain_code", "ELOF-LC"},
        {"summary", "x"},
        {"media_doc_ids", nullptr}},
       "400 invalid_observation"},
      {"a staff id of two words",
       "/api/observations",
       {{"child_id", "CHD-0001"},
        {"framework", "ELOF"},
        {"domain_code", "ELOF-LC"},
        {"summary", "x"},
        {"staff_id", "STF 0001"}},
       "400 invalid_observation"},
      {"media naming no document",
       "/api/observations",
       {{"child_id", "CHD-0001"},
        {"framework", "ELOF"},
        {"domain_code", "ELOF-LC"},
        {"summary", "x"},
        {"media_doc_ids", Value::array({"DOC-0404"})}},
       "404 document_not_found"},
      {"scores as null",
       "/api/screenings",
       {{"child_id", "CHD-0001"}, {"tool_name", "ASQ-3"}, {"score_json", nullptr}},
       "400 invalid_screening"},
      {"a score over 1000",
       "/api/screenings",
       {{"child_id", "CHD-0001"}, {"tool_name", "ASQ-3"}, {"score_json", {{"motor", 1001}}}},
       "400 invalid_screening"},
      {"a document with its id chosen",
       "/api/documents",
       {{"document_id", "DOC-0001"}, {"child_id", "CHD-0001"}, {"name", "Form"}},
       "409 duplicate_pk"},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(verdict(post(c.target, c.body, "teacher")), c.expected) << c.name;
  }
  EXPECT_EQ(verdict(post("/api/documents", {{"child_id", "CHD-0001"}, {"name", "Form"}}, "viewer")),
            "403 insufficient_role");
  EXPECT_EQ(footprint(), before);

  struct Accepted {
    const char* name;
    std::string target;
    Value body;
    Value expected;
  };
  const std::vector<Accepted> accepted = {
      {"a document without its optional values",
       "/api/documents",
       {{"child_id", "CHD-0001"}, {"name", "Form"}},
       {{"kind", "other"}, {"visibility", "staff"}, {"tagged_child_ids", Value::array()}}},
      {"an observation with no media and no visibility",
       "/api/observations",
       {{"child_id", "CHD-0001"},
        {"framework", "ELOF"},
        {"domain_code", "ELOF-LC"},
        {"summary", "Counted to ten"},
        {"media_doc_ids", Value::array()}},
       {{"media_doc_ids", Value::array()}, {"visibility", "guardian"}, {"staff_id", ""}}},
      {"a screening without scores and risk level",
       "/api/screenings",
       {{"child_id", "CHD-0001"}, {"tool_name", "ASQ-3"}},
       {{"score_json", Value::object()}, {"risk_level", "on_track"}}},
  };
  for (const Accepted& c : accepted) {
    const ApiReply reply = post(c.target, c.body, "teacher");
    ASSERT_EQ(reply.status, 201) << c.name << ": " << reply.body;
    for (const auto& [field, value] : c.expected.items()) {
      EXPECT_EQ(reply.json()[field], value) << c.name << ": " << field;
    }
  }
}

TEST_F(LearningApiTest, ListsAndReads) {
  // Known at a time after the seed and before the tests: only seeded rows.
  const std::string seeded = "as_known_at=2026-06-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string target, field, expected;
  };
  const std::vector<Case> cases = {
      {"documents of one child", "/api/documents?child_id=CHD-0002&" + seeded, "document_id",
       "DOC-0002"},
      {"documents by kind", "/api/documents?kind=immunization&" + seeded, "document_id",
       "DOC-0001"},
      {"documents are bound by as_of", "/api/documents?as_of=2026-01-11T12:00:00Z", "document_id",
       "DOC-0002"},
      {"observations by framework", "/api/observations?framework=Montessori&" + seeded,
       "observation_id", "OBS-0002"},
      {"observations of one child", "/api/observations?child_id=CHD-0001&" + seeded,
       "observation_id", "OBS-0001"},
      {"screenings by risk", "/api/screenings?risk_level=monitor&" + seeded, "screening_id",
       "SCRN-0002"},
      {"screenings by tool", "/api/screenings?tool_name=ASQ-3&" + seeded, "screening_id",
       "SCRN-0001"},
      {"screenings are bound by as_of", "/api/screenings?as_of=2026-01-01T00:00:00Z",
       "screening_id", ""},
  };
  for (const Case& c : cases) {
    const ApiReply reply = get(c.target, "viewer");
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(listed(reply, c.field), c.expected) << c.name;
  }
  EXPECT_EQ(error_code(get("/api/documents?has_bytes=yes")), "invalid_request");

  const ApiReply doc = get("/api/documents/DOC-0001", "viewer");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.json()["size_bytes"], 48);
  EXPECT_EQ(doc.json().size(), rowshape::kDocumentFields.size());
  EXPECT_EQ(verdict(get("/api/documents/DOC-0404")), "404 document_not_found");
  EXPECT_EQ(verdict(get("/api/documents/DOC-0001?as_of=2026-01-11T00:00:00Z")),
            "404 document_not_found");
}

TEST_F(LearningApiTest, ByteRouteDecisions) {
  const auto s3 = testing::s3_client();
  // New bytes under another key take the older object with them.
  const std::string first = put_bytes("DOC-0002", "first", "text/plain").json()["s3_key"];
  const ApiReply second = put_bytes("DOC-0002", "second", "text/plain");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string key = second.json()["s3_key"];
  EXPECT_NE(key, first);
  EXPECT_EQ(s3->get_object(rowshape::S3_BUCKET, key).body, "second");
  EXPECT_THROW(s3->get_object(rowshape::S3_BUCKET, first), std::exception);

  // An erased child's document takes no bytes.
  Value child = store.row("children", kSeedCorp, "CHD-0002");
  child["erasure_status"] = "crypto_shredded";
  store.put("children", child);
  EXPECT_EQ(verdict(put_bytes("DOC-0002", "third", "text/plain")), "400 child_erased");
  EXPECT_EQ(store.row("documents", kSeedCorp, "DOC-0002")["s3_key"], key);
}

}  // namespace
}  // namespace tby
