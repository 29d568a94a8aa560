// DynamoDB expressions: condition, key-condition, filter, update and
// projection text parsed by hand into a small AST and evaluated purely over
// an item (an object of attribute values). No storage access.
//
// Placeholders (#name, :value) are resolved while parsing, so the AST holds
// plain attribute names and values. Inputs are bounded: text of at most
// kMaxExpressionBytes, nesting of at most kMaxDepth.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace nimbrel::expr {

using tby::Value;

constexpr size_t kMaxExpressionBytes = 4096;
constexpr int kMaxDepth = 32;

// A malformed expression or an operand of the wrong type. The message is
// DynamoDB's wording without the "Invalid XExpression: " prefix, which the
// caller adds.
struct ExprError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One step of a document path: a name, or a list index when index >= 0.
struct PathStep {
  std::string name;
  int index = -1;
  bool operator==(const PathStep&) const = default;
};
using Path = std::vector<PathStep>;  // the first step is always a name
std::string path_text(const Path& p);  // "a.b[2]"

// A value-producing term.
struct Operand {
  enum class Kind { kPath, kValue, kSize, kIfNotExists, kListAppend, kPlus, kMinus };
  Kind kind = Kind::kValue;
  Path path;                  // kPath, kSize, kIfNotExists
  Value value;                // kValue
  std::vector<Operand> args;  // kIfNotExists: {fallback}; others: {left, right}
};

struct Condition {
  enum class Kind { kCompare, kBetween, kIn, kAnd, kOr, kNot, kFunction };
  Kind kind = Kind::kCompare;
  std::string op;                 // comparator, or function name
  std::vector<Operand> operands;  // kCompare {l, r}; kBetween {x, lo, hi}; kIn {x, c1..}; functions
  std::vector<Condition> children;  // kAnd/kOr {l, r}; kNot {c}
};

struct UpdateAction {
  enum class Kind { kSet, kRemove, kAdd, kDelete };
  Kind kind = Kind::kSet;
  Path path;
  Operand value;  // not used by kRemove
};
struct Update {
  std::vector<UpdateAction> actions;
};

// Not thread-safe. Resolves #names and :values of one request and remembers
// which were used, so that the caller can refuse unused ones as DynamoDB does.
class Placeholders {
 public:
  // Either pointer may be null (member absent). The objects must outlive this.
  Placeholders(const Value* names, const Value* values) : names_(names), values_(values) {}
  // Throws: ExprError when the placeholder is not defined.
  const std::string& name(std::string_view key);
  const Value& value(std::string_view key);
  // The defined placeholders no expression used, sorted.
  std::vector<std::string> unused_names() const;
  std::vector<std::string> unused_values() const;

 private:
  const Value* names_;
  const Value* values_;
  std::set<std::string, std::less<>> used_names_, used_values_;
};

// Whether DynamoDB reserves the word (any case): such a name must be written
// through a #name placeholder.
bool is_reserved_word(std::string_view word);

// Parsers. Throws: ExprError on malformed text, undefined placeholders,
// text over kMaxExpressionBytes, nesting past kMaxDepth, unknown functions,
// reserved words used as names, overlapping or repeated update paths.
Condition parse_condition(std::string_view text, Placeholders& ph);
Update parse_update(std::string_view text, Placeholders& ph);
std::vector<Path> parse_projection(std::string_view text, Placeholders& ph);

// The value at a path of an item, or nullptr when any step is missing.
// The pointer stays valid while the item is unchanged.
const Value* resolve(const Value& item, const Path& path);

// Whether the condition holds for the item (an empty object for a missing
// item). Comparisons with a missing attribute are false, except <>.
// Throws: ExprError for a BETWEEN whose bounds are out of order, or an
// attribute_type with an unknown type name.
bool evaluate(const Condition& cond, const Value& item);

// The item after the update; operands are read from the old item.
// Throws: ExprError for operands of the wrong type, a missing operand of
// + or -, or a path whose parent does not exist; ApiError ValidationException
// for a number result past 38 digits or the supported range.
Value apply_update(const Update& update, const Value& item);

// The item reduced to the given paths (nested maps and lists kept, list
// elements in their original order).
Value project(const Value& item, const std::vector<Path>& paths);

}  // namespace nimbrel::expr
