#include <cmath>
#include <cstdint>
#include <string>

#include "app/porchlight/porchlight_json.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::porchlight {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_u_escape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    platform::text::Utf8Step step = platform::text::decode_utf8_at(s, pos);
    pos += step.length;
    char32_t cp = step.valid ? step.cp : platform::text::kReplacementChar;
    if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

// Recursion is bounded by the depth of values the service builds; request
// bodies are capped at kMaxJsonDepth by the reader.
void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out.append("null"); return;
    case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case Value::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); return;
    case Value::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      return;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) throw NonFiniteNumber();
      out.append(float_text(d));
      return;
    }
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v) {
        if (!first) out.append(", ");
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        write_string(out, key);
        out.append(": ");
        write_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      throw UnencodableValue();
  }
  throw UnencodableValue();
}

}  // namespace

std::string encode_reply_json(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace tby::porchlight
