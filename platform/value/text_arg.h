// TextArg: an argument that should be text but may come straight from a
// request, a header, a decoded token or a stored record: text, absent, or
// some other value.
//
// Thread-compatible, and not owning (like std::string_view): the argument
// must outlive the call it is passed to. Absent: default-constructed,
// std::nullopt, a null char pointer, an empty optional, or a Value that is
// null (or discarded); a Value of any kind but text is "other".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby {

class TextArg {
 public:
  enum class Kind { kAbsent, kText, kOther };

  TextArg() = default;
  TextArg(std::nullopt_t) {}
  TextArg(const char* text) : kind_(text ? Kind::kText : Kind::kAbsent), text_(text ? text : "") {}
  TextArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  TextArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  TextArg(const std::optional<std::string>& text) {
    if (text) *this = TextArg(*text);
  }
  TextArg(const std::optional<std::string_view>& text) {
    if (text) *this = TextArg(*text);
  }
  TextArg(const Value& value) {
    if (value.is_string()) {
      *this = TextArg(value.get_ref<const std::string&>());
    } else if (!value.is_null() && !value.is_discarded()) {
      kind_ = Kind::kOther;
    }
  }

  Kind kind() const { return kind_; }
  bool is_text() const { return kind_ == Kind::kText; }
  bool is_absent() const { return kind_ == Kind::kAbsent; }
  // The text; empty unless is_text().
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::kAbsent;
  std::string_view text_;
};

}  // namespace tby
