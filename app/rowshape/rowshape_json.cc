#include "app/rowshape/rowshape_json.h"

namespace tby::rowshape {

std::string sorted_json(const Value& value, JsonLayout layout) {
  return platform::json::write(value, {.keys = platform::json::KeyOrder::kSorted,
                                       .layout = layout,
                                       .non_finite_tokens = true,
                                       .ill_formed = platform::json::IllFormedText::kRefuse,
                                       .max_depth = kMaxJsonDepth});
}

}  // namespace tby::rowshape
