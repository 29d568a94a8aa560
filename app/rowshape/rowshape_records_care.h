// The care log's records: care events, breast-milk bottles and sleep
// episodes. Each list is the record's fields in stored order, after the key
// fields corp_id and sk; every writer (the module and the demo seed) builds
// its rows from it with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "care_events", prefix "CARE"; no updated_at.
inline constexpr std::array<std::string_view, 7> kCareEventFields = {
    "care_id", "child_id", "room_id", "care_kind", "details", "quantity_ml", "created_at"};

// Table "breastmilk", prefix "MILK".
inline constexpr std::array<std::string_view, 12> kBreastmilkFields = {
    "bottle_id",  "barcode", "child_id",  "volume_ml", "storage_mode", "pumped_at",
    "expires_at", "status",  "served_at", "staff_id",  "created_at",   "updated_at"};

// Table "sleep_episodes", prefix "SLP".
inline constexpr std::array<std::string_view, 12> kSleepEpisodeFields = {
    "sleep_id",    "child_id", "room_id",  "position", "status",     "last_check_at",
    "check_count", "checks",   "staff_id", "ended_at", "created_at", "updated_at"};

}  // namespace tby::rowshape
