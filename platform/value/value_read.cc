#include "platform/value/value_read.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tby {

namespace {

using Members = Value::object_t::Container;

// Past this many members an object finds repeated keys through a hash index.
constexpr std::size_t kLinearKeyScan = 16;

// The SAX events of Value's own parser, turned into a value.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(number_integer_t n) { return add(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return add(Value(n)); }
  bool number_float(number_float_t x, const string_t&) { return add(Value(x)); }
  bool string(string_t& s) { return add(Value(std::move(s))); }
  bool binary(binary_t& b) { return add(Value::binary(std::move(b))); }

  bool start_object(std::size_t) {
    frames_.push_back(Frame{true, {}, {}, Value()});
    return true;
  }
  bool key(string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(object_of(frame.members));
  }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{false, {}, {}, Value::array()});
    return true;
  }
  bool end_array() {
    Value array = std::move(frames_.back().array);
    frames_.pop_back();
    return add(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Value take() { return std::move(result_); }

 private:
  struct Frame {
    bool object;
    std::string key;  // the member whose value comes next
    std::vector<std::pair<std::string, Value>> members;
    Value array;  // an array frame's items
  };

  bool add(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
    } else if (Frame& top = frames_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.array.get_ref<Value::array_t&>().push_back(std::move(v));
    }
    return true;
  }

  // A repeated key keeps its first place and takes the last value.
  static Value object_of(std::vector<std::pair<std::string, Value>>& members) {
    Value out = Value::object();
    auto& base = static_cast<Members&>(out.get_ref<Value::object_t&>());
    base.reserve(members.size());
    std::unordered_map<std::string_view, std::size_t> index;
    for (auto& [key, value] : members) {
      Value* held = nullptr;
      if (members.size() <= kLinearKeyScan) {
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
      if (members.size() > kLinearKeyScan) index.emplace(base.back().first, base.size() - 1);
    }
    return out;
  }

  std::vector<Frame> frames_;
  Value result_;
};

}  // namespace

Value read_json(std::string_view text) {
  Builder builder;
  if (!Value::sax_parse(text, &builder)) return Value(Value::value_t::discarded);
  return builder.take();
}

}  // namespace tby
