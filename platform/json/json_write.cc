#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::platform::json {
namespace {

// Hand-written because the library's serializer neither sorts an ordered
// object nor takes these separators, and prints floats and NaN differently.

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

using Member = Value::object_t::value_type;
using Members = Value::object_t::Container;

// One open array or map and the next member due; a sorted map also holds
// its members in writing order.
struct Frame {
  const Value* container;
  std::vector<const Member*> sorted;
  std::size_t next = 0;
};

class Writer {
 public:
  explicit Writer(const WriteOptions& options)
      : options_(options),
        member_sep_(options.layout == Layout::kSpaced ? ", " : ","),
        key_sep_(options.layout == Layout::kSpaced ? ": " : ":") {}

  std::string write(const Value& root) {
    const Value* v = &root;
    while (v != nullptr) {
      if (options_.max_depth > 0 && stack_.size() > static_cast<std::size_t>(options_.max_depth)) {
        throw WrongType("value_too_deep");
      }
      if (v->is_array() || v->is_object()) {
        open(*v);
      } else {
        write_scalar(*v);
      }
      v = next_value();
    }
    return std::move(out_);
  }

 private:
  void open(const Value& container) {
    Frame& f = stack_.emplace_back(Frame{&container, {}, 0});
    if (container.is_array()) {
      out_.push_back('[');
      return;
    }
    out_.push_back('{');
    if (options_.keys != KeyOrder::kSorted) return;
    const auto& members = container.get_ref<const Value::object_t&>();
    f.sorted.reserve(members.size());
    for (const Member& m : members) f.sorted.push_back(&m);
    // Byte order of well-formed UTF-8 is code-point order; keys are unique.
    std::stable_sort(f.sorted.begin(), f.sorted.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
  }

  const Member& member(const Frame& f, std::size_t i) const {
    if (options_.keys == KeyOrder::kSorted) return *f.sorted[i];
    return static_cast<const Members&>(f.container->get_ref<const Value::object_t&>())[i];
  }

  // The next value to write, with the separators and keys before it, once
  // the containers it ends are closed; null when the whole value is written.
  const Value* next_value() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const bool is_array = f.container->is_array();
      if (f.next < f.container->size()) {
        if (f.next > 0) out_.append(member_sep_);
        const std::size_t i = f.next++;
        if (is_array) return &(*f.container)[i];
        const Member& m = member(f, i);
        append_string(out_, m.first, options_.ill_formed);
        out_.append(key_sep_);
        return &m.second;
      }
      out_.push_back(is_array ? ']' : '}');
      stack_.pop_back();
    }
    return nullptr;
  }

  void write_scalar(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null: out_.append("null"); return;
      case Value::value_t::boolean: out_.append(v.get<bool>() ? "true" : "false"); return;
      case Value::value_t::number_integer: append_integer(out_, v.get<std::int64_t>()); return;
      case Value::value_t::number_unsigned: append_integer(out_, v.get<std::uint64_t>()); return;
      case Value::value_t::number_float: write_float(v.get<double>()); return;
      case Value::value_t::string:
        append_string(out_, v.get_ref<const std::string&>(), options_.ill_formed);
        return;
      case Value::value_t::binary:
      case Value::value_t::discarded:
      case Value::value_t::array:
      case Value::value_t::object:
        break;
    }
    throw UnencodableValue(kind_name(v));
  }

  void write_float(double d) {
    if (std::isfinite(d)) {
      out_.append(float_text(d));
      return;
    }
    if (!options_.non_finite_tokens) throw NonFiniteNumber();
    out_.append(std::isnan(d) ? "NaN" : d < 0 ? "-Infinity" : "Infinity");
  }

  const WriteOptions& options_;
  std::string_view member_sep_;
  std::string_view key_sep_;
  std::vector<Frame> stack_;
  std::string out_;
};

}  // namespace

void append_string(std::string& out, std::string_view text, IllFormedText ill_formed) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;
    const auto b = static_cast<unsigned char>(text[pos]);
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
        default: append_u_escape(out, b);
      }
      continue;
    }
    const text::Utf8Step step = text::decode_utf8_at(text, pos);
    if (!step.valid && ill_formed == IllFormedText::kRefuse) throw WrongType("invalid_utf8");
    pos += step.length;
    const char32_t cp = step.valid ? step.cp : text::kReplacementChar;
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

std::string write(const Value& value, const WriteOptions& options) {
  return Writer(options).write(value);
}

}  // namespace tby::platform::json
