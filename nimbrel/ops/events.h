// EventBridge (JSON 1.1, target prefix "AWSEvents"): event buses and the
// events put on them, per region. Every region has the bus "default".
//
// Bus ARN: arn:aws:events:REGION:ACCOUNT:event-bus/NAME. A request names a
// bus by name or ARN.
//
// PutEvents takes 1..10 entries; each entry is checked on its own and a bad
// one fails alone, counted in FailedEntryCount, with
//   InvalidArgument   Source, DetailType or Detail missing, or Time not a time
//   MalformedDetail   Detail is not a JSON object
//   NotAuthorizedForSourceException   Source starts with "aws."
//   ResourceNotFoundException         the bus does not exist (real
//     EventBridge accepts such entries silently; reporting them catches a
//     misnamed bus in tests)
// Kept events are served, oldest first, by the "events" view
// (GET /_nimbrel/events/events[?EventBusName=NAME]) as a JSON array of
// {EventId, EventBusName, Source, DetailType, Detail (the text as sent),
//  Resources, Time (ISO 8601), Region, Account}.
//
// Errors (ApiError code, status 400): ResourceAlreadyExistsException,
// ResourceNotFoundException, ValidationException.
#pragma once

#include "nimbrel/core/api.h"
#include "nimbrel/store/events_store.h"

namespace nimbrel::events {

// CreateEventBus: {EventBusArn}. Throws: ResourceAlreadyExistsException (the
// name exists, "default" included), ValidationException (name pattern; a
// '/' is for partner buses only).
Value create_event_bus(Context& ctx, const Call& call, const Value& request);
// DescribeEventBus: {Name, Arn, Description?, CreationTime, LastModifiedTime};
// Name defaults to "default". Throws: ResourceNotFoundException.
Value describe_event_bus(Context& ctx, const Call& call, const Value& request);
// ListEventBuses: {EventBuses: [{Name, Arn, ...}]} with NamePrefix, sorted,
// "default" included. Limit 1..100 with NextToken paging.
Value list_event_buses(Context& ctx, const Call& call, const Value& request);
// DeleteEventBus: {}; an unknown name succeeds.
// Throws: ValidationException (deleting "default").
Value delete_event_bus(Context& ctx, const Call& call, const Value& request);
// PutEvents: {FailedEntryCount, Entries: [{EventId} | {ErrorCode, ErrorMessage}]}
// in request order. Throws: ValidationException (no entries, more than 10,
// an entry that is not an object).
Value put_events(Context& ctx, const Call& call, const Value& request);

// The "events" view (see above).
Value events_view(Context& ctx, const Call& call);

}  // namespace nimbrel::events
