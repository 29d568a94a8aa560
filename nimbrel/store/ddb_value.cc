#include "nimbrel/store/ddb_value.h"


#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "nimbrel/core/api.h"

namespace nimbrel::ddb {

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxDigits = 38;
constexpr int kMinExponent = -129;  // 1E-130 = 0.1 x 10^-129
constexpr int kMaxExponent = 126;   // 9.99..E+125 = 0.999.. x 10^126
constexpr const char* kNotANumber = "The parameter cannot be converted to a numeric value";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number without the range checks, and the check with DynamoDB's wording
// of each refusal (defined below, beside parse_number).
std::optional<Decimal> parse_decimal(std::string_view text);
void check_number(std::string_view text);

[[noreturn]] void invalid(std::string_view what) {
  throw validation_error(fmt::format("One or more parameter values were invalid: {}", what));
}

void check_set(const Value& members, std::string_view type) {
  if (!members.is_array()) invalid(fmt::format("{} must be a list", type));
  if (members.empty()) {
    invalid(type == "SS"   ? "An string set  may not be empty"
            : type == "NS" ? "An number set  may not be empty"
                           : "Binary sets should not be empty");
  }
  std::set<std::string> seen;
  for (const auto& m : members) {
    if (!m.is_string()) invalid(fmt::format("{} members must be strings", type));
    std::string key = m.get<std::string>();
    if (type == "NS") {
      check_number(key);
      key = key_bytes(Value{{"N", key}});
    } else if (type == "BS") {
      auto bytes = decode_base64(key);
      if (!bytes) invalid("Invalid binary value in a binary set");
      key = *bytes;
    }
    if (!seen.insert(key).second) invalid("Input collection contains duplicates.");
  }
}

void validate_at(const Value& av, int depth) {
  if (depth > kMaxDepth) throw validation_error("Nesting Levels have exceeded supported limits");
  if (!av.is_object() || av.empty()) {
    throw validation_error(
        "Supplied AttributeValue is empty, must contain exactly one of the supported datatypes");
  }
  if (av.size() > 1) {
    throw validation_error(
        "Supplied AttributeValue has more than one datatypes set, must contain exactly one of the "
        "supported datatypes");
  }
  auto first = av.begin();
  const std::string& type = first.key();
  const Value& v = first.value();
  if (type == "S") {
    if (!v.is_string()) invalid("S must be a string");
  } else if (type == "N") {
    if (!v.is_string()) throw validation_error(kNotANumber);
    check_number(v.get_ref<const std::string&>());
  } else if (type == "B") {
    if (!v.is_string() || !decode_base64(v.get_ref<const std::string&>())) {
      invalid("B must be base64 text");
    }
  } else if (type == "BOOL") {
    if (!v.is_boolean()) invalid("BOOL must be true or false");
  } else if (type == "NULL") {
    if (!v.is_boolean() || !v.get<bool>()) {
      invalid("Null attribute value types must have the value of true");
    }
  } else if (type == "L") {
    if (!v.is_array()) invalid("L must be a list");
    for (const auto& e : v) validate_at(e, depth + 1);
  } else if (type == "M") {
    if (!v.is_object()) invalid("M must be a map");
    for (const auto& [k, e] : v.items()) validate_at(e, depth + 1);
  } else if (type == "SS" || type == "NS" || type == "BS") {
    check_set(v, type);
  } else {
    throw validation_error(fmt::format("Supplied AttributeValue has an unknown datatype: {}", type));
  }
}

std::string strip_leading_zeros(std::string s) {
  size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  return s.substr(i);
}

// Magnitude comparison of two non-negative integers in decimal text.
int compare_magnitude(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string add_magnitude(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return strip_leading_zeros(out);
}

// a - b for a >= b.
std::string sub_magnitude(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int s = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = s < 0;
    if (s < 0) s += 10;
    out.push_back(static_cast<char>('0' + s));
  }
  std::reverse(out.begin(), out.end());
  return strip_leading_zeros(out);
}

Decimal normalise(bool negative, std::string digits, long exponent) {
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  exponent -= static_cast<long>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  Decimal d;
  if (digits.empty()) return d;
  d.negative = negative;
  d.digits = std::move(digits);
  d.exponent = static_cast<int>(std::clamp(exponent, -100000L, 100000L));
  return d;
}

bool in_range(const Decimal& d) {
  return d.digits.empty() || (d.digits.size() <= kMaxDigits && d.exponent >= kMinExponent &&
                              d.exponent <= kMaxExponent);
}

// Throws: ApiError ValidationException, worded as DynamoDB words each limit.
void check_range(const Decimal& d) {
  if (d.digits.size() > kMaxDigits) {
    throw validation_error("DynamoDB only supports precision up to 38 digits");
  }
  if (d.digits.empty()) return;
  if (d.exponent > kMaxExponent) {
    throw validation_error(
        "Number overflow. Attempting to store a number with magnitude larger than supported range");
  }
  if (d.exponent < kMinExponent) {
    throw validation_error(
        "Number underflow. Attempting to store a number with magnitude smaller than supported range");
  }
}


}  // namespace

std::string_view type_of(const Value& av) {
  if (!av.is_object() || av.empty()) return {};
  return av.begin().key();
}

void validate_value(const Value& av) { validate_at(av, 0); }

void validate_item(const Value& item) {
  if (!item.is_object()) throw validation_error("Item must be a map of attribute values");
  for (const auto& [name, av] : item.items()) {
    if (name.empty()) invalid("An AttributeName cannot be empty");
    validate_at(av, 1);
  }
}

std::optional<Decimal> parse_number(std::string_view t) {
  auto d = parse_decimal(t);
  if (!d || !in_range(*d)) return std::nullopt;
  return d;
}

namespace {

std::optional<Decimal> parse_decimal(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::string digits;
  long point = 0;
  bool any = false;
  while (i < t.size() && is_digit(t[i])) digits.push_back(t[i++]), any = true;
  point = static_cast<long>(digits.size());
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) digits.push_back(t[i++]), any = true;
  }
  if (!any) return std::nullopt;
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    size_t start = i;
    while (i < t.size() && is_digit(t[i])) {
      if (exp < 1000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != t.size()) return std::nullopt;
  return normalise(negative, std::move(digits), point + exp);
}

void check_number(std::string_view text) {
  auto d = parse_decimal(text);
  if (!d) throw validation_error(kNotANumber);
  check_range(*d);
}

}  // namespace

std::string format_number(const Decimal& d) {
  if (d.digits.empty()) return "0";
  std::string out = d.negative ? "-" : "";
  const auto n = static_cast<long>(d.digits.size());
  const long e = d.exponent;
  if (e >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(e - n), '0');
  } else if (e > 0) {
    out += d.digits.substr(0, static_cast<size_t>(e));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(e));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e), '0');
    out += d.digits;
  }
  return out;
}

bool numbers_canonical(const Value& av) {
  auto type = type_of(av);
  const Value& v = av.begin().value();
  auto canonical = [](const Value& text) {
    const auto& t = text.get_ref<const std::string&>();
    return format_number(*parse_number(t)) == t;
  };
  if (type == "N") return canonical(v);
  if (type == "NS") return std::all_of(v.begin(), v.end(), canonical);
  if (type == "L") return std::all_of(v.begin(), v.end(), [](const Value& e) { return numbers_canonical(e); });
  if (type == "M") return item_numbers_canonical(v);
  return true;
}

void canonicalise(Value& av) {
  auto type = type_of(av);
  Value& v = av.begin().value();
  auto rewrite = [](Value& text) { text = format_number(*parse_number(text.get_ref<const std::string&>())); };
  if (type == "N") {
    rewrite(v);
  } else if (type == "NS") {
    for (auto& m : v) rewrite(m);
  } else if (type == "L") {
    for (auto& e : v) canonicalise(e);
  } else if (type == "M") {
    canonicalise_item(v);
  }
}

bool item_numbers_canonical(const Value& item) {
  for (const auto& [name, av] : item.items()) {
    if (!numbers_canonical(av)) return false;
  }
  return true;
}

void canonicalise_item(Value& item) {
  for (auto& [name, av] : item.items()) canonicalise(av);
}

Decimal add_numbers(const Decimal& a, const Decimal& b, bool subtract) {
  bool b_negative = subtract ? !b.negative : b.negative;
  if (a.digits.empty() && b.digits.empty()) return {};
  // Integers at a common scale: value = int x 10^low.
  long low_a = a.exponent - static_cast<long>(a.digits.size());
  long low_b = b.exponent - static_cast<long>(b.digits.size());
  long low = std::min(a.digits.empty() ? low_b : low_a, b.digits.empty() ? low_a : low_b);
  std::string ia = a.digits.empty() ? "0" : a.digits + std::string(static_cast<size_t>(low_a - low), '0');
  std::string ib = b.digits.empty() ? "0" : b.digits + std::string(static_cast<size_t>(low_b - low), '0');
  bool negative;
  std::string sum;
  if (a.negative == b_negative) {
    sum = add_magnitude(ia, ib);
    negative = a.negative;
  } else if (compare_magnitude(ia, ib) >= 0) {
    sum = sub_magnitude(ia, ib);
    negative = a.negative;
  } else {
    sum = sub_magnitude(ib, ia);
    negative = b_negative;
  }
  long exponent = static_cast<long>(sum.size()) + low;
  Decimal d = normalise(negative, sum, exponent);
  check_range(d);
  return d;
}

std::string key_bytes(const Value& av) {
  auto type = type_of(av);
  const std::string& text = av.begin()->get_ref<const std::string&>();
  if (type == "S") return text;
  if (type == "B") return decode_base64(text).value_or(std::string());
  Decimal d = parse_number(text).value_or(Decimal{});
  std::string out;
  if (d.digits.empty()) return std::string(1, '\x02');
  if (!d.negative) {
    unsigned e = static_cast<unsigned>(d.exponent + 0x8000);
    out.push_back('\x03');
    out.push_back(static_cast<char>((e >> 8) & 0xFF));
    out.push_back(static_cast<char>(e & 0xFF));
    out += d.digits;
  } else {
    unsigned e = static_cast<unsigned>(0x7FFF - d.exponent);
    out.push_back('\x01');
    out.push_back(static_cast<char>((e >> 8) & 0xFF));
    out.push_back(static_cast<char>(e & 0xFF));
    for (char c : d.digits) out.push_back(static_cast<char>(0x7F - (c - '0')));
    out.push_back('\xFF');
  }
  return out;
}

std::optional<int> compare_values(const Value& a, const Value& b) {
  auto ta = type_of(a);
  if (ta != type_of(b) || (ta != "S" && ta != "N" && ta != "B")) return std::nullopt;
  std::string ka = key_bytes(a), kb = key_bytes(b);
  int c = ka.compare(kb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool values_equal(const Value& a, const Value& b) {
  auto ta = type_of(a);
  if (ta != type_of(b)) return false;
  const Value& va = a.begin().value();
  const Value& vb = b.begin().value();
  if (ta == "N" || ta == "B") return compare_values(a, b) == 0;
  if (ta == "L") {
    if (va.size() != vb.size()) return false;
    for (size_t i = 0; i < va.size(); ++i) {
      if (!values_equal(va[i], vb[i])) return false;
    }
    return true;
  }
  if (ta == "M") {
    if (va.size() != vb.size()) return false;
    for (const auto& [k, v] : va.items()) {
      auto it = vb.find(k);
      if (it == vb.end() || !values_equal(v, *it)) return false;
    }
    return true;
  }
  if (ta == "SS" || ta == "NS" || ta == "BS") {
    if (va.size() != vb.size()) return false;
    std::string elem(ta.substr(0, 1));  // "SS" holds S members, and so on
    auto keys = [&](const Value& members) {
      std::set<std::string> out;
      for (const auto& m : members) out.insert(key_bytes(Value{{elem, m}}));
      return out;
    };
    return keys(va) == keys(vb);
  }
  return va == vb;
}

size_t value_size(const Value& av) {
  auto type = type_of(av);
  const Value& v = av.begin().value();
  auto number_size = [](const std::string& text) {
    auto d = parse_number(text);
    size_t n = d ? d->digits.size() : text.size();
    return (n + 1) / 2 + 1;
  };
  auto binary_size = [](const std::string& text) {
    auto b = decode_base64(text);
    return b ? b->size() : text.size();
  };
  if (type == "S") return v.get_ref<const std::string&>().size();
  if (type == "N") return number_size(v.get_ref<const std::string&>());
  if (type == "B") return binary_size(v.get_ref<const std::string&>());
  if (type == "BOOL" || type == "NULL") return 1;
  size_t total = 0;
  if (type == "L") {
    total = 3;
    for (const auto& e : v) total += 1 + value_size(e);
  } else if (type == "M") {
    total = 3;
    for (const auto& [k, e] : v.items()) total += 1 + k.size() + value_size(e);
  } else {
    for (const auto& m : v) {
      const auto& s = m.get_ref<const std::string&>();
      total += type == "SS" ? s.size() : type == "NS" ? number_size(s) : binary_size(s);
    }
  }
  return total;
}

size_t item_size(const Value& item) {
  size_t total = 0;
  for (const auto& [name, av] : item.items()) total += name.size() + value_size(av);
  return total;
}

}  // namespace nimbrel::ddb
