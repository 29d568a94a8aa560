// What the comms operations share among themselves. Not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby::comms::detail {

// The tables of other areas read here.
inline constexpr std::string_view CHILDREN_TABLE = "children";
inline constexpr std::string_view HOUSEHOLDS_TABLE = "households";
inline constexpr std::string_view CUSTODY_LINKS_TABLE = "custody_links";
inline constexpr std::string_view ATTENDANCE_TABLE = "attendance";
inline constexpr std::string_view CARE_EVENTS_TABLE = "care_events";
inline constexpr std::string_view BREASTMILK_TABLE = "breastmilk";
inline constexpr std::string_view SLEEP_TABLE = "sleep_episodes";
inline constexpr std::string_view MEALS_TABLE = "meals_served";
inline constexpr std::string_view OBSERVATIONS_TABLE = "observations";
inline constexpr std::string_view DOCUMENTS_TABLE = "documents";

// A field of a stored record as text: "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);

}  // namespace tby::comms::detail
