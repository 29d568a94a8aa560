#include "platform/value/value_read.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tby {

namespace {

using Members = Value::object_t::Container;

// Past this many members an object finds repeated keys through a hash index
// (a stored record has a few dozen fields at most).
constexpr std::size_t kLinearKeyScan = 32;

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
    frames_.push_back(Frame{true, members_.size(), {}});
    return true;
  }
  bool key(string_t& k) {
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
  bool start_array(std::size_t) {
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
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

}  // namespace

Value read_json(std::string_view text) {
  Builder builder;
  if (!Value::sax_parse(text, &builder)) return Value(Value::value_t::discarded);
  return builder.take();
}

}  // namespace tby
