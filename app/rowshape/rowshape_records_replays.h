// Replay look-up rows of billing, table "billing_replays" (DERIVED_TABLES,
// not one of TABLES): one per invoice generation, keyed by (child, period),
// and one per subsidy claim, keyed by (subsidy, period). A generation or
// claim asked for again finds what was made with one consistent key read,
// however long the invoice and claim histories grow. Each row is written in
// the same transaction as the records it names:
//   sk          invoice_replay_sk(child, period) or claim_replay_sk(subsidy, period)
//   record_ids  the generation's invoice ids, ascending, or the one claim id
//   created_at  when the records were made
//
// Thread-safe: constants and pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape_records.h"

namespace tby::rowshape {

inline constexpr std::string_view BILLING_REPLAYS_TABLE = "billing_replays";

inline constexpr std::array<std::string_view, 2> kBillingReplayFields = {"record_ids",
                                                                         "created_at"};

// Ids and periods hold no "#", so the two kinds of key never meet.
inline std::string invoice_replay_sk(std::string_view child_id, std::string_view period) {
  return "INV#" + std::string(child_id) + "#" + std::string(period);
}

inline std::string claim_replay_sk(std::string_view subsidy_id, std::string_view period) {
  return "CLM#" + std::string(subsidy_id) + "#" + std::string(period);
}

// record_ids: a list of id texts.
inline Value billing_replay_row(Value record_ids, std::string_view created_at) {
  return make_row(kBillingReplayFields, {std::move(record_ids), created_at});
}

}  // namespace tby::rowshape
