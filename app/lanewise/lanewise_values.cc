// Query and body readers and the point-in-time stamps of a request.
#include <limits>

#include "app/cloudhold/cloudhold.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::lanewise {
namespace {

namespace text = tby::platform::text;

const std::string* first_text(const QueryMap& qs, std::string_view key) {
  auto it = qs.find(key);
  if (it == qs.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

[[noreturn]] void rethrow_as_bad_request(std::string_view code) {
  throw BadRequest(std::string(code), std::current_exception());
}

}  // namespace

namespace detail {

std::string_view q1(const QueryMap& qs, std::string_view key) {
  const std::string* v = first_text(qs, key);
  return v ? std::string_view(*v) : std::string_view();
}

std::optional<bool> q_bool_opt(const QueryMap& qs, std::string_view key, std::string_view code) {
  if (qs.find(key) == qs.end()) return std::nullopt;
  const std::string word = text::lower(text::strip(q1(qs, key)));
  if (word == "true") return true;
  if (word == "false") return false;
  throw BadRequest(std::string(code));
}

std::pair<std::int64_t, std::int64_t> q_limit_offset(const QueryMap& qs) {
  std::int64_t limit = 0;
  if (const std::string* raw = first_text(qs, "limit")) {
    if (text::is_blank(*raw)) throw BadRequest("invalid_limit");
    try {
      limit = rowshape::validate_limit(Value(*raw));
    } catch (const InvalidValue&) {
      rethrow_as_bad_request("invalid_limit");
    }
  } else {
    limit = cloudhold::get_default_list_limit();
  }
  std::int64_t offset = 0;
  if (const std::string* raw = first_text(qs, "offset")) {
    if (text::is_blank(*raw)) throw BadRequest("invalid_offset");
    try {
      offset = rowshape::validate_offset(Value(*raw));
    } catch (const InvalidValue&) {
      rethrow_as_bad_request("invalid_offset");
    }
  }
  return {limit, offset};
}

Value query_int_value(std::string_view s) {
  if (s.empty()) return Value(std::string(s));
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Value(std::string(s));
    const int digit = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return Value(std::string(s));
    n = n * 10 + digit;
  }
  return Value(n);
}

std::int64_t q_int(const QueryMap& qs, std::string_view key, std::string_view code,
                   std::optional<std::int64_t> fallback) {
  const std::string* raw = first_text(qs, key);
  if (!raw) {
    if (fallback) return *fallback;
    throw BadRequest(std::string(code));
  }
  if (text::is_blank(*raw)) throw BadRequest(std::string(code));
  try {
    return validation::require_strict_int(query_int_value(*raw), code);
  } catch (const InvalidValue&) {
    rethrow_as_bad_request(code);
  }
}

std::string require_as_of(const QueryMap& qs) {
  const std::string_view trimmed = text::strip(q1(qs, "as_of"));
  if (trimmed.empty()) throw BadRequest("missing_as_of");
  rowshape::parse_iso(trimmed);
  return std::string(trimmed);
}

std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

Value body_or(const Value& body, std::string_view key, Value fallback) {
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) return *it;
  }
  return fallback;
}

Value or_not_found(Value result, std::string_view code) {
  if (result.is_null() || (result.is_object() && result.empty())) throw NotFound(std::string(code));
  return result;
}

bool stf_id_re(std::string_view text) { return lanechart::is_entity_id(text, "STF"); }
bool inv_id_re(std::string_view text) { return lanechart::is_entity_id(text, "INV"); }

void assert_optional_body_id(const Value& body, std::string_view field, std::string_view expected,
                             const std::function<bool(std::string_view)>& pattern,
                             std::string_view code) {
  if (!body.is_object()) return;
  auto it = body.find(field);
  if (it == body.end()) return;
  const std::string cleaned =
      validation::require_text(*it, code, {.required = true, .one_word = true, .pattern = pattern});
  if (cleaned != expected) throw BadRequest(std::string(code));
}

}  // namespace detail

Stamps as_of_from(const QueryMap& qs, const Value& body) {
  struct Candidate {
    bool present;
    const Value* body_value;        // set for a body candidate
    const std::string* query_text;  // set for a query candidate
  };
  auto body_candidate = [&](std::string_view key) -> Candidate {
    if (!body.is_object()) return {false, nullptr, nullptr};
    auto it = body.find(key);
    if (it == body.end()) return {false, nullptr, nullptr};
    return {true, &*it, nullptr};
  };
  auto query_candidate = [&](std::string_view key) -> Candidate {
    const std::string* t = first_text(qs, key);
    return {t != nullptr, nullptr, t};
  };
  const Candidate candidates[] = {query_candidate("as_of"), query_candidate("as_known_at"),
                                  body_candidate("as_of"), body_candidate("as_known_at")};
  for (const Candidate& c : candidates) {
    if (!c.present) continue;
    const std::string* t = c.query_text;
    if (c.body_value) t = c.body_value->is_string() ? &c.body_value->get_ref<const std::string&>()
                                                    : nullptr;
    if (!t || text::is_blank(*t)) throw BadRequest("invalid_as_of");
    rowshape::parse_iso(std::string_view(*t));
  }
  auto pick = [](const Candidate& q, const Candidate& b) -> std::string {
    if (q.query_text && !q.query_text->empty()) return *q.query_text;
    if (b.body_value && b.body_value->is_string()) return b.body_value->get<std::string>();
    return "";
  };
  return {pick(candidates[0], candidates[2]), pick(candidates[1], candidates[3])};
}

}  // namespace tby::lanewise
