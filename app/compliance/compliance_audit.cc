// The audit log as compliance reads it: the chain check and the list.
#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "platform/text/text.h"

namespace tby::compliance {
namespace {

using detail::text_of;

constexpr int kChainRounds = 3;

// Append order: the number after "AUD-", since text order puts AUD-10000
// before AUD-1001; ids of another form go first, by text.
struct ChainKey {
  bool numbered = false;
  std::uint64_t seq = 0;
  std::string id;
  auto operator<=>(const ChainKey&) const = default;
};

ChainKey chain_key(const Value& entry) {
  ChainKey key{.id = text_of(entry, "audit_id")};
  const std::string_view id = key.id;
  if (id.starts_with("AUD-") && id.size() > 4) {
    const std::string_view digits = id.substr(4);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key.seq);
    key.numbered = ec == std::errc() && end == digits.data() + digits.size();
    if (!key.numbered) key.seq = 0;
  }
  return key;
}

// The entry hashes in append order, or nullopt when a link or a digest is
// wrong.
std::optional<std::vector<std::string>> walk(const std::vector<Value>& entries) {
  std::vector<std::pair<ChainKey, const Value*>> ordered;
  ordered.reserve(entries.size());
  for (const Value& e : entries) ordered.emplace_back(chain_key(e), &e);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> hashes;
  hashes.reserve(ordered.size());
  std::string prev(rowshape::GENESIS_HASH);
  for (const auto& [key, entry] : ordered) {
    const Value& e = *entry;
    std::string expected = rowshape::audit_entry_hash(
        prev, text_of(e, "audit_id"), text_of(e, "entity_type"), text_of(e, "entity_id"),
        text_of(e, "actor_role"), text_of(e, "action"), text_of(e, "details"),
        text_of(e, "created_at"));
    if (text_of(e, "prev_hash") != prev || text_of(e, "entry_hash") != expected) {
      return std::nullopt;
    }
    prev = expected;
    hashes.push_back(std::move(expected));
  }
  return hashes;
}

std::vector<Value> read_entries(std::string_view corp_id) {
  return cloudhold::query_corp(AUDIT_TABLE, corp_id, {.consistent = true});
}

// One round: entries, then the head. A head past the last entry read means
// entries were appended meanwhile: the entries are read once more, and the
// head must then be on the sound chain, no earlier than the last entry of
// the first read (a head on an earlier entry stays invalid).
bool verify_round(std::string_view corp_id, std::vector<Value>& entries) {
  entries = read_entries(corp_id);
  const Value head =
      cloudhold::get_item(AUDIT_TABLE, corp_id, rowshape::AUDIT_HEAD_SK, {.consistent = true});
  const auto first = walk(entries);
  if (!first) return false;
  if (first->empty()) return true;
  if (head.is_null()) return false;
  const std::string head_hash = text_of(head, "head");
  if (head_hash == first->back()) return true;
  std::vector<Value> later = read_entries(corp_id);
  const auto second = walk(later);
  if (!second) return false;
  const auto at = std::find(second->begin(), second->end(), head_hash);
  if (at == second->end() ||
      static_cast<std::size_t>(at - second->begin()) + 1 < first->size()) {
    return false;
  }
  entries = std::move(later);
  return true;
}

Value wire_audit(const Value& entry) {
  Value out = detail::view_of(entry, rowshape::kAuditEntryFields);
  const auto it = out.find("details");
  if (it == out.end() || !it->is_string()) return out;
  const std::string& text = it->get_ref<const std::string&>();
  if (!platform::text::strip(text).starts_with("{")) return out;
  Value parsed = Value::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) *it = std::move(parsed);
  return out;
}

}  // namespace

ChainStatus audit_chain_status(std::string_view corp_id, std::string_view as_of,
                               std::string_view as_known_at) {
  std::vector<Value> entries;
  bool valid = false;
  for (int round = 0; round < kChainRounds && !valid; ++round) {
    valid = verify_round(corp_id, entries);
  }
  const auto visible = rowshape::visible_at(std::move(entries), as_of, as_known_at);
  return {static_cast<std::int64_t>(visible.size()), valid};
}

std::vector<Value> list_audit_logs(std::string_view corp_id, std::string_view entity_type,
                                   const AuditListOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ADMIN_ROLES.contains(role)) throw insufficient_role();
  const detail::Page page = detail::page_of(opts.limit, opts.offset);
  if (rowshape::has_blank_filter(entity_type)) return {};
  return detail::newest_list(
      cloudhold::query_corp(AUDIT_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) {
        return entity_type.empty() || text_of(row, "entity_type") == entity_type;
      },
      "audit_id", page, wire_audit);
}

}  // namespace tby::compliance
