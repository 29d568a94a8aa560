// The query protocol's form as SNS and SQS read it. Internal to ops/.
// Thread-safe: pure functions.
//
// Form members that stand for a list or map are numbered from 1:
//   Prefix.N            a list item ("AttributeName.1")
//   Prefix.N.rest       a field of the Nth entry ("Tag.1.Key",
//                       "MessageAttributes.entry.2.Value.StringValue")
// Message attributes arrive as "<prefix>.N.Name" and "<prefix>.N.Value.<field>"
// and become the JSON protocol's {Name: {<field>: text, ...}}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"

namespace nimbrel::svc {

struct FormIndex {
  int64_t n = 0;
  std::string rest;       // after "Prefix.N."; empty for "Prefix.N"
  bool has_rest = false;  // the key went on after N ("Prefix.N." counts)
};
// "Prefix.N[.rest]" with N >= 1 -> its parts; nullopt for any other key.
// `prefix` has no trailing dot.
std::optional<FormIndex> form_index(std::string_view key, std::string_view prefix);

// Not thread-safe (one per request being read): message attributes gathered
// from the form, by entry number.
class FormAttributes {
 public:
  // Adds the entry field `rest` ("Name" or "Value.<field>"); other fields are
  // ignored.
  void add(int64_t n, std::string_view rest, const std::string& value);
  bool empty() const { return entries_.empty(); }
  // {Name: Value} in entry order; an entry without a name is keyed "".
  Value by_name() const;

 private:
  std::map<int64_t, Value> entries_;
};

}  // namespace nimbrel::svc
