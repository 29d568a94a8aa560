// SNS (query protocol only): topics and published messages, per region.
//
// Each operation is written over a JSON-shaped request and reply (members as
// in the API reference) and wrapped for the query protocol:
//   form  Name, TopicArn, TargetArn, Message, Subject, MessageStructure,
//         MessageGroupId, MessageDeduplicationId, NextToken  -> string members
//         Attributes.entry.N.key / .value                    -> Attributes {key: value}
//         MessageAttributes.entry.N.Name, .Value.DataType,
//         .Value.StringValue, .Value.BinaryValue             -> MessageAttributes {Name: {...}}
//         Tags.member.N.Key / .Value                         -> Tags [{Key, Value}]
//   reply CreateTopic <TopicArn/>; Publish <MessageId/>[<SequenceNumber/>];
//         ListTopics <Topics><member><TopicArn/></member>...</Topics>[<NextToken/>];
//         GetTopicAttributes <Attributes><entry><key/><value/></entry>...</Attributes>;
//         DeleteTopic empty.
//
// Topic ARN: arn:aws:sns:REGION:ACCOUNT:NAME. Published messages are kept
// (table sns_messages) and served, oldest first, by the "published" view
// (GET /_nimbrel/sns/published[?TopicArn=ARN]) as a JSON array of
// {TopicArn, MessageId, Message, Subject?, MessageStructure?,
//  MessageAttributes?, MessageGroupId?, Timestamp (ISO 8601)}.
//
// Errors (query codes): NotFound (404, "Topic does not exist"),
// InvalidParameter (400), ParameterValueInvalid (400, message attributes).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nimbrel/core/api.h"
#include "nimbrel/store/sns_store.h"

namespace nimbrel::sns {

// CreateTopic: {TopicArn}; idempotent for the same attributes.
// Throws: InvalidParameter (name; .fifo without FifoTopic or the reverse;
// an existing topic with other attributes; unknown attribute).
Value create_topic(Context& ctx, const Call& call, const Value& request);
// Publish to TopicArn (or TargetArn): {MessageId, SequenceNumber? (FIFO)}.
// Throws: NotFound, InvalidParameter (no topic, empty or too long message,
// bad subject or structure, FIFO members), ParameterValueInvalid.
Value publish(Context& ctx, const Call& call, const Value& request);
// ListTopics: {Topics: [{TopicArn}], NextToken?}, 100 per page, sorted.
// Throws: InvalidParameter (bad NextToken).
Value list_topics(Context& ctx, const Call& call, const Value& request);
// DeleteTopic: {}; deleting an unknown topic succeeds. Published messages stay
// in the view. Throws: InvalidParameter (no TopicArn).
Value delete_topic(Context& ctx, const Call& call, const Value& request);
// GetTopicAttributes: {Attributes}. Throws: NotFound.
Value get_topic_attributes(Context& ctx, const Call& call, const Value& request);

// The "published" view (see above).
Value published_view(Context& ctx, const Call& call);

// The query form as the JSON request (see above).
Value query_request(const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace nimbrel::sns
