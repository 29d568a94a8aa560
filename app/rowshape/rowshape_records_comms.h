// The comms module's records: messages. Each list is the record's fields in
// stored order, after the key fields corp_id and sk; every writer (the module
// and the demo seed) builds its rows from it with make_row, and readers may
// rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "messages", prefix "MSG"; no updated_at.
inline constexpr std::array<std::string_view, 8> kMessageFields = {
    "message_id",  "child_id",  "household_id", "guardian_id",
    "sender_kind", "sender_id", "body",         "created_at"};

}  // namespace tby::rowshape
