// The key check and the guardian's children.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/comms/comms.h"
#include "app/portal/portal_internal.h"
#include "app/sealcraft/sealcraft.h"
#include "app/tenants/tenants.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace tby::portal {
namespace {

namespace text = platform::text;

// Verified keys are few (one per guardian who signed in); the cap only keeps
// a long-running process from growing without end.
constexpr std::size_t kMaxRemembered = 8192;

struct KeyMemory {
  std::mutex lock;
  // corp "\n" token -> the access_key_hash the key was verified against.
  std::unordered_map<std::string, std::string> verified;
  std::int64_t runs = 0;
  int running = 0;
  int peak = 0;
  std::condition_variable slot_free;
};

KeyMemory& memory() {
  static KeyMemory m;
  return m;
}

std::string memory_key(std::string_view corp_id, std::string_view token) {
  std::string k(corp_id);
  k += '\n';
  k += token;
  return k;
}

int scrypt_concurrency() {
  const char* raw = std::getenv(std::string(kScryptConcurrencySetting).c_str());
  const std::string_view value = text::strip(raw == nullptr ? "" : raw);
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1) {
    return kDefaultScryptConcurrency;
  }
  return n;
}

bool remembered(std::string_view corp_id, std::string_view token, std::string_view hash) {
  KeyMemory& m = memory();
  std::lock_guard g(m.lock);
  auto it = m.verified.find(memory_key(corp_id, token));
  return it != m.verified.end() && platform::crypto::constant_time_equal(it->second, hash);
}

// One of the bounded scrypt slots, held for its scope.
class ScryptSlot {
 public:
  explicit ScryptSlot(KeyMemory& m) : m_(m) {
    std::unique_lock l(m_.lock);
    const int limit = scrypt_concurrency();
    m_.slot_free.wait(l, [&] { return m_.running < limit; });
    ++m_.running;
    m_.peak = std::max(m_.peak, m_.running);
  }
  ~ScryptSlot() {
    std::lock_guard g(m_.lock);
    --m_.running;
    m_.slot_free.notify_one();
  }
  ScryptSlot(const ScryptSlot&) = delete;
  ScryptSlot& operator=(const ScryptSlot&) = delete;

 private:
  KeyMemory& m_;
};

// One scrypt verification in a bounded slot; a verified key is remembered.
bool verify_bounded(std::string_view corp_id, std::string_view token, std::string_view key,
                    std::string_view hash) {
  KeyMemory& m = memory();
  ScryptSlot slot(m);
  // A request that waited for its slot may find the key verified by another
  // meanwhile: a burst of one guardian's first requests then runs scrypt at
  // most once per slot. The key is remembered before the slot is given up,
  // so the next holder sees it.
  if (remembered(corp_id, token, hash)) return true;
  {
    std::lock_guard g(m.lock);
    ++m.runs;
  }
  const bool ok = sealcraft::verify_secret(key, hash);
  if (ok) {
    std::lock_guard g(m.lock);
    if (m.verified.size() >= kMaxRemembered) m.verified.clear();
    m.verified[memory_key(corp_id, token)] = std::string(hash);
  }
  return ok;
}

// The checked corp id when the key is the guardian's.
std::string check_key(std::string_view corp_id, std::string_view guardian_id,
                      std::string_view key) {
  std::string corp;
  try {
    corp = tenants::check_corp(corp_id);
  } catch (const PermissionDenied&) {
    throw guardian_access_denied();
  }
  if (key.empty() || guardian_id.empty()) throw guardian_access_denied();
  const std::string token = cloudhold::hmac_token(corp, "access_key", key);
  const Value index =
      cloudhold::get_item("guardian_key_index", corp, token, {.consistent = true});
  if (index.is_null() || detail::text_of(index, "guardian_id") != guardian_id) {
    throw guardian_access_denied();
  }
  const Value guardian =
      cloudhold::get_item("guardians", corp, guardian_id, {.consistent = true});
  if (guardian.is_null()) throw guardian_access_denied();
  if (!platform::crypto::constant_time_equal(detail::text_of(guardian, "access_key_lookup"), token)) {
    throw guardian_access_denied();
  }
  const std::string hash = detail::text_of(guardian, "access_key_hash");
  if (hash.empty()) throw guardian_access_denied();
  if (!remembered(corp, token, hash) && !verify_bounded(corp, token, key, hash)) {
    throw guardian_access_denied();
  }
  return corp;
}

}  // namespace

namespace detail {

std::string text_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return "";
  auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long id_number(std::string_view id) {
  const std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos) return -1;
  long long n = -1;
  const std::string_view digits = id.substr(dash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return n;
}

void sort_newest(std::vector<Value>& rows, std::string_view id_field) {
  auto key = [&](const Value& row) {
    const std::string id = text_of(row, id_field);
    return std::tuple(rowshape::parse_utc_dt_opt(text_of(row, "created_at")), id_number(id), id);
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Value& a, const Value& b) { return key(a) > key(b); });
}

Guardian open_portal(std::string_view corp_id, std::string_view guardian_id,
                     std::string_view access_key, std::string_view as_of,
                     std::string_view as_known_at) {
  Guardian g{check_key(corp_id, guardian_id, access_key), std::string(guardian_id), {}, {}};
  rowshape::operation_now(as_of, as_known_at);

  // Links as stored now: no stamp and no expiry lifts a court order.
  std::map<std::string, std::set<std::string>, std::less<>> linked;
  Value where = Value::object();
  where["guardian_id"] = g.guardian_id;
  for (const Value& link : cloudhold::query_corp("custody_links", g.corp_id,
                                                 {.where = where, .consistent = true})) {
    if (comms::guardian_link_qualifies(link)) linked[text_of(link, "child_id")].insert(text_of(link, "household_id"));
  }
  std::vector<std::string> ids;
  for (const auto& [child_id, households] : linked) {
    if (!child_id.empty()) ids.push_back(child_id);
  }
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return std::pair(id_number(a), a) < std::pair(id_number(b), b);
  });
  for (const std::string& child_id : ids) {
    Value view =
        children::get_child(g.corp_id, child_id, {.as_of = as_of, .as_known_at = as_known_at});
    if (!view.is_object() || view.empty()) continue;
    if (text_of(view, "erasure_status") == children::ERASURE_SHREDDED) continue;
    g.households[child_id] = std::move(linked[child_id]);
    g.children.emplace_back(child_id, std::move(view));
  }
  return g;
}

ScryptStats scrypt_stats() {
  KeyMemory& m = memory();
  std::lock_guard g(m.lock);
  return {m.runs, m.peak};
}

void reset_key_memory() {
  KeyMemory& m = memory();
  std::lock_guard g(m.lock);
  m.verified.clear();
  m.runs = 0;
  m.peak = 0;
}

}  // namespace detail
}  // namespace tby::portal
