// Reading a JSON text into a Value fast: the value Value::parse gives (its
// grammar, numbers, duplicate keys: first place, last value), built without
// its cost. An ordered map's members cannot be moved, so each time an object
// grows while Value::parse fills it, every member is copied deeply; on
// replies of thousands of items that copying took most of the time. Here
// each object is made once, when it closes, from members moved in, and the
// text is scanned by a reader of its own: Value's lexer took some 15 ns a
// byte, most of every store reply's handling.
//
// Thread-safe: a pure function.
#pragma once

#include <string_view>

#include "platform/value/value.h"

namespace tby {

// The value of `text`, or a discarded value when Value::parse would refuse
// it (as Value::parse(text, nullptr, false) answers).
Value read_json(std::string_view text);

}  // namespace tby
