#include "app/rowshape/rowshape_codec.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/text/encoding.h"
#include "platform/value/value_helpers.h"

namespace tby::rowshape {
namespace {

using platform::text::decode_base64;
using platform::text::encode_base64;

// Keys of a source map are unique, so members go straight to the end without
// the ordered map's linear look-up.
void append_member(Value& map, const std::string& key, Value value) {
  map.get_ref<Value::object_t&>().emplace_back(key, std::move(value));
}

// {descriptor: payload}, built directly: initializer lists copy every element.
Value single(const char* descriptor, Value payload) {
  Value attr(Value::value_t::object);
  attr.get_ref<Value::object_t&>().emplace_back(descriptor, std::move(payload));
  return attr;
}

[[noreturn]] void invalid_number() { throw InvalidValue("invalid_number"); }
[[noreturn]] void invalid_attr() { throw WrongType("invalid_dynamodb_attr"); }

void check_depth(int depth) {
  if (depth > kMaxCodecDepth) throw WrongType("value_too_deep");
}

Value attr_of(const Value& value, int depth) {
  check_depth(depth);
  switch (value.type()) {
    case Value::value_t::boolean:
      return single("BOOL", value.get<bool>());
    case Value::value_t::number_integer:
      // Every 64-bit integer lies well inside DynamoDB's 38 digits.
      return single("N", std::to_string(value.get<std::int64_t>()));
    case Value::value_t::number_unsigned:
      return single("N", std::to_string(value.get<std::uint64_t>()));
    case Value::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) invalid_number();
      return single("N", float_text(v));
    }
    case Value::value_t::string:
      return single("S", value);
    case Value::value_t::binary:
      return single("B", encode_base64(std::span<const std::uint8_t>(value.get_binary())));
    case Value::value_t::array: {
      Value list = Value::array();
      list.get_ref<Value::array_t&>().reserve(value.size());
      for (const Value& item : value) list.push_back(attr_of(item, depth + 1));
      return single("L", std::move(list));
    }
    case Value::value_t::object: {
      Value map = Value::object();
      map.get_ref<Value::object_t&>().reserve(value.size());
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        append_member(map, key, attr_of(item, depth + 1));
      }
      return single("M", std::move(map));
    }
    case Value::value_t::null:
      return single("NULL", true);
    case Value::value_t::discarded:
      break;
  }
  throw WrongType("unsupported_dynamodb_type:" + std::string(kind_name(value)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// DynamoDB's number grammar: sign, digits with an optional fraction (either
// side of the point may be empty, not both), optional exponent. Returns
// false for anything else: blanks, "nan", "inf", hex, "_".
bool is_number_text(std::string_view t, bool* is_float) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  *is_float = false;
  if (i < t.size() && t[i] == '.') {
    *is_float = true;
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    *is_float = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

Value read_integer(std::string_view t) {
  const bool negative = !t.empty() && t.front() == '-';
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) invalid_number();
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
      return Value(static_cast<std::int64_t>(magnitude));
    }
    return Value(magnitude);
  }
  if (magnitude == 0) return Value(std::int64_t{0});
  if (magnitude - 1 > static_cast<std::uint64_t>(INT64_MAX)) invalid_number();
  return Value(-static_cast<std::int64_t>(magnitude - 1) - 1);
}

// True when the decimal exponent of the text's leading digit is positive,
// which tells an overflow from an underflow after a range error.
bool magnitude_is_large(std::string_view t) {
  size_t i = (t.front() == '+' || t.front() == '-') ? 1 : 0;
  long long position = 0;  // exponent of the first non-zero digit, plus one
  bool seen_point = false, seen_digit = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') { seen_point = true; continue; }
    if (!seen_digit && t[i] == '0') { if (seen_point) --position; continue; }
    if (!seen_digit) seen_digit = true;
    if (!seen_point) ++position;
  }
  long long exponent = 0;
  if (i < t.size()) {
    std::string_view e = t.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    // A huge exponent saturates; only its sign matters here.
    if (std::from_chars(e.data(), e.data() + e.size(), exponent).ec != std::errc()) {
      exponent = e.front() == '-' ? -1'000'000 : 1'000'000;
    }
  }
  return position + exponent > 0;
}

Value read_float(std::string_view t) {
  const bool negative = t.front() == '-';
  std::string_view body = t;
  if (body.front() == '+') body.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_is_large(t)) invalid_number();
    return Value(negative ? -0.0 : 0.0);
  }
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) {
    invalid_number();
  }
  return Value(v);
}

Value read_number(const Value& payload) {
  if (!payload.is_string()) invalid_attr();
  const std::string& t = payload.get_ref<const std::string&>();
  bool is_float = false;
  if (!is_number_text(t, &is_float)) invalid_number();
  return is_float ? read_float(t) : read_integer(t);
}

Value read_bytes(const Value& payload) {
  if (payload.is_binary()) return payload;
  if (!payload.is_string()) invalid_attr();
  std::optional<std::string> bytes = decode_base64(payload.get_ref<const std::string&>());
  if (!bytes) invalid_attr();
  return Value::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

Value read_set(const Value& payload, char member) {
  if (!payload.is_array()) invalid_attr();
  Value out = Value::array();
  for (const Value& item : payload) {
    if (member == 'B') {
      out.push_back(read_bytes(item));
    } else {
      if (!item.is_string()) invalid_attr();
      out.push_back(item);
    }
  }
  return out;
}

Value plain_of(const Value& attr, int depth) {
  check_depth(depth);
  if (!attr.is_object() || attr.size() != 1) invalid_attr();
  const auto entry = attr.begin();
  const std::string& descriptor = entry.key();
  const Value& payload = entry.value();

  if (descriptor == "S") {
    if (!payload.is_string()) invalid_attr();
    return payload;
  }
  if (descriptor == "N") return read_number(payload);
  if (descriptor == "BOOL") {
    if (!payload.is_boolean()) invalid_attr();
    return payload;
  }
  if (descriptor == "NULL") return Value();
  if (descriptor == "B") return read_bytes(payload);
  if (descriptor == "L") {
    if (!payload.is_array()) invalid_attr();
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(payload.size());
    for (const Value& item : payload) out.push_back(plain_of(item, depth + 1));
    return out;
  }
  if (descriptor == "M") {
    if (!payload.is_object()) invalid_attr();
    Value out = Value::object();
    out.get_ref<Value::object_t&>().reserve(payload.size());
    for (const auto& [key, item] : payload.get_ref<const Value::object_t&>()) {
      append_member(out, key, plain_of(item, depth + 1));
    }
    return out;
  }
  if (descriptor == "SS" || descriptor == "NS") return read_set(payload, 'S');
  if (descriptor == "BS") return read_set(payload, 'B');
  throw WrongType("unsupported_dynamodb_type:" + descriptor);
}

}  // namespace

Value to_attr(const Value& value) { return attr_of(value, 0); }

Value from_attr(const Value& attr) { return plain_of(attr, 0); }

Value from_plain(const Value& record) {
  if (!record.is_object()) throw WrongType("invalid_record");
  Value item = Value::object();
  item.get_ref<Value::object_t&>().reserve(record.size());
  for (const auto& [key, value] : record.get_ref<const Value::object_t&>()) {
    append_member(item, key, attr_of(value, 1));
  }
  return item;
}

Value to_plain(const Value& item) {
  if (!item.is_object()) throw WrongType("invalid_dynamodb_item");
  Value record = Value::object();
  record.get_ref<Value::object_t&>().reserve(item.size());
  for (const auto& [key, attr] : item.get_ref<const Value::object_t&>()) {
    append_member(record, key, plain_of(attr, 1));
  }
  return record;
}

}  // namespace tby::rowshape
