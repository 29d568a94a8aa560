// Document records on the seeded demo corp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/learning/learning_internal.h"
#include "app/learning/learning_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::learning {
namespace {

using testing_support::Footprint;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::LearningStoreTest;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

class DocumentsTest : public LearningStoreTest {};

TEST_F(DocumentsTest, NewDocumentHasNoBytes) {
  const Value doc = attach_document(kCorp, "CHD-0002", "Custody order",
                                    {.kind = "court_order",
                                     .tagged_child_ids = Value::array(),
                                     .as_of = "2026-12-01T08:00:00Z",
                                     .actor_role = "teacher"});
  EXPECT_EQ(keys_of(doc), names(detail::kDocumentFields));
  EXPECT_EQ(doc["document_id"], "DOC-0003");
  EXPECT_EQ(doc["kind"], "court_order");
  EXPECT_EQ(doc["visibility"], "staff");
  EXPECT_EQ(doc["tagged_child_ids"], Value::array());
  for (const char* empty : {"s3_key", "content_ref", "content_type", "sha256"}) {
    EXPECT_EQ(doc[empty], "") << empty;
  }
  EXPECT_EQ(doc["has_bytes"], false);
  EXPECT_EQ(doc["size_bytes"], 0);
  EXPECT_EQ(doc["created_at"], "2026-12-01T08:00:00.000000Z");
  EXPECT_EQ(doc["updated_at"], doc["created_at"]);
  EXPECT_EQ(StoreRows::by_name(stored("documents", "DOC-0003")), StoreRows::by_name(doc));
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "document");
  EXPECT_EQ(entry["action"], "create");
  EXPECT_EQ(entry["actor_role"], "teacher");

  const Value plain = attach_document(kCorp, "CHD-0001", "Photo",
                                      {.tagged_child_ids = Value{"CHD-0001", "CHD-0004"}});
  EXPECT_EQ(plain["kind"], "other");
  EXPECT_EQ(plain["tagged_child_ids"], (Value{"CHD-0001", "CHD-0004"}));
}

TEST_F(DocumentsTest, RefusedDocumentsWriteNothing) {
  patch("children", "CHD-0004", {{"erasure_status", "crypto_shredded"}});
  const Footprint before = footprint();
  struct Case {
    const char* name;
    Value child, name_value;
    DocumentOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no child", "", "Form", {}, "value:invalid_document"},
      {"no name", "CHD-0001", "", {}, "value:invalid_document"},
      {"a name over 200 characters",
       "CHD-0001",
       std::string(201, 'n'),
       {},
       "value:invalid_document"},
      {"a kind outside the set", "CHD-0001", "Form", {.kind = "photo"}, "value:invalid_document"},
      {"a visibility outside the set",
       "CHD-0001",
       "Form",
       {.visibility = "public"},
       "value:invalid_document"},
      {"tags as text",
       "CHD-0001",
       "Form",
       {.tagged_child_ids = "CHD-0001"},
       "value:invalid_document"},
      {"a tag of another kind",
       "CHD-0001",
       "Form",
       {.tagged_child_ids = Value::array({"DOC-0001"})},
       "value:invalid_document"},
      {"a tag twice",
       "CHD-0001",
       "Form",
       {.tagged_child_ids = Value{"CHD-0001", "CHD-0001"}},
       "value:invalid_document"},
      {"51 tags",
       "CHD-0001",
       "Form",
       {.tagged_child_ids = Value(std::vector<std::string>(51, "x"))},
       "value:invalid_document"},
      {"an unknown child", "CHD-0404", "Form", {}, "not_found:child_not_found"},
      {"an erased child", "CHD-0004", "Form", {}, "value:child_erased"},
      {"an unknown tagged child",
       "CHD-0001",
       "Form",
       {.tagged_child_ids = Value::array({"CHD-0404"})},
       "not_found:child_not_found"},
      {"an erased tagged child",
       "CHD-0001",
       "Form",
       {.tagged_child_ids = Value::array({"CHD-0004"})},
       "value:child_erased"},
      {"a viewer", "CHD-0001", "Form", {.actor_role = "viewer"}, "permission:insufficient_role"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { attach_document(kCorp, c.child, c.name_value, c.opts); }), c.expected)
        << c.name;
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(DocumentsTest, ReadsAtAPointInTime) {
  attach_document(kCorp, "CHD-0001", "Later", {.as_of = "2026-06-01T00:00:00Z"});
  struct Case {
    const char* name;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every document", {}, "DOC-0003,DOC-0001,DOC-0002"},
      {"one child", {.child_id = "CHD-0001"}, "DOC-0003,DOC-0001"},
      {"as of before the later one", {.as_of = "2026-05-01T00:00:00Z"}, "DOC-0001,DOC-0002"},
      {"known before the seed's first", {.as_known_at = "2026-01-11T12:00:00Z"}, "DOC-0002"},
      {"a blank child", {.child_id = " "}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(list_documents(kCorp, c.opts), "document_id"), c.expected) << c.name;
  }
  const std::vector<Value> rows = list_documents(kCorp, {.child_id = "CHD-0001"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["has_bytes"], true);
  EXPECT_EQ(keys_of(rows[1]), names(detail::kDocumentFields));

  EXPECT_EQ(get_document(kCorp, "DOC-0001")["size_bytes"], 48);
  EXPECT_EQ(get_document(kCorp, "DOC-0003", {.as_of = "2026-05-01T00:00:00Z"}), Value::object());
  EXPECT_EQ(get_document(kCorp, "DOC-0404"), Value::object());
  EXPECT_EQ(outcome([] { get_document(kCorp, "DOC-0001", {.as_of = "x"}); }),
            "value:invalid_as_of");
  EXPECT_EQ(outcome([] { list_documents(kCorp, {.limit = "ten"}); }), "value:invalid_limit");
}

}  // namespace
}  // namespace tby::learning
