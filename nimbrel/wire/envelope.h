// The AWS reply envelopes, in one place.
//
// JSON protocols (1.0 / 1.1):
//   success: 200, Content-Type application/x-amz-json-<v>, x-amzn-RequestId, the reply object
//   error:   {"__type": <prefix><Code>, "message": <text>, ...ApiError::extra},
//            header x-amzn-ErrorType: <Code>. Wire-level errors (signature, framing,
//            unknown operation) of a service with a type prefix use
//            "com.amazon.coral.service#" as DynamoDB does; service errors its own prefix.
// Query protocol (form-encoded request, XML reply, Content-Type text/xml):
//   success: <ActionResponse xmlns=NS><ActionResult>inner</ActionResult>
//            <ResponseMetadata><RequestId>id</RequestId></ResponseMetadata></ActionResponse>
//   error:   <ErrorResponse xmlns=NS><Error><Type>Sender|Receiver</Type><Code/><Message/>
//            </Error><RequestId/></ErrorResponse>
// S3 REST (application/xml, x-amz-request-id and x-amz-id-2 headers):
//   error:   <Error><Code/><Message/>[each string member of ApiError::extra]<RequestId/>
//            <HostId/></Error>; a HEAD request gets the status and headers only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/core/api.h"

namespace nimbrel::wire {

enum class Protocol { kJson, kQuery, kRest };

// A fresh request id (a random UUID, upper-case hex). Thread-safe.
std::string new_request_id();

// What xml_escape replaces besides & < > ".
struct XmlEscapes {
  bool apostrophe = true;        // ' as &apos;
  // '\r' as &#xD;, so that a body keeps its bytes through an XML parser's
  // line-end normalisation (the CLI checks an SQS body's MD5).
  bool carriage_return = false;
};
// `text` escaped for XML text and attribute values.
std::string xml_escape(std::string_view text, XmlEscapes escapes = {});

// Decodes application/x-www-form-urlencoded pairs ('+' is a space); a pair
// without '=' has an empty value; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);

// `entry` may be null (service unknown): the bare envelope without prefix or
// namespace is used then.
HttpResponse error_response(Protocol protocol, const ServiceEntry* entry, const ApiError& err,
                            std::string_view request_id, bool wire_level, bool head_request);

HttpResponse json_response(const JsonService& service, JsonReply reply,
                           std::string_view request_id);

HttpResponse query_response(const QueryService& service, std::string_view action,
                            std::string_view inner_xml, std::string_view request_id);

}  // namespace nimbrel::wire
