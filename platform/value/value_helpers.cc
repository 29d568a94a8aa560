#include "platform/value/value_helpers.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace tby {
namespace {

// Python's notion of a printable character, which the quoted form follows.
bool is_printable(char32_t cp) {
  if (cp == 0x20) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

char pick_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

void append_quoted_text(std::string& out, std::string_view text) {
  const char quote = pick_quote(text);
  out.push_back(quote);
  for (size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Step step = platform::text::decode_utf8_at(text, pos);
    if (!step.valid) {
      for (size_t i = 0; i < step.length; ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                       static_cast<unsigned char>(text[pos + i]));
      }
      pos += step.length;
      continue;
    }
    const char32_t cp = step.cp;
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x80 && is_printable(cp)) {
      out.append(text.substr(pos, step.length));
    } else if (cp < 0x100) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
    }
    pos += step.length;
  }
  out.push_back(quote);
}

void append_bytes(std::string& out, const Value::binary_t& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = pick_quote(view);
  out.append("b");
  out.push_back(quote);
  for (std::uint8_t b : bytes) {
    if (b == '\\' || b == static_cast<std::uint8_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\n') {
      out.append("\\n");
    } else if (b == '\r') {
      out.append("\\r");
    } else if (b == '\t') {
      out.append("\\t");
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(b));
    }
  }
  out.push_back(quote);
}

void append_form(std::string& out, const Value& value, bool quoted);

void append_item(std::string& out, const Value& value) {
  if (value.is_string()) {
    append_quoted_text(out, value.get_ref<const std::string&>());
  } else {
    append_form(out, value, true);
  }
}

void append_form(std::string& out, const Value& value, bool quoted) {
  switch (value.type()) {
    case Value::value_t::null: out.append("None"); return;
    case Value::value_t::boolean: out.append(value.get<bool>() ? "True" : "False"); return;
    case Value::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float: out.append(float_text(value.get<double>())); return;
    case Value::value_t::string:
      if (quoted) {
        append_quoted_text(out, value.get_ref<const std::string&>());
      } else {
        out.append(value.get_ref<const std::string&>());
      }
      return;
    case Value::value_t::binary: append_bytes(out, value.get_binary()); return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value) {
        if (!first) out.append(", ");
        first = false;
        append_item(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.append(", ");
        first = false;
        append_quoted_text(out, key);
        out.append(": ");
        append_item(out, item);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::discarded: return;
  }
}

}  // namespace

bool truthy(const Value& value) noexcept {
  switch (value.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return value.get<bool>();
    case Value::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return value.get<double>() != 0.0;
    case Value::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Value::value_t::binary: return !value.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !value.empty();
    case Value::value_t::discarded: return false;
  }
  return false;
}

std::string_view kind_name(const Value& value) noexcept {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "text";
    case Value::value_t::binary: return "bytes";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "map";
    case Value::value_t::discarded: return "discarded";
  }
  return "discarded";
}

bool identical(const Value& a, const Value& b) noexcept {
  if (kind_name(a) != kind_name(b)) return false;
  switch (a.type()) {
    case Value::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      auto it = b.begin();
      for (auto jt = a.begin(); jt != a.end(); ++jt, ++it) {
        if (jt.key() != it.key() || !identical(jt.value(), it.value())) return false;
      }
      return true;
    }
    case Value::value_t::binary: return a.get_binary() == b.get_binary();
    case Value::value_t::discarded: return true;
    default: return a == b;  // integers compare by value across signedness
  }
}

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // Shortest round-trip digits come from to_chars; only the layout is ours.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent <= 15) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out.append(digits).append(static_cast<size_t>(exponent + 1 - n), '0').append(".0");
      } else {
        out.append(digits, 0, static_cast<size_t>(exponent + 1))
            .append(".")
            .append(digits, static_cast<size_t>(exponent + 1));
      }
    } else {
      out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) out.append(".").append(digits, 1);
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+',
                   exponent < 0 ? -exponent : exponent);
  }
  return out;
}

std::string text_form(const Value& value) {
  std::string out;
  append_form(out, value, false);
  return out;
}

std::optional<std::int64_t> stored_integer(const Value& value) noexcept {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Only doubles strictly inside the 64-bit range convert without overflow.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace tby
