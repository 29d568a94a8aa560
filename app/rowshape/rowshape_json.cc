#include "app/rowshape/rowshape_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::rowshape {
namespace {

// Hand-written because the library's serializer neither sorts an ordered
// object nor takes separators, and prints floats and NaN differently.
class Writer {
 public:
  explicit Writer(JsonLayout layout)
      : member_sep_(layout == JsonLayout::kSpaced ? ", " : ","),
        key_sep_(layout == JsonLayout::kSpaced ? ": " : ":") {}

  void write(const Value& value, int depth) {
    if (depth > kMaxJsonDepth) throw WrongType("value_too_deep");
    switch (value.type()) {
      case Value::value_t::null: out_.append("null"); return;
      case Value::value_t::boolean: out_.append(value.get<bool>() ? "true" : "false"); return;
      case Value::value_t::number_integer: write_integer(value.get<std::int64_t>()); return;
      case Value::value_t::number_unsigned: write_integer(value.get<std::uint64_t>()); return;
      case Value::value_t::number_float: write_float(value.get<double>()); return;
      case Value::value_t::string: write_string(value.get_ref<const std::string&>()); return;
      case Value::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const Value& item : value) {
          if (!first) out_.append(member_sep_);
          first = false;
          write(item, depth + 1);
        }
        out_.push_back(']');
        return;
      }
      case Value::value_t::object: write_object(value, depth); return;
      case Value::value_t::binary:
      case Value::value_t::discarded: break;
    }
    throw WrongType("unsupported_json_type:" + std::string(kind_name(value)));
  }

  std::string take() { return std::move(out_); }

 private:
  using Member = Value::object_t::value_type;

  void write_object(const Value& value, int depth) {
    const auto& members = value.get_ref<const Value::object_t&>();
    std::vector<const Member*> sorted;
    sorted.reserve(members.size());
    for (const Member& m : members) sorted.push_back(&m);
    // Byte order of well-formed UTF-8 is code-point order; keys are unique.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
    out_.push_back('{');
    bool first = true;
    for (const Member* m : sorted) {
      if (!first) out_.append(member_sep_);
      first = false;
      write_string(m->first);
      out_.append(key_sep_);
      write(m->second, depth + 1);
    }
    out_.push_back('}');
  }

  void write_float(double v) {
    if (std::isnan(v)) {
      out_.append("NaN");
    } else if (std::isinf(v)) {
      out_.append(v < 0 ? "-Infinity" : "Infinity");
    } else {
      out_.append(float_text(v));
    }
  }

  template <typename Int>
  void write_integer(Int v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  void write_unit(unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out_.append(escape, sizeof escape);
  }

  void write_string(std::string_view text) {
    out_.push_back('"');
    for (size_t pos = 0; pos < text.size();) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (byte >= 0x20 && byte < 0x7F) {
        if (byte == '"' || byte == '\\') out_.push_back('\\');
        out_.push_back(static_cast<char>(byte));
        ++pos;
        continue;
      }
      const platform::text::Utf8Step step = platform::text::decode_utf8_at(text, pos);
      if (!step.valid) throw WrongType("invalid_utf8");
      pos += step.length;
      switch (step.cp) {
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          if (step.cp >= 0x10000) {
            const char32_t v = step.cp - 0x10000;
            write_unit(0xD800 + (v >> 10));
            write_unit(0xDC00 + (v & 0x3FF));
          } else {
            write_unit(step.cp);
          }
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  std::string_view member_sep_;
  std::string_view key_sep_;
};

}  // namespace

std::string sorted_json(const Value& value, JsonLayout layout) {
  Writer writer(layout);
  writer.write(value, 0);
  return writer.take();
}

}  // namespace tby::rowshape
