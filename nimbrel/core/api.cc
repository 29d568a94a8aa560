#include "nimbrel/core/api.h"

namespace nimbrel {

namespace {
const std::string* first_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                            std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}
}  // namespace

std::string reply_text(const Value& reply) {
  // Replies carry user text; never fail on a stray invalid UTF-8 byte.
  return reply.dump(-1, ' ', false, Value::error_handler_t::replace);
}

const std::string* Call::query_param(std::string_view name) const {
  return first_of(query, name);
}

const std::string* Call::form_param(std::string_view name) const {
  return first_of(form, name);
}

void Registry::add(ServiceEntry entry) {
  for (auto& existing : entries_) {
    if (existing->name == entry.name) {
      throw std::logic_error("service registered twice: " + entry.name);
    }
  }
  entries_.push_back(std::make_unique<ServiceEntry>(std::move(entry)));
}

const ServiceEntry* Registry::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry->name == name) return entry.get();
    if (entry->json && entry->json->signing_name == name) return entry.get();
    if (entry->query && entry->query->signing_name == name) return entry.get();
    if (entry->rest && entry->rest->signing_name == name) return entry.get();
  }
  return nullptr;
}

const ServiceEntry* Registry::find_by_target(std::string_view target) const {
  // The target is "<prefix>.<Operation>"; the prefix itself may hold dots.
  auto dot = target.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view prefix = target.substr(0, dot);
  for (const auto& entry : entries_) {
    if (entry->json && entry->json->target_prefix == prefix) return entry.get();
  }
  return nullptr;
}

}  // namespace nimbrel

namespace nimbrel {

void register_all_services(Registry& registry) {
  register_dynamodb(registry);
  register_s3(registry);
  register_secretsmanager(registry);
  register_kms(registry);
  register_sqs(registry);
  register_sns(registry);
  register_events(registry);
  register_ssm(registry);
}

}  // namespace nimbrel
