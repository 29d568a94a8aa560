#include "platform/value/value_read.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/encoding.h"
#include "platform/text/text.h"

namespace tby {

namespace {

using Members = Value::object_t::Container;

// Past this many members an object finds repeated keys through a hash index
// (a stored record has a few dozen fields at most).
constexpr std::size_t kLinearKeyScan = 32;

// The reader's events, turned into a value.
class Builder {
 public:
  bool add(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
    } else if (Frame& top = frames_.back(); top.object) {
      members_.emplace_back(std::move(top.key), std::move(v));
    } else {
      items_.push_back(std::move(v));
    }
    return true;
  }

  bool start_object() {
    frames_.push_back(Frame{true, members_.size(), {}});
    return true;
  }
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Value object = object_of(start);
    members_.resize(start);
    return add(std::move(object));
  }
  bool start_array() {
    frames_.push_back(Frame{false, items_.size(), {}});
    return true;
  }
  bool end_array() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Value array(Value::array_t(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(start)),
                               std::make_move_iterator(items_.end())));
    items_.resize(start);
    return add(std::move(array));
  }
  Value take() { return std::move(result_); }

 private:
  // The members and items of every open container share two stacks, so
  // that a container costs no buffer of its own until it closes.
  struct Frame {
    bool object;
    std::size_t start;  // its first member in members_, or item in items_
    std::string key;    // the member whose value comes next
  };

  // The object of members_[start..]: a repeated key keeps its first place
  // and takes the last value.
  Value object_of(std::size_t start) {
    const std::size_t count = members_.size() - start;
    Value out = Value::object();
    auto& base = static_cast<Members&>(out.get_ref<Value::object_t&>());
    base.reserve(count);
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t m = start; m < members_.size(); ++m) {
      auto& [key, value] = members_[m];
      Value* held = nullptr;
      if (count <= kLinearKeyScan) {
        for (auto& member : base) {
          if (member.first == key) held = &member.second;
        }
      } else if (auto it = index.find(key); it != index.end()) {
        held = &base[it->second].second;
      }
      if (held != nullptr) {
        *held = std::move(value);
        continue;
      }
      base.emplace_back(std::move(key), std::move(value));
      // The reserved members do not move, so the view stays valid.
      if (count > kLinearKeyScan) index.emplace(base.back().first, base.size() - 1);
    }
    return out;
  }

  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, Value>> members_;
  std::vector<Value> items_;
  Value result_;
};


// JSON text (RFC 8259) read byte by byte into a Builder, accepting exactly
// what Value::parse accepts: strict grammar, UTF-8 checked in strings,
// surrogate pairs joined, a leading byte-order mark skipped, numbers as
// unsigned, signed or double by Value's rules. Nesting is kept on the
// builder's stacks, not the call stack, so depth costs no recursion.
class Reader {
 public:
  Reader(std::string_view text, Builder& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool run() {
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    std::vector<char> open;  // 'o' or 'a' per container not yet closed
    for (;;) {
      // A value is due.
      blanks();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{') {
        ++p_;
        out_.start_object();
        blanks();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          out_.end_object();
        } else {
          open.push_back('o');
          if (!member_key()) return false;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        out_.start_array();
        blanks();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          out_.end_array();
        } else {
          open.push_back('a');
          continue;
        }
      } else if (c == '"') {
        std::string text;
        if (!string(text)) return false;
        out_.add(Value(std::move(text)));
      } else if (c == 't') {
        if (!literal("true")) return false;
        out_.add(Value(true));
      } else if (c == 'f') {
        if (!literal("false")) return false;
        out_.add(Value(false));
      } else if (c == 'n') {
        if (!literal("null")) return false;
        out_.add(Value(nullptr));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return false;
      }
      // After a value: a separator, closers, or the end.
      for (;;) {
        blanks();
        // Value's lexer takes a NUL byte between tokens for the end.
        if (open.empty()) return p_ == end_ || *p_ == '\0';
        if (p_ == end_) return false;
        const char next = *p_++;
        if (next == ',') {
          if (open.back() == 'o' && !member_key()) return false;
          break;
        }
        if (next == (open.back() == 'o' ? '}' : ']')) {
          if (open.back() == 'o') out_.end_object();
          else out_.end_array();
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // `"key"` then `:`, blanks allowed around.
  bool member_key() {
    blanks();
    if (p_ == end_ || *p_ != '"') return false;
    std::string key;
    if (!string(key)) return false;
    blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    out_.key(key);
    return true;
  }

  // Four hex digits after "\u"; -1 when malformed.
  long hex4() {
    if (end_ - p_ < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = platform::text::hex_digit_value(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    long cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    platform::text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates,
  // nothing past U+10FFFF), as Value's lexer checks it.
  bool utf8(std::string& out) {
    const platform::text::Utf8Step step =
        platform::text::decode_utf8_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (!step.valid) return false;
    out.append(p_, step.length);
    p_ += step.length;
    return true;
  }

  // A string from its opening quote; `out` gets its decoded bytes.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      if (*start == '-') {
        std::int64_t n = 0;
        if (auto r = std::from_chars(start, p_, n); r.ec == std::errc() && r.ptr == p_) {
          out_.add(Value(n));
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (auto r = std::from_chars(start, p_, n); r.ec == std::errc() && r.ptr == p_) {
          out_.add(Value(n));
          return true;
        }
      }
      // Too large for an integer: a double, as Value reads it.
    }
    double x = 0;
    auto r = std::from_chars(start, p_, x);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest double; overflow is refused.
      x = std::strtod(std::string(start, p_).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    if (!std::isfinite(x)) return false;
    out_.add(Value(x));
    return true;
  }

  const char* p_;
  const char* end_;
  Builder& out_;
};

}  // namespace

Value read_json(std::string_view text) {
  Builder builder;
  if (!Reader(text, builder).run()) return Value(Value::value_t::discarded);
  return builder.take();
}

}  // namespace tby
