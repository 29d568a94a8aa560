// Reading a JSON text into a Value fast: the value Value::parse gives (its
// grammar, numbers, duplicate keys: first place, last value), built without
// its cost on objects. An ordered map's members cannot be moved, so each
// time an object grows while Value::parse fills it, every member is copied
// deeply; on replies of thousands of items that copying took most of the
// time. Here each object is made once, when it closes, from members moved
// in, and the text is read by a scanner of its own rather than token by
// token through Value's lexer (the request path of nimbrel reads every body
// here).
//
// Thread-safe: a pure function (each thread keeps its own scratch stacks).
#pragma once

#include <string_view>

#include "platform/value/value.h"

namespace tby {

// The value of `text`, or a discarded value when Value::parse would refuse
// it (as Value::parse(text, nullptr, false) answers).
Value read_json(std::string_view text);

}  // namespace tby
