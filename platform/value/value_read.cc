#include "platform/value/value_read.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace tby {

namespace {

namespace text = platform::text;
using Members = Value::object_t::Container;
using Member = std::pair<std::string, Value>;

// Past this many members an object finds repeated keys through a hash index.
constexpr std::size_t kLinearKeyScan = 16;
// Scratch stacks larger than this are let go after a read rather than kept
// by the thread.
constexpr std::size_t kKeptScratch = 4096;

// A repeated key keeps its first place and takes the last value.
Value object_of(Member* first, Member* last) {
  const auto count = static_cast<std::size_t>(last - first);
  Value out = Value::object();
  auto& base = static_cast<Members&>(out.get_ref<Value::object_t&>());
  base.reserve(count);
  std::unordered_map<std::string_view, std::size_t> index;
  for (Member* m = first; m != last; ++m) {
    Value* held = nullptr;
    if (count <= kLinearKeyScan) {
      for (auto& member : base) {
        if (member.first == m->first) held = &member.second;
      }
    } else if (auto it = index.find(m->first); it != index.end()) {
      held = &base[it->second].second;
    }
    if (held != nullptr) {
      *held = std::move(m->second);
      continue;
    }
    base.emplace_back(std::move(m->first), std::move(m->second));
    // The reserved members do not move, so the view stays valid.
    if (count > kLinearKeyScan) index.emplace(base.back().first, base.size() - 1);
  }
  return out;
}

// Reads one JSON text with Value::parse's grammar (RFC 8259, strict UTF-8,
// a leading byte-order mark skipped, numbers as integer, unsigned or
// float kinds). Iterative: nesting depth costs heap, not stack. Members and
// items wait on shared stacks until their container closes, so that each
// container is made once, from members moved in.
class Reader {
 public:
  Reader(std::string_view text, std::vector<Member>& members, std::vector<Value>& items)
      : p_(text.data()), end_(text.data() + text.size()), members_(members), items_(items) {}

  bool read(Value& out) {
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    for (;;) {
      skip_blanks();
      if (p_ == end_) return false;
      Value v;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        const bool object = c == '{';
        frames_.push_back(Frame{object, object ? members_.size() : items_.size()});
        skip_blanks();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          v = close();
        } else if (object) {
          if (!key()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar(v)) {
        return false;
      }
      // A value is complete: place it, and close every container it ends.
      for (;;) {
        if (frames_.empty()) {
          out = std::move(v);
          skip_blanks();
          // Value's lexer takes a NUL byte after the value for the end.
          return p_ == end_ || *p_ == '\0';
        }
        Frame& top = frames_.back();
        if (top.object) {
          members_.back().second = std::move(v);
        } else {
          items_.push_back(std::move(v));
        }
        skip_blanks();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          if (top.object && !key()) return false;
          break;
        }
        if (*p_ != (top.object ? '}' : ']')) return false;
        ++p_;
        v = close();
      }
    }
  }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // where its members or items begin on their stack
  };

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The key and colon of the next member, which then waits for its value.
  bool key() {
    skip_blanks();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string k;
    if (!string_body(k)) return false;
    skip_blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    members_.emplace_back(std::move(k), Value());
    return true;
  }

  // Ends the innermost container and gives its value.
  Value close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.object) {
      Value out = object_of(members_.data() + frame.start, members_.data() + members_.size());
      members_.resize(frame.start);
      return out;
    }
    Value out = Value::array();
    auto& array = out.get_ref<Value::array_t&>();
    array.reserve(items_.size() - frame.start);
    for (std::size_t i = frame.start; i < items_.size(); ++i) array.push_back(std::move(items_[i]));
    items_.resize(frame.start);
    return out;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool scalar(Value& v) {
    switch (*p_) {
      case '"': {
        ++p_;
        std::string s;
        if (!string_body(s)) return false;
        v = Value(std::move(s));
        return true;
      }
      case 't': v = Value(true); return literal("true");
      case 'f': v = Value(false); return literal("false");
      case 'n': v = Value(nullptr); return literal("null");
      default: return number(v);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Value& v) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = q != end_ && *q == '-';
    if (negative) ++q;
    if (q == end_ || !is_digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && is_digit(*q)) ++q;
    }
    bool integral = true;
    if (q != end_ && *q == '.') {
      integral = false;
      ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q != end_ && is_digit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q != end_ && is_digit(*q)) ++q;
    }
    p_ = q;
    if (integral) {
      // Past the range of its kind, an integer is read as a float.
      if (negative) {
        std::int64_t n = 0;
        if (std::from_chars(start, q, n).ec == std::errc()) {
          v = Value(n);
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(start, q, n).ec == std::errc()) {
          v = Value(n);
          return true;
        }
      }
    }
    // strtod, as Value::parse reads floats: an underflow is kept as what
    // it gives, an overflow refused.
    const std::string token(start, q);
    const double x = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(x)) return false;
    v = Value(x);
    return true;
  }

  // One well-formed UTF-8 sequence of two or more bytes, copied.
  bool utf8_sequence(std::string& s) {
    const text::Utf8Step step =
        text::decode_utf8_at({p_, static_cast<std::size_t>(end_ - p_)}, 0);
    if (!step.valid) return false;
    s.append(p_, step.length);
    p_ += step.length;
    return true;
  }

  // The rest of a string after its opening quote, into `s`.
  bool string_body(std::string& s) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence(s)) return false;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_ || text::decode_json_escape(p_, end_, s) != text::JsonEscape::kDecoded) {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
  std::vector<Member>& members_;
  std::vector<Value>& items_;
  std::vector<Frame> frames_;
};

}  // namespace

Value read_json(std::string_view text) {
  // Reused by the thread's next read: most texts are requests and replies
  // of a few members.
  thread_local std::vector<Member> members;
  thread_local std::vector<Value> items;
  members.clear();
  items.clear();
  Value out;
  const bool ok = Reader(text, members, items).read(out);
  if (members.capacity() > kKeptScratch) std::vector<Member>().swap(members);
  if (items.capacity() > kKeptScratch) std::vector<Value>().swap(items);
  if (!ok) {
    members.clear();
    items.clear();
    return Value(Value::value_t::discarded);
  }
  return out;
}

}  // namespace tby
