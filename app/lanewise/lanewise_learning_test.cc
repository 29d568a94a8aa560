// The learning adapter's own rules: the JSON null refused in its three list
// fields before anything is called, and the numbers it does not own. The
// routes themselves are driven over HTTP in tests/api_learning.
#include <gtest/gtest.h>

#include <string>

#include "app/lanewise/lanewise_internal.h"
#include "tests/support/outcome.h"

namespace tby::lanewise::detail {
namespace {

using tby::testing::outcome;

TEST(LearningAdapter, NullListsAndForeignNumbers) {
  const PathParams params;
  const QueryMap qs;
  struct Case {
    int route_no;
    Value body;
    std::string expected;
  };
  // An unknown corp would fail any call that got as far as the module.
  const Case cases[] = {
      {lanechart::kRouteAttachDocument,
       {{"child_id", "CHD-0001"}, {"tagged_child_ids", nullptr}},
       "bad:invalid_document"},
      {lanechart::kRouteRecordObservation,
       {{"child_id", "CHD-0001"}, {"media_doc_ids", nullptr}},
       "bad:invalid_observation"},
      {lanechart::kRouteRecordScreening,
       {{"child_id", "CHD-0001"}, {"score_json", nullptr}},
       "bad:invalid_screening"},
      {lanechart::kRouteAttachDocument, {{"tagged_child_ids", Value::array()}},
       "permission:missing_corp"},
      {lanechart::kRouteUploadDocumentContent, Value::object(), "value:unknown_route"},
      {lanechart::kRouteDownloadDocumentContent, Value::object(), "value:unknown_route"},
      {80, Value::object(), "value:unknown_route"},
      {90, Value::object(), "value:unknown_route"},
  };
  for (const Case& c : cases) {
    const RouteRequest r{c.route_no, params, qs, c.body, "owner", "nope-corp", "", "", nullptr};
    EXPECT_EQ(outcome([&] { dispatch_learning(r); }), c.expected) << c.route_no;
  }
}

}  // namespace
}  // namespace tby::lanewise::detail
