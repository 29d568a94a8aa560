#include "platform/json/json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace tby::platform::json {

JsonSyntaxError::JsonSyntaxError(std::string reason, std::size_t offset)
    : InvalidValue("invalid_json"), reason_(std::move(reason)), offset_(offset) {}

namespace {

// nlohmann's own parser keeps the first of two equal keys and recurses per
// nesting level; the reader needs the last value and a bounded stack, so it
// is written here.

using ObjectBase = Value::object_t::Container;

// Objects up to this size find a repeated key by a linear scan; larger ones
// keep a hash index so that a body of many keys stays linear.
constexpr std::size_t kLinearKeyScan = 16;

struct Frame {
  Value container;
  bool is_object = false;
  std::string key;
  std::unordered_map<std::string, std::size_t> index;
};

class Reader {
 public:
  Reader(std::string_view text, ReadOptions options) : s_(text), options_(options) {}

  Value parse() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("byte-order mark");
    if (!text::is_valid_utf8(s_)) fail("ill-formed UTF-8");
    for (;;) {
      Value v;
      if (!start_value(v)) continue;
      for (;;) {
        if (stack_.empty()) {
          skip_ws();
          if (pos_ != s_.size()) fail("extra data after the value");
          return v;
        }
        Frame& f = stack_.back();
        add_member(f, std::move(v));
        skip_ws();
        char c = next("',' or a closing bracket");
        if (c == ',') {
          if (f.is_object) read_key(f);
          break;
        }
        if (c != (f.is_object ? '}' : ']')) fail("expected ',' or a closing bracket");
        v = std::move(f.container);
        stack_.pop_back();
      }
    }
  }

 private:
  [[noreturn]] void fail(std::string reason) const {
    throw JsonSyntaxError(std::move(reason), pos_);
  }

  // A non-finite token just read; `at` is where it began.
  Value non_finite(std::string_view token, double value, std::size_t at) {
    if (options_.non_finite == NonFiniteTokens::kRefuse) {
      pos_ = at;
      fail("Non-finite JSON constant: " + std::string(token));
    }
    return Value(value);
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  char next(const char* wanted) {
    if (pos_ >= s_.size()) fail(wanted);
    return s_[pos_++];
  }

  bool take_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads a scalar into `v` (true), or opens a container: true with `v` set
  // when it closes at once, false when its first member is awaited.
  bool start_value(Value& v) {
    skip_ws();
    if (pos_ >= s_.size()) fail("expected a value");
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) fail("nesting too deep");
      bool is_object = c == '{';
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == (is_object ? '}' : ']')) {
        ++pos_;
        v = is_object ? Value::object() : Value::array();
        return true;
      }
      Frame& f = stack_.emplace_back();
      f.is_object = is_object;
      f.container = is_object ? Value::object() : Value::array();
      if (is_object) read_key(f);
      return false;
    }
    if (c == '"') {
      v = read_string();
    } else if (take_word("true")) {
      v = true;
    } else if (take_word("false")) {
      v = false;
    } else if (take_word("null")) {
      v = nullptr;
    } else if (take_word("NaN")) {
      v = non_finite("NaN", std::numeric_limits<double>::quiet_NaN(), pos_ - 3);
    } else if (take_word("Infinity")) {
      v = non_finite("Infinity", std::numeric_limits<double>::infinity(), pos_ - 8);
    } else if (take_word("-Infinity")) {
      v = non_finite("-Infinity", -std::numeric_limits<double>::infinity(), pos_ - 9);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v = read_number();
    } else {
      fail("expected a value");
    }
    return true;
  }

  void read_key(Frame& f) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a key");
    f.key = read_string();
    skip_ws();
    if (next("':'") != ':') fail("expected ':'");
  }

  void add_member(Frame& f, Value v) {
    if (!f.is_object) {
      f.container.get_ref<Value::array_t&>().push_back(std::move(v));
      return;
    }
    auto& base = static_cast<ObjectBase&>(f.container.get_ref<Value::object_t&>());
    if (f.index.empty() && base.size() < kLinearKeyScan) {
      for (auto& member : base) {
        if (member.first == f.key) {
          member.second = std::move(v);
          return;
        }
      }
      base.emplace_back(std::move(f.key), std::move(v));
      if (base.size() == kLinearKeyScan) {
        for (std::size_t i = 0; i < base.size(); ++i) f.index.emplace(base[i].first, i);
      }
      return;
    }
    auto [it, inserted] = f.index.try_emplace(f.key, base.size());
    if (!inserted) {
      base[it->second].second = std::move(v);
      return;
    }
    base.emplace_back(std::move(f.key), std::move(v));
  }

  std::string read_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        --pos_;
        fail("control character in a string");
      }
      if (pos_ >= s_.size()) fail("an escape");
      const char* at = s_.data() + pos_;
      const text::JsonEscape read = text::decode_json_escape(at, s_.data() + s_.size(), out);
      pos_ = static_cast<std::size_t>(at - s_.data());
      switch (read) {
        case text::JsonEscape::kDecoded: break;
        case text::JsonEscape::kUnknown: fail("bad escape");
        case text::JsonEscape::kShortHex: fail("short \\u escape");
        case text::JsonEscape::kBadHex: fail("bad \\u escape");
        case text::JsonEscape::kLoneLow: fail("lone low surrogate");
        case text::JsonEscape::kLoneHigh: fail("lone high surrogate");
      }
    }
  }

  std::size_t digits_from(std::size_t at) const {
    std::size_t end = at;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    return end - at;
  }

  Value read_number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    const std::size_t int_start = pos_;
    std::size_t int_len = digits_from(pos_);
    if (int_len == 0) fail("expected a digit");
    if (s_[pos_] == '0' && int_len > 1) fail("leading zero");
    pos_ += int_len;
    std::size_t frac_start = pos_, frac_len = 0;
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      frac_start = ++pos_;
      frac_len = digits_from(pos_);
      if (frac_len == 0) fail("expected a digit after '.'");
      pos_ += frac_len;
      is_float = true;
    }
    std::int64_t exponent = 0;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      bool exp_negative = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        exp_negative = s_[pos_++] == '-';
      }
      std::size_t exp_len = digits_from(pos_);
      if (exp_len == 0) fail("expected an exponent digit");
      for (std::size_t i = 0; i < exp_len; ++i) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[pos_ + i] - '0');
      }
      if (exp_negative) exponent = -exponent;
      pos_ += exp_len;
      is_float = true;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc()) return Value(i);
      std::uint64_t u = 0;
      if (!negative) {
        auto ru = std::from_chars(first, last, u);
        if (ru.ec == std::errc()) return Value(u);
      }
      // Beyond 64 bits: held as the nearest double, an infinity past its
      // range, as a float literal of that size would be.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc()) return Value(d);
    // Out of range: the decimal magnitude tells overflow from underflow.
    std::size_t lead = 0;
    while (lead < int_len && s_[int_start + lead] == '0') ++lead;
    std::int64_t magnitude;
    if (lead < int_len) {
      magnitude = static_cast<std::int64_t>(int_len - lead) + exponent;
    } else {
      std::size_t zeros = 0;
      while (zeros < frac_len && s_[frac_start + zeros] == '0') ++zeros;
      // Every digit zero: the value is zero whatever the exponent.
      magnitude = zeros == frac_len ? 0 : exponent - static_cast<std::int64_t>(zeros);
    }
    double big = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return Value(negative ? -big : big);
  }

  std::string_view s_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

Value parse(std::string_view text, ReadOptions options) { return Reader(text, options).parse(); }

}  // namespace tby::platform::json
