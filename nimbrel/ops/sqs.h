// SQS: queues and messages, spoken in two wire forms over one implementation.
//
//   JSON protocol (1.0, X-Amz-Target "AmazonSQS.<Action>"): members as in the
//   API reference. Errors use the JSON shape names (QueueDoesNotExist,
//   QueueNameExists, InvalidAttributeName, ...).
//   Query protocol (form POST, Action=..., Version=2012-11-05, XML reply):
//   the form is turned into the JSON request (query_request) and the JSON
//   reply into the inner XML of <ActionResult> (query_reply); error codes
//   become the query names (QueueDoesNotExist ->
//   AWS.SimpleQueueService.NonExistentQueue, QueueNameExists ->
//   QueueAlreadyExists, ...; see query_error_code).
//
// Form members of the query protocol:
//   Attribute.N.Name / Attribute.N.Value              -> Attributes {Name: Value}
//   Tag.N.Key / Tag.N.Value                           -> tags {Key: Value}
//   AttributeName.N, MessageAttributeName.N,
//   MessageSystemAttributeName.N                      -> the lists of those names
//   MessageAttribute.N.Name, .Value.DataType, .Value.StringValue,
//   .Value.BinaryValue (base64)                       -> MessageAttributes {Name: {...}}
//   integers (DelaySeconds, MaxNumberOfMessages, VisibilityTimeout,
//   WaitTimeSeconds, MaxResults) as decimal text; everything else as is.
//
// Queue URL: http://<Host header>/<ACCOUNT>/<NAME>; a request's QueueUrl is
// matched by its last two path segments (account and name), whatever its
// host. Queue ARN: arn:aws:sqs:REGION:ACCOUNT:NAME.
//
// Receipt handle: base64 of "<MessageId>:<32 hex random>", new on every
// receive. Only the latest handle of a message deletes it; an older or
// already-deleted one is accepted and does nothing (as SQS does); text that
// is not of that shape is ReceiptHandleIsInvalid.
//
// MD5OfMessageAttributes (the value the SDKs check): MD5 over the attributes
// sorted by name, each as len(name) name len(type) type transport value-len
// value, lengths 4-byte big-endian, transport 1 for String/Number and 2 for
// Binary.
//
// Semantics kept: visibility timeout (queue default or per receive), per
// message and per queue DelaySeconds, retention, long polling up to 20 s,
// redrive to a dead-letter queue after maxReceiveCount receives, FIFO queues
// (MessageGroupId required, deduplication for 5 minutes by id or content,
// one group in flight at a time).
//
// Errors (JSON names; status 400 unless noted): QueueDoesNotExist,
// QueueNameExists, InvalidAttributeName, InvalidAttributeValue,
// InvalidParameterValue, MissingParameter, InvalidMessageContents,
// ReceiptHandleIsInvalid, MessageNotInflight, PurgeQueueInProgress (403),
// ValidationException.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/core/api.h"
#include "nimbrel/store/sqs_store.h"

namespace nimbrel::sqs {

// CreateQueue: {QueueUrl}. Idempotent when every given attribute equals the
// existing queue's. Throws: QueueNameExists (an attribute differs),
// InvalidParameterValue (name), InvalidAttributeName, InvalidAttributeValue.
Value create_queue(Context& ctx, const Call& call, const Value& request);
// GetQueueUrl: {QueueUrl}. Throws: QueueDoesNotExist.
Value get_queue_url(Context& ctx, const Call& call, const Value& request);
// ListQueues: {QueueUrls} for names starting with QueueNamePrefix, sorted,
// MaxResults 1..1000 with NextToken paging. No QueueUrls member when none.
Value list_queues(Context& ctx, const Call& call, const Value& request);
// DeleteQueue: {}. Drops its messages. Throws: QueueDoesNotExist.
Value delete_queue(Context& ctx, const Call& call, const Value& request);
// GetQueueAttributes: {Attributes} for AttributeNames (["All"] for all; none
// given: none returned). Throws: QueueDoesNotExist, InvalidAttributeName.
Value get_queue_attributes(Context& ctx, const Call& call, const Value& request);
// SetQueueAttributes: {}. Throws: QueueDoesNotExist, InvalidAttributeName,
// InvalidAttributeValue.
Value set_queue_attributes(Context& ctx, const Call& call, const Value& request);

// SendMessage: {MD5OfMessageBody, MD5OfMessageAttributes?, MessageId,
// SequenceNumber? (FIFO)}. Throws: QueueDoesNotExist, InvalidParameterValue,
// MissingParameter, InvalidMessageContents.
Value send_message(Context& ctx, const Call& call, const Value& request);
// ReceiveMessage: {Messages: [{MessageId, ReceiptHandle, MD5OfBody, Body,
// Attributes?, MD5OfMessageAttributes?, MessageAttributes?}]}; no Messages
// member when nothing was visible within WaitTimeSeconds.
// Throws: QueueDoesNotExist, InvalidParameterValue (ranges).
Value receive_message(Context& ctx, const Call& call, const Value& request);
// DeleteMessage: {}. Throws: QueueDoesNotExist, ReceiptHandleIsInvalid.
Value delete_message(Context& ctx, const Call& call, const Value& request);
// ChangeMessageVisibility: {}. Throws: QueueDoesNotExist,
// ReceiptHandleIsInvalid, MessageNotInflight, InvalidParameterValue.
Value change_message_visibility(Context& ctx, const Call& call, const Value& request);
// PurgeQueue: {}. Throws: QueueDoesNotExist.
Value purge_queue(Context& ctx, const Call& call, const Value& request);

// The query protocol's form pairs as the JSON request (see above). A queue
// URL missing from the form is taken from `path` when that is
// "/<ACCOUNT>/<NAME>". Throws: InvalidParameterValue (integer text).
Value query_request(const std::vector<std::pair<std::string, std::string>>& form,
                    std::string_view path);
// The JSON reply as the inner XML of <ActionResult>.
std::string query_reply(const Value& reply);
// The query protocol's name for a JSON error code (unchanged when it has no
// other name).
std::string query_error_code(std::string_view json_code);

// MD5OfMessageAttributes of a MessageAttributes object (see above).
// REQUIRES: the attributes passed validation.
std::string attributes_md5(const Value& message_attributes);

}  // namespace nimbrel::sqs
