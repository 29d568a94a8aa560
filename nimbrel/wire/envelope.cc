/*
 * Builds the HTTP replies for three wire protocols and decodes form-encoded text. error_response
 * picks its envelope by protocol, while json_response and query_response wrap a successful result
 * with status 200. The caller passes the request id to each builder, which puts it in the headers,
 * and the XML bodies repeat it. Text placed in XML goes through xml_escape, except the action and
 * inner XML of query_response. The only state kept between calls is the per-thread generator in
 * new_request_id.
 */
#include "nimbrel/wire/envelope.h"

#include <random>

#include <fmt/format.h>

#include "platform/text/encoding.h"

namespace nimbrel::wire {

namespace {

// Must run on names and values that are already split: an encoded %26 or %3D then becomes a
// literal & or = instead of acting as a separator.
std::string form_decode(std::string_view text) {
  return tby::platform::text::percent_decode(text, /*plus_is_space=*/true);
}

}  // namespace

std::string new_request_id() {
  // Each thread seeds its own generator on first use, so calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Version 4, variant 1.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // The top two bits become 10, so the fourth group starts with 8, 9, A or B: a leading F (1111)
  // turns into B (1011).
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // 8-4-4-4-12 upper-case hex digits, written by hand: this runs on every request.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // All 36 places start as dashes, so each bare ++at below steps over one and leaves it in place.
  std::string id(36, '-');
  size_t at = 0;
  auto put = [&](uint64_t bits, int digits) {
    // Writes the highest digit first and ignores bits above the requested digits, so callers shift
    // without masking: for a = 0x1122334455664788 the groups are 11223344, 5566 and 4788.
    for (int i = digits - 1; i >= 0; --i) id[at++] = kHex[(bits >> (4 * i)) & 0xf];
  };
  put(a >> 32, 8);
  ++at;
  put(a >> 16, 4);
  ++at;
  put(a, 4);
  ++at;
  put(b >> 48, 4);
  ++at;
  put(b, 12);
  return id;
}

std::string xml_escape(std::string_view text, XmlEscapes escapes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += escapes.apostrophe ? "&apos;" : "'"; break;
      case '\r': out += escapes.carriage_return ? "&#xD;" : "\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    // Without another '&' this takes all the remaining text, and the next line empties `text` to
    // end the loop.
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(pair), std::string());
    } else {
      // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

// `wire_level` matters only for JSON and `head_request` only for REST; the other protocols ignore
// them.
HttpResponse error_response(Protocol protocol, const ServiceEntry* entry, const ApiError& err,
                            std::string_view request_id, bool wire_level, bool head_request) {
  HttpResponse resp;
  resp.status = err.status;
  switch (protocol) {
    case Protocol::kJson: {
      std::string prefix;
      std::string version = "1.0";
      if (entry && entry->json) {
        version = entry->json->json_version;
        if (!entry->json->error_type_prefix.empty()) {
          // An empty service prefix keeps even wire-level errors unprefixed.
          prefix = wire_level ? "com.amazon.coral.service#" : entry->json->error_type_prefix;
        }
      }
      Value body = Value::object();
      body["__type"] = prefix + err.code;
      body["message"] = err.message;
      if (err.extra.is_object()) {
        // Runs after the two standard members are set, so an extra member named "__type" or
        // "message" replaces that one.
        for (auto it = err.extra.begin(); it != err.extra.end(); ++it) body[it.key()] = it.value();
      }
      resp.headers.emplace_back("Content-Type", "application/x-amz-json-" + version);
      resp.headers.emplace_back("x-amzn-RequestId", std::string(request_id));
      // The header carries the bare code, without the prefix used in "__type".
      resp.headers.emplace_back("x-amzn-ErrorType", err.code);
      resp.body = reply_text(body);
      break;
    }
    case Protocol::kQuery: {
      std::string ns = entry && entry->query ? entry->query->xml_namespace : "";
      std::string open = ns.empty() ? "<ErrorResponse>"
                                    : fmt::format("<ErrorResponse xmlns=\"{}\">", xml_escape(ns));
      resp.headers.emplace_back("Content-Type", "text/xml");
      resp.headers.emplace_back("x-amzn-RequestId", std::string(request_id));
      resp.body = fmt::format(
          "<?xml version=\"1.0\"?>\n{}<Error><Type>{}</Type><Code>{}</Code><Message>{}</Message>"
          "</Error><RequestId>{}</RequestId></ErrorResponse>",
          open, err.sender ? "Sender" : "Receiver", xml_escape(err.code), xml_escape(err.message),
          xml_escape(request_id));
      break;
    }
    case Protocol::kRest: {
      std::string extra;
      if (err.extra.is_object()) {
        for (auto it = err.extra.begin(); it != err.extra.end(); ++it) {
          if (!it.value().is_string()) continue;
          extra += fmt::format("<{0}>{1}</{0}>", xml_escape(it.key()),
                               xml_escape(it.value().get<std::string>()));
        }
      }
      resp.headers.emplace_back("Content-Type", "application/xml");
      resp.headers.emplace_back("x-amz-request-id", std::string(request_id));
      // The one request id fills both headers, and both RequestId and HostId in the body.
      resp.headers.emplace_back("x-amz-id-2", std::string(request_id));
      if (!head_request) {
        resp.body = fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}"
            "</Message>{}<RequestId>{}</RequestId><HostId>{}</HostId></Error>",
            xml_escape(err.code), xml_escape(err.message), extra, xml_escape(request_id),
            xml_escape(request_id));
      }
      break;
    }
  }
  return resp;
}

HttpResponse json_response(const JsonService& service, JsonReply reply,
                           std::string_view request_id) {
  HttpResponse resp;
  resp.status = 200;
  resp.headers.reserve(2);
  resp.headers.emplace_back("Content-Type", "application/x-amz-json-" + service.json_version);
  resp.headers.emplace_back("x-amzn-RequestId", std::string(request_id));
  // Text that is already serialized is moved into the body as it stands, and `reply.value` is then
  // ignored.
  if (reply.json) {
    resp.body = std::move(*reply.json);
  } else {
    // A null value is sent as an empty object, so the body is still a JSON object.
    resp.body = reply_text(reply.value.is_null() ? Value::object() : reply.value);
  }
  return resp;
}

// `inner_xml` and `action` are inserted unescaped: the caller must escape text inside the former
// and pass a valid XML name prefix as the latter.
HttpResponse query_response(const QueryService& service, std::string_view action,
                            std::string_view inner_xml, std::string_view request_id) {
  HttpResponse resp;
  resp.status = 200;
  resp.headers.emplace_back("Content-Type", "text/xml");
  resp.headers.emplace_back("x-amzn-RequestId", std::string(request_id));
  resp.body = fmt::format(
      "<?xml version=\"1.0\"?>\n<{0}Response xmlns=\"{1}\"><{0}Result>{2}</{0}Result>"
      "<ResponseMetadata><RequestId>{3}</RequestId></ResponseMetadata></{0}Response>",
      action, xml_escape(service.xml_namespace), inner_xml, xml_escape(request_id));
  return resp;
}

}  // namespace nimbrel::wire
