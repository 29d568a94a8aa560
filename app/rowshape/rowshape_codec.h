// The record codec: plain records (Value maps) to DynamoDB items and back.
//
// Thread-safe: pure functions; no state, inputs are never changed.
//
// Wire form: an attribute value is a map of exactly one entry, descriptor to
// payload, as DynamoDB's JSON protocol carries it:
//   {"BOOL": true}  {"N": "12.5"}  {"S": "text"}  {"B": "<base64>"}
//   {"L": [attr, ...]}  {"M": {"name": attr, ...}}  {"NULL": true}
//   {"SS": [...]}  {"NS": ["1", ...]}  {"BS": ["<base64>", ...]}  (read only)
// An item is a map from attribute names to attribute values.
//
// Numbers: an integer is written as its decimal digits, a float as
// float_text (shortest round trip, "100.0", "1e+300"). Reading, a number text
// with ".", "e" or "E" is a float, any other an integer, so the kind that
// comes back follows the text the store returns ("100" reads as the integer
// 100 even when 100.0 was written). Value holds 64-bit integers only: an
// integer text outside int64/uint64 (DynamoDB admits up to 38 digits) is
// refused with "invalid_number" rather than rounded. Bytes are Value binary
// in a record and standard padded base64 on the wire.
//
// Codes: InvalidValue "invalid_number"; WrongType "invalid_dynamodb_attr",
// "unsupported_dynamodb_type:<kind or descriptor>", "invalid_record",
// "invalid_dynamodb_item", "value_too_deep".
#pragma once

#include <span>
#include <string_view>

#include "platform/value/value.h"

namespace tby::rowshape {

// Nesting deeper than this (lists and maps within each other) is refused
// before it can exhaust the stack.
inline constexpr int kMaxCodecDepth = 512;

// The attribute value of a plain value. Kinds, first match wins: boolean
// {"BOOL"}, integer {"N"}, float {"N": float_text}, text {"S"}, bytes
// {"B": base64}, list {"L"}, map {"M"} (same key order), null {"NULL": true}.
// Throws: InvalidValue "invalid_number" for a NaN or infinite float anywhere
// inside; WrongType "unsupported_dynamodb_type:discarded" for a discarded
// value; WrongType "value_too_deep" past kMaxCodecDepth. An error anywhere
// inside fails the whole call.
Value to_attr(const Value& value);

// The plain value of an attribute value. "SS" and "NS" give lists of texts,
// "BS" a list of bytes; "NULL" gives null whatever its payload.
// Throws: WrongType "invalid_dynamodb_attr" when `attr` is not a one-entry
// map or its payload does not suit its descriptor (an "S" that is not text,
// "B" that is not canonical base64, ...); WrongType
// "unsupported_dynamodb_type:<descriptor>" for an unknown descriptor;
// InvalidValue "invalid_number" for an "N" text that is not a number, an
// integer outside the 64-bit range or a float that overflows (underflow reads
// as zero); WrongType "value_too_deep" past kMaxCodecDepth.
Value from_attr(const Value& attr);

// The item of a plain record: every field, in order, through to_attr.
// Throws: WrongType "invalid_record" when `record` is not a map; as to_attr.
Value from_plain(const Value& record);

// The plain record of an item: every attribute, in order, through from_attr.
// Throws: WrongType "invalid_dynamodb_item" when `item` is not a map; as
// from_attr.
Value to_plain(const Value& item);

}  // namespace tby::rowshape
