// The value type of records, request bodies and wire messages.
//
// Value is an insertion-ordered JSON value: objects keep their field order,
// integers and floats stay apart (40 and 40.0 differ), and binary holds bytes.
// "Absent" (a key that is missing) and null are different things.
#pragma once

#include <nlohmann/json.hpp>

namespace tby {

using Value = nlohmann::ordered_json;

}  // namespace tby
