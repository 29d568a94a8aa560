// Guardians: registration with sealed fields, keyed tokens, the portal access
// key and the two index entries; one guardian; the list; the view.
#include <utility>

#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/rowshape/rowshape_records.h"
#include "app/sealcraft/sealcraft.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::households {
namespace {

namespace text = tby::platform::text;
using detail::text_of;

std::string aad(std::string_view corp_id, std::string_view guardian_id, std::string_view field) {
  return rowshape::sealed_field_aad(corp_id, GUARDIANS_TABLE, guardian_id, field);
}

std::string open_field(std::string_view corp_id, const Value& row, std::string_view field) {
  const Value* sealed = detail::field_of(row, field);
  const std::string bound = aad(corp_id, text_of(row, "guardian_id"), field);
  // Anything but a sealed text: decrypt_pii names the fault.
  if (sealed == nullptr || !sealed->is_string()) return cloudhold::decrypt_pii("", bound);
  return cloudhold::decrypt_pii(sealed->get_ref<const std::string&>(), bound);
}

struct Accepted {
  std::string first, last, email, pin, phone, household_id;
};

Accepted check_values(const Value& first_name, const Value& last_name, const Value& email,
                      const Value& pickup_pin, const RegisterGuardianOptions& opts) {
  const validation::TextOptions name_rule{
      .required = true, .one_word = true, .min_len = 1, .max_len = 80};
  Accepted a;
  a.first = validation::require_text(first_name, kInvalidGuardian, name_rule);
  a.last = validation::require_text(last_name, kInvalidGuardian, name_rule);
  a.email = validation::require_text(
      email, kInvalidGuardian, {.required = true, .one_word = true, .pattern = detail::is_email});
  a.pin = validation::require_text(
      pickup_pin, kInvalidGuardian,
      {.required = true, .one_word = true, .min_len = 4, .max_len = 8, .pattern = detail::is_pin});
  a.phone =
      validation::require_text(opts.phone, kInvalidGuardian, {.one_word = true, .max_len = 32});
  const bool no_household =
      opts.household_id.is_string() && opts.household_id.get_ref<const std::string&>().empty();
  if (!no_household) {
    a.household_id = detail::require_id(opts.household_id, HOUSEHOLD_PREFIX, kInvalidHousehold);
  }
  return a;
}

struct Registered {
  Value row;
  std::string access_key;  // empty for a replay
};

}  // namespace

namespace detail {

Value guardian_view(std::string_view corp_id, const Value& row, std::string_view role,
                    std::string_view access_key) {
  const Value* phone = field_of(row, "phone");
  Value view = Value::object();
  view["guardian_id"] = value_of(row, "guardian_id");
  view["household_id"] = text_of(row, "household_id");
  view["first_name"] = open_field(corp_id, row, "first_name");
  view["last_name"] = open_field(corp_id, row, "last_name");
  view["email"] = open_field(corp_id, row, "email");
  view["phone"] = phone == nullptr || phone->is_null() ? Value("") : *phone;
  if (!access_key.empty()) view["access_key"] = access_key;
  view["created_at"] = value_of(row, "created_at");
  view["updated_at"] = value_of(row, "updated_at");
  return validation::mask_pii_row(GUARDIANS_TABLE, std::move(view), role);
}

}  // namespace detail

Value register_guardian(std::string_view corp_id, const Value& first_name, const Value& last_name,
                        const Value& email, const Value& pickup_pin,
                        const RegisterGuardianOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // The fields come before the stamps.
  const Accepted a = check_values(first_name, last_name, email, pickup_pin, opts);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const std::string email_token =
      cloudhold::hmac_token(corp_id, EMAIL_PURPOSE, text::lower(a.email));
  const std::string pin_token = cloudhold::hmac_token(corp_id, PIN_PURPOSE, a.pin);
  // The key and its slow hash are made before the corp's lock is taken; a
  // replay or a refusal throws them away.
  const std::string access_key = rowshape::new_access_key();
  const std::string key_lookup = cloudhold::hmac_token(corp_id, ACCESS_KEY_PURPOSE, access_key);
  const std::string key_hash = sealcraft::hash_secret(access_key);

  const Registered done = cloudhold::atomic(corp_id, [&]() -> Registered {
    if (!a.household_id.empty() &&
        detail::read_for_write(HOUSEHOLDS_TABLE, corp_id, a.household_id).is_null()) {
      throw invalid_household();
    }
    const Value prior = detail::read_for_write(GUARDIAN_DEDUPE_TABLE, corp_id, email_token);
    if (!prior.is_null()) {
      Value known = detail::read_for_write(GUARDIANS_TABLE, corp_id, text_of(prior, "guardian_id"));
      if (!known.is_null()) return {std::move(known), ""};
    }
    for (const Value& guardian :
         detail::query_for_write(GUARDIANS_TABLE, corp_id, Value::object(), {"pickup_pin_hash"})) {
      if (platform::crypto::constant_time_equal(text_of(guardian, "pickup_pin_hash"), pin_token)) {
        throw duplicate_pickup_pin();
      }
    }

    const std::string id =
        rowshape::new_id(GUARDIAN_PREFIX, cloudhold::next_seq(corp_id, GUARDIAN_PREFIX));
    // make_row evaluates in field order: the seals run in that order too.
    const Value row = rowshape::make_row(
        rowshape::kGuardianFields,
        {id, a.household_id, cloudhold::encrypt_pii(a.first, aad(corp_id, id, "first_name")),
         cloudhold::encrypt_pii(a.last, aad(corp_id, id, "last_name")),
         cloudhold::encrypt_pii(a.email, aad(corp_id, id, "email")), email_token,
         cloudhold::encrypt_pii(a.pin, aad(corp_id, id, "pickup_pin")), pin_token, a.phone,
         key_hash, key_lookup, now, now});
    Value stored = cloudhold::put_item(GUARDIANS_TABLE, corp_id, id, row);

    const Value email_entry = rowshape::make_row(rowshape::kGuardianDedupeFields, {id, now});
    if (prior.is_null()) {
      cloudhold::put_if_absent(GUARDIAN_DEDUPE_TABLE, corp_id, email_token, email_entry);
    } else {
      // The entry named a guardian that is gone: it names this one from now on.
      cloudhold::put_item(GUARDIAN_DEDUPE_TABLE, corp_id, email_token, email_entry);
    }
    cloudhold::put_if_absent(GUARDIAN_KEY_INDEX_TABLE, corp_id, key_lookup,
                             rowshape::make_row(rowshape::kGuardianKeyIndexFields, {id, now}));
    cloudhold::append_audit(corp_id, "guardian", id, role, "create", Value{{"guardian_id", id}},
                            now);
    return {std::move(stored), access_key};
  });
  return detail::guardian_view(corp_id, done.row, role, done.access_key);
}

Value get_guardian(std::string_view corp_id, std::string_view guardian_id,
                   const GuardianReadOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // The stamps are read only for a stored guardian.
  Value row = cloudhold::get_item(GUARDIANS_TABLE, corp_id, guardian_id);
  if (row.is_null()) return Value::object();
  std::vector<Value> seen = rowshape::visible_at({std::move(row)}, opts.as_of, opts.as_known_at);
  if (seen.empty()) return Value::object();
  return detail::guardian_view(corp_id, seen.front(), role);
}

std::vector<Value> list_guardians(std::string_view corp_id, const GuardianListOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.last_name)) return {};

  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(GUARDIANS_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  detail::sort_newest_first(rows, "guardian_id");
  std::vector<Value> views;
  views.reserve(rows.size());
  for (const Value& row : rows) views.push_back(detail::guardian_view(corp_id, row, role));
  if (!opts.last_name.empty()) {
    const std::string want = text::lower(text::strip(opts.last_name));
    std::erase_if(views, [&](const Value& view) {
      return text::lower(text_of(view, "last_name")).find(want) == std::string::npos;
    });
  }
  return rowshape::slice_page(std::move(views), offset, limit);
}

}  // namespace tby::households
