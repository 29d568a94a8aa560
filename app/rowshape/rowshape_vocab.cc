#include "app/rowshape/rowshape_vocab.h"

#include <system_error>

#include "platform/aws/clients.h"

namespace tby::rowshape {
namespace {

template <class Rows, class Key>
auto find_row(const Rows& rows, std::string_view name, Key key) -> decltype(&rows[0]) {
  for (const auto& row : rows) {
    if (key(row) == name) return &row;
  }
  return nullptr;
}

std::optional<std::size_t> entity_index(std::string_view entity) {
  for (std::size_t i = 0; i < ENTITY_PK_MAP.size(); ++i) {
    if (ENTITY_PK_MAP[i].entity == entity) return i;
  }
  return std::nullopt;
}

bool is_server_side_code(std::string_view code) {
  return code == "ServiceUnavailable" || code == "InternalError" || code == "InternalFailure" ||
         code == "RequestTimeout";
}

}  // namespace

std::optional<std::string_view> find_table(std::string_view entity) {
  if (auto* row = find_row(PROVISIONED_TABLES, entity, [](const TableRow& r) { return r.entity; })) {
    return row->table;
  }
  return std::nullopt;
}

std::optional<std::string_view> find_pk_field(std::string_view entity) {
  if (auto i = entity_index(entity)) return ENTITY_PK_MAP[*i].pk_field;
  return std::nullopt;
}

std::optional<std::string_view> find_prefix(std::string_view entity) {
  if (auto i = entity_index(entity)) return COUNTER_NAMES[*i];
  return std::nullopt;
}

std::optional<GsiRow> find_gsi(std::string_view entity) {
  if (auto* row = find_row(TABLE_GSIS, entity, [](const GsiRow& r) { return r.entity; })) {
    return *row;
  }
  return std::nullopt;
}

std::span<const std::string_view> extended_env_vars(std::string_view service) {
  if (auto* row = find_row(EXTENDED_ENV_VARS, service, [](const EnvVarsRow& r) {
        return r.service;
      })) {
    return row->vars;
  }
  return {};
}

std::string err_code(const std::exception& exc) {
  const auto* aws = dynamic_cast<const platform::aws::AwsError*>(&exc);
  // Only a received reply carries a service code.
  if (aws == nullptr || !aws->got_reply()) return {};
  return aws->code();
}

std::string err_code(const std::exception_ptr& exc) {
  if (!exc) return {};
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return err_code(e);
  } catch (...) {
    return {};
  }
}

bool is_conn_error(const std::exception& exc) {
  if (const auto* aws = dynamic_cast<const platform::aws::AwsError*>(&exc)) {
    if (!aws->got_reply()) return true;
    // A reply without a status (0) is decided by its code alone.
    return aws->status() >= 500 || is_server_side_code(err_code(exc));
  }
  return dynamic_cast<const std::system_error*>(&exc) != nullptr;
}

bool is_conn_error(const std::exception_ptr& exc) {
  if (!exc) return false;
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return is_conn_error(e);
  } catch (...) {
    return false;
  }
}

}  // namespace tby::rowshape
