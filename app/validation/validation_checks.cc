#include "app/validation/validation_checks.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/tenants/tenants.h"
#include "app/validation/validation.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::validation {
namespace {

namespace text = tby::platform::text;

[[noreturn]] void refuse(std::string_view code) { throw InvalidValue(std::string(code)); }

bool is_id_field(std::string_view field) {
  return field == "sk" || field == "corp_id" || field.ends_with("_id");
}

Value mask_value(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (!is_id_field(key) && is_pii_field(key) && truthy(it.value())) {
        out[key] = std::string(kMaskedValue);
      } else {
        out[key] = mask_value(it.value());
      }
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& item : v) out.push_back(mask_value(item));
    return out;
  }
  return v;
}

}  // namespace

std::string require_text(const Value& value, std::string_view code, const TextOptions& opts) {
  if (value.is_null() || value.is_discarded()) {
    if (opts.required) refuse(code);
    return "";
  }
  if (!value.is_string()) refuse(code);
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty()) {
    if (opts.required) refuse(code);
    return s;
  }
  if (opts.one_word && text::contains_space(s)) refuse(code);
  if (opts.min_len || opts.max_len) {
    const size_t n = text::code_point_length(s);
    if (opts.min_len && n < *opts.min_len) refuse(code);
    if (opts.max_len && n > *opts.max_len) refuse(code);
  }
  if (opts.pattern && !opts.pattern(s)) refuse(code);
  return s;
}

std::string require_enum(const Value& value, std::span<const std::string_view> allowed,
                         std::string_view code) {
  if (!value.is_string()) refuse(code);
  const std::string& s = value.get_ref<const std::string&>();
  for (std::string_view member : allowed) {
    if (member == s) return s;
  }
  refuse(code);
}

std::string require_enum(const Value& value, std::initializer_list<std::string_view> allowed,
                         std::string_view code) {
  return require_enum(value, std::span<const std::string_view>(allowed.begin(), allowed.size()),
                      code);
}

std::int64_t require_strict_int(const Value& value, std::string_view code,
                                std::optional<std::int64_t> lo, std::optional<std::int64_t> hi) {
  std::int64_t n = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) refuse(code);
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else {
    refuse(code);
  }
  if (lo && n < *lo) refuse(code);
  if (hi && n > *hi) refuse(code);
  return n;
}

bool require_strict_bool(const Value& value, std::string_view code) {
  if (!value.is_boolean()) refuse(code);
  return value.get<bool>();
}

std::string require_non_empty_id(const Value& value, std::string_view code) {
  if (!value.is_string()) refuse(code);
  const std::string& s = value.get_ref<const std::string&>();
  if (text::is_blank(s)) refuse(code);
  return s;
}

bool is_pii_field(std::string_view field) {
  static constexpr std::string_view kNames[] = {"email",   "phone",          "phone_number",
                                                "address", "street_address", "medical_notes"};
  static constexpr std::string_view kSuffixes[] = {"_email", "_phone", "_address",
                                                   "_medical_notes"};
  for (std::string_view name : kNames) {
    if (field == name) return true;
  }
  for (std::string_view suffix : kSuffixes) {
    if (field.ends_with(suffix)) return true;
  }
  return false;
}

bool sees_unmasked(std::string_view role) { return tenants::STAFF_WRITE_ROLES.contains(role); }

Value mask_pii_row(std::string_view /*table*/, const Value& row, std::string_view role) {
  if (!row.is_object()) throw WrongType("not_a_map");
  if (sees_unmasked(role)) return row;
  return mask_value(row);
}

Value mask_pii_row(std::string_view /*table*/, Value&& row, std::string_view role) {
  if (!row.is_object()) throw WrongType("not_a_map");
  if (sees_unmasked(role)) return std::move(row);
  return mask_value(row);
}

void validate_json_finite(const Value& value) {
  // An explicit stack: a request body may nest deeper than the call stack.
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) throw InvalidValue("invalid_json_number");
    } else if (v->is_structured()) {
      for (const Value& child : *v) pending.push_back(&child);
    }
  }
}

namespace {

using text::is_ascii_alnum;

// Characters of a key, or of an e-mail address's local part.
bool is_key_char(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '+' || c == '%';
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }
// Where an unquoted secret value ends.
bool ends_value(char c) {
  return c == '&' || c == ',' || c == ';' || c == ' ' || c == '\t' || c == '"' || c == '\'' ||
         c == '}' || c == ']' || c == ')' || c == '\r' || c == '\n';
}
bool starts_word_ci(std::string_view s, size_t pos, std::string_view word) {
  return s.size() - pos >= word.size() && text::iequals_ascii(s.substr(pos, word.size()), word);
}

// Step 1: credentials, secret pairs, access keys and e-mail local parts.
std::string mask_secrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const bool word_start = i == 0 || !is_key_char(s[i - 1]);
    if (!word_start || !is_key_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    if (starts_word_ci(s, i, "bearer ") || starts_word_ci(s, i, "basic ")) {
      size_t j = i;
      while (s[j] != ' ') ++j;
      while (j < s.size() && is_blank_byte(s[j])) ++j;
      size_t end = j;
      bool plain_word = true;
      while (end < s.size() && !ends_value(s[end])) {
        plain_word = plain_word && s[end] >= 'a' && s[end] <= 'z';
        ++end;
      }
      // "the basic plan" is prose, not a credential.
      if (end - j >= 8 && !plain_word) {
        out.append(s.substr(i, j - i));
        out.append("***");
        i = end;
        continue;
      }
    }
    size_t key_end = i;
    while (key_end < s.size() && is_key_char(s[key_end])) ++key_end;
    const std::string_view key = s.substr(i, key_end - i);
    if (key.size() >= 28 && key.substr(0, 4) == "key-") {
      bool hex = true;
      for (size_t k = 4; k < 28; ++k) hex = hex && is_lower_hex(key[k]);
      if (hex && (key.size() == 28 || !is_ascii_alnum(key[28]))) {
        out.append("key-***");
        i += 28;
        continue;
      }
    }
    if (key_end < s.size() && s[key_end] == '@') {
      size_t dom_end = key_end + 1;
      bool dot = false;
      while (dom_end < s.size() &&
             (is_ascii_alnum(s[dom_end]) || s[dom_end] == '-' || s[dom_end] == '.')) {
        dot = dot || s[dom_end] == '.';
        ++dom_end;
      }
      if (dot && dom_end > key_end + 2) {
        out.append("***");
        out.append(s.substr(key_end, dom_end - key_end));
        i = dom_end;
        continue;
      }
    }
    out.append(key);
    i = key_end;
    if (!is_secret_key(key)) continue;
    // Optional closing quote of the key, blanks, the separator, blanks.
    size_t j = key_end;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
    while (j < s.size() && is_blank_byte(s[j])) ++j;
    if (j >= s.size() || (s[j] != '=' && s[j] != ':')) continue;
    ++j;
    while (j < s.size() && is_blank_byte(s[j])) ++j;
    size_t value_begin = j;
    size_t value_end = j;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
      const char quote = s[j];
      value_begin = j + 1;
      value_end = s.find(quote, value_begin);
      if (value_end == std::string_view::npos) value_end = s.size();
    } else {
      while (value_end < s.size() && !ends_value(s[value_end])) ++value_end;
    }
    out.append(s.substr(key_end, value_begin - key_end));
    if (value_end > value_begin) out.append("***");
    i = value_end;
  }
  return out;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Steps 2 and 3: well-formed, one line, bounded.
std::string make_printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const size_t before = out.size();
    text::Utf8Step step = text::decode_utf8_at(s, pos);
    if (!step.valid) {
      text::append_utf8(out, text::kReplacementChar);
    } else if (step.cp == '\n') {
      out.append("\\n");
    } else if (step.cp == '\r') {
      out.append("\\r");
    } else if (step.cp == '\t') {
      out.append("\\t");
    } else if (is_control(step.cp)) {
      out.append(step.cp < 0x100 ? fmt::format("\\x{:02x}", static_cast<unsigned>(step.cp))
                                 : fmt::format("\\u{:04x}", static_cast<unsigned>(step.cp)));
    } else {
      out.append(s.substr(pos, step.length));
    }
    if (out.size() > kMaxScrubbedBytes) {
      out.resize(before);
      out.append(kTruncatedMark);
      return out;
    }
    pos += step.length;
  }
  return out;
}

}  // namespace

std::string scrub(std::string_view text) { return make_printable(mask_secrets(text)); }

namespace {
std::atomic<bool> g_log_scrubbing{false};
}  // namespace

bool install_log_scrubbing() {
  g_log_scrubbing.store(true, std::memory_order_release);
  return true;
}

bool log_scrubbing_installed() noexcept {
  return g_log_scrubbing.load(std::memory_order_acquire);
}

std::string filter_log_line(std::string_view line) {
  if (log_scrubbing_installed()) return scrub(line);
  return std::string(line);
}

}  // namespace tby::validation
