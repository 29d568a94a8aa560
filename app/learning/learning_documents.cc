// Document records: attaching one to a child, and reading them.
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/learning/learning_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::learning {
namespace {

using detail::kDocumentFields;
using detail::kDocuments;

struct Accepted {
  std::string child_id, name, kind, visibility;
  std::vector<std::string> tagged_child_ids;
};

Accepted check_values(const Value& child_id, const Value& name, const DocumentOptions& opts) {
  constexpr std::string_view kCode = kInvalidDocument;
  Accepted a;
  a.child_id = detail::require_id(child_id, "CHD", kCode);
  a.name = validation::require_text(name, kCode, {.required = true, .max_len = 200});
  a.kind = validation::require_enum(
      opts.kind, {"immunization", "physical_exam", "court_order", "other"}, kCode);
  a.visibility = validation::require_enum(opts.visibility, {"staff", "guardian"}, kCode);
  a.tagged_child_ids = detail::require_id_list(opts.tagged_child_ids, "CHD", kCode, 50);
  return a;
}

}  // namespace

std::vector<Value> list_documents(std::string_view corp_id, const ListOptions& opts) {
  return detail::list_rows(corp_id, kDocuments, kDocumentFields, opts);
}

Value get_document(std::string_view corp_id, std::string_view document_id,
                   const ReadOptions& opts) {
  tenants::check_corp(corp_id);
  rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Value row =
      detail::visible_row(kDocuments, corp_id, document_id, opts.as_of, opts.as_known_at);
  return row.is_null() ? Value::object() : rowshape::in_field_order(row, kDocumentFields);
}

Value attach_document(std::string_view corp_id, const Value& child_id, const Value& name,
                      const DocumentOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(child_id, name, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    children::get_changeable_child(corp_id, a.child_id);
    for (const std::string& tagged : a.tagged_child_ids) {
      children::get_changeable_child(corp_id, tagged);
    }
    const std::string id = rowshape::new_id("DOC", cloudhold::next_seq(corp_id, "DOC"));
    Value tags = Value::array();
    for (const std::string& tagged : a.tagged_child_ids) tags.push_back(tagged);
    const Value record = rowshape::make_row(
        kDocumentFields,
        {id, a.child_id, a.name, a.kind, a.visibility, tags, "", "", "", false, "", 0, now, now});
    cloudhold::put_item(kDocuments, corp_id, id, record);
    cloudhold::append_audit(corp_id, "document", id, role, "create",
                            Value{{"child_id", a.child_id}, {"kind", a.kind}}, now);
    return record;
  });
  return detail::reply(kDocuments, row, kDocumentFields, role);
}

}  // namespace tby::learning
