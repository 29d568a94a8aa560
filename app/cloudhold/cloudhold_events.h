// Domain event fan-out: each committed audit entry announced to the
// messaging services that are configured.
//
// Message body: the map {corp_id, event_type, entity_id, then the payload's
// entries (a payload key equal to one of the three replaces it)}, scrubbed
// (validation::scrub_dict) and written as sorted spaced JSON, such as
//   {"audit_id": "AUD-0001", "corp_id": "alpha-corp", "entity_id": "CHD-0001",
//    "event_type": "child.create"}
// Destinations, each only when its service is configured (is_configured):
//   sqs     SendMessage to the alert queue (the stored URL, else the URL
//           CreateQueue "tby-expiry-alerts-q" answers; skipped without one),
//           plus a copy to "tby-compliance-dlq" when the event type contains
//           one of DLQ_TAGS (case-sensitive substring);
//   sns     Publish to "tby-safeguarding-alerts", Subject = the first 100
//           code points of "tby:" + event type;
//   events  PutEvents {Source "tallowby.domain", DetailType = event type,
//           Detail = body, EventBusName "tby-safeguarding-bus"}.
// Replies are not examined, except that a PutEvents answer naming a failed
// entry (FailedEntryCount, or an entry's ErrorCode) counts as a failed publish
// and is logged as an error with the entry's code; nothing is retried.
//
// Thread-safe: reads the messaging handles without a lock; shares only the
// cached clients.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby::cloudhold {

inline constexpr std::array<std::string_view, 4> DLQ_TAGS = {"erasure", "compliance", "dlq",
                                                             "failed"};
inline constexpr std::string_view EVENT_SOURCE = "tallowby.domain";
inline constexpr std::size_t kSubjectMaxChars = 100;

// The message body of the header comment.
// Throws: WrongType "not_a_map" when payload is not a map; the JSON writer's
// WrongType codes.
std::string domain_event_message(std::string_view corp_id, std::string_view event_type,
                                 std::string_view entity_id, const Value& payload);

// True when the event type contains one of DLQ_TAGS.
bool is_dlq_event(std::string_view event_type);

// Sends one event to every configured destination, in the order of the
// header comment. Declared in cloudhold_tx.h too, where the commit uses it.
// Throws: the start-up's errors and those of domain_event_message before
// anything is sent; StoreUnavailable "sim_unavailable" for a messaging
// failure, a refused bus entry included (StoreConflict "conflict" for the two
// conflict codes), after which the later destinations are skipped and what
// was sent stays sent.
void emit_domain_event(std::string_view corp_id, std::string_view event_type,
                       std::string_view entity_id, const Value& payload);

}  // namespace tby::cloudhold
